/*
** Stand-in libmex: the console is stdout, an error jumps back to the
** host program's call site, and the at-exit handler is kept for the host
** program to run when it unloads the plug-in.
*/
#define STANDIN_BUILD
#include "standin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

// Null until standinCatchErrors gives the host's buffer; an error raised before then ends the
// process with status 70 instead of jumping.
static void **errorJump = NULL;
static const char *errorText = "";
static void (*atExit)(void) = NULL;
// Zero until standinCatchErrors records the host's thread, so any host operation that runs before
// that call is counted as foreign.
static std::atomic<unsigned long> hostThread(0);
static std::atomic<int> foreignCalls(0);

static void noteThread(void)
{
  if (standinThreadId() != hostThread.load()) foreignCalls++;
}

extern "C" {

STANDIN_API int mexPrintf(const char *format, ...)
{
  noteThread();
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  (void)fflush(stdout);
  return n;
}

STANDIN_API void mexErrMsgTxt(const char *text)
{
  noteThread();
  errorText = text;
  if (errorJump == NULL) {
    printf("[libmex] error with no call to end: \"%s\"\n", text);
    (void)fflush(stdout);
    _Exit(70);
  }
  // __builtin_longjmp takes only 1 as its value, and the host frame that ran __builtin_setjmp on
  // this buffer must still be live.
  __builtin_longjmp(errorJump, 1);
}

STANDIN_API void mexErrMsgIdAndTxt(const char *id, const char *format, ...)
{
  // Static, so the text that errorText points to outlives the jump; the next error overwrites it.
  static char text[4096];
  va_list args;
  va_start(args, format);
  (void)vsnprintf(text, sizeof text, format, args);
  va_end(args);
  printf("[libmex] %s\n", id);
  mexErrMsgTxt(text);
}

// mexLock less mexUnlock over every plug-in; it goes negative if unlocks outnumber locks.
static int locks = 0;

STANDIN_API void mexLock(void)
{
  noteThread();
  locks++;
}

STANDIN_API void mexUnlock(void)
{
  noteThread();
  locks--;
}

STANDIN_API int mexAtExit(void (*handler)(void))
{
  noteThread();
  atExit = handler;
  return 0;
}

STANDIN_API void standinCatchErrors(void **jumpBuffer)
{
  hostThread = standinThreadId();
  errorJump = jumpBuffer;
}

STANDIN_API const char *standinErrorText(void) { return errorText; }

// Clears the stored handler, so a second take returns null until mexAtExit registers again.
STANDIN_API void (*standinTakeAtExit(void))(void)
{
  void (*handler)(void) = atExit;
  atExit = NULL;
  return handler;
}

STANDIN_API int standinMexForeignCalls(void) { return foreignCalls.load(); }

STANDIN_API int standinLockCount(void) { return locks; }

} // extern "C"
