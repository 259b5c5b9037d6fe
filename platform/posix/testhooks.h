/*
** The seams of the POSIX layer. Each stands where a driver or the kernel
** answers: shipped builds get the inline forms below, the plain system
** call or nothing at all. Test builds (UARTBOX_TESTING) link testhooks.cpp
** instead, which counts calls, injects faults and stands in for what a
** pseudo-terminal lacks (modem lines, a driver that keeps a larger queue or
** rounds a speed, a write the driver finishes at once), under the controls
** of testctl.h. Either way the rest of the layer takes the same path.
*/
#ifndef UBX_TESTHOOKS_H
#define UBX_TESTHOOKS_H

#include "winserial.h"

#include <sys/ioctl.h>

#ifdef UARTBOX_TESTING
#  include "testctl.h"
#endif

namespace ubx {

#ifdef UARTBOX_TESTING

/* Counts a call of op; true when an armed fault fails it with *err. */
bool faultHit(int op, DWORD *err);
void liveAdd(int UbxLive::*field, int delta);
/* TIOCMGET, TIOCMBIS and TIOCMBIC on fd. */
int modemIoctl(int fd, unsigned long request, int *bits);
/* The input queue a driver keeps when asked for this many bytes. */
DWORD inQueueSize(DWORD asked);
/* The speed a driver reads back after it was set to this one. */
DWORD speedReadBack(DWORD speed);
/* Whether the driver finished this overlapped write before returning. */
bool writeDoneAtOnce();
void seeCommState(const DCB &dcb);
void seeRead(DWORD count);

/* Stands in for a driver that rounds speeds (the platform tests set it):
** maps the speed it would read back after a set. Null: the driver's own. */
extern DWORD (*testSpeedReadBack)(DWORD speed);

#  define UBX_FAULT(op, ...)                        \
    do {                                            \
      DWORD ubxErr_;                                \
      if (::ubx::faultHit(UBX_OP_##op, &ubxErr_)) { \
        SetLastError(ubxErr_);                      \
        return __VA_ARGS__;                         \
      }                                             \
    } while (0)
#  define UBX_LIVE(field, delta) ::ubx::liveAdd(&UbxLive::field, delta)

#else

inline int modemIoctl(int fd, unsigned long request, int *bits) { return ioctl(fd, request, bits); }
inline DWORD inQueueSize(DWORD asked) { return asked; }
inline DWORD speedReadBack(DWORD speed) { return speed; }
inline bool writeDoneAtOnce() { return false; }
inline void seeCommState(const DCB &) {}
inline void seeRead(DWORD) {}

#  define UBX_FAULT(op, ...) \
    do {                     \
    } while (0)
#  define UBX_LIVE(field, delta) \
    do {                         \
    } while (0)

#endif

} // namespace ubx

#endif
