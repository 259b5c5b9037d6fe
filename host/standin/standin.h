/*
** The stand-in libmx and libmex that plugin_host loads plug-ins against:
** the host operations from ../mex.h, plus the few extras below that only
** the host program calls. Built as DLLs for the Wine runs and as shared
** objects for the Linux run; with UARTBOX_MX730 they export the 64-bit
** hosts' names for the two sized operations and not the plain ones.
*/
#ifndef UARTBOX_STANDIN_H
#define UARTBOX_STANDIN_H

#include <stddef.h>

#include "mex.h"

#if !defined(_WIN32)
#  define STANDIN_API __attribute__((visibility("default")))
#elif defined(STANDIN_BUILD)
#  define STANDIN_API __declspec(dllexport)
#else
#  define STANDIN_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* libmx: arrays made and freed by the host program. */
STANDIN_API mxArray *standinCreateUint8(size_t m, size_t n, const unsigned char *bytes);
STANDIN_API mxArray *standinCreateText(const char *text);
STANDIN_API void standinDestroyArray(mxArray *a);
/* Host operations called from a thread other than the host's. */
STANDIN_API int standinMxForeignCalls(void);

/*
** libmex: mexErrMsgTxt ends the call with __builtin_longjmp to this
** buffer (five words, filled by __builtin_setjmp in the host program).
** A C++ exception is no choice here: a plug-in carries its own static
** unwinder and C++ runtime, which do not know the host's.
*/
STANDIN_API void standinCatchErrors(void **jumpBuffer);
STANDIN_API const char *standinErrorText(void);
/* The handler given to mexAtExit, handed over once. */
STANDIN_API void (*standinTakeAtExit(void))(void);
STANDIN_API int standinMexForeignCalls(void);
/* mexLock less mexUnlock, over every plug-in. */
STANDIN_API int standinLockCount(void);

#ifdef __cplusplus
}
#endif

#ifdef STANDIN_BUILD
#  ifdef _WIN32
#    include <windows.h>
static inline unsigned long standinThreadId(void) { return (unsigned long)GetCurrentThreadId(); }
#  else
#    include <unistd.h>
static inline unsigned long standinThreadId(void) { return (unsigned long)gettid(); }
#  endif
#endif

#endif
