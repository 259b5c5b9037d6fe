/*
** The seams of the POSIX layer, in one table: each entry stands where a
** driver or the kernel answers, or where a test looks on. Shipped builds
** use kShippedSeams, the plain system call or nothing, as a constant the
** compiler folds into direct calls, so they carry no test code. Test builds
** (UARTBOX_TESTING) link testhooks.cpp, whose table counts calls, injects
** faults and stands in for what a pseudo-terminal lacks (modem lines, a
** driver that keeps a larger queue or rounds a speed, a write the driver
** finishes at once, output the driver holds) under the controls of testctl.h; while a control is
** off, its entry does what the shipped one does.
*/
#ifndef UBX_TESTHOOKS_H
#define UBX_TESTHOOKS_H

#include "winserial.h"

#include <fcntl.h>
#include <sys/ioctl.h>

/* The operations a fault can fail, with the names tests look them up by:
** X(id, name) for UBX_OP_<id>. */
#define UBX_OPS(X)                              \
  X(CreateFileA, "CreateFileA")                 \
  X(CloseHandle, "CloseHandle")                 \
  X(GetCommState, "GetCommState")               \
  X(SetCommState, "SetCommState")               \
  X(SetCommTimeouts, "SetCommTimeouts")         \
  X(SetupComm, "SetupComm")                     \
  X(PurgeComm, "PurgeComm")                     \
  X(SetCommMask, "SetCommMask")                 \
  X(ClearCommError, "ClearCommError")           \
  X(EscapeCommFunction, "EscapeCommFunction")   \
  X(GetCommModemStatus, "GetCommModemStatus")   \
  X(ReadFile, "ReadFile")                       \
  X(WriteFile, "WriteFile")                     \
  X(GetOverlappedResult, "GetOverlappedResult") \
  X(FlushFileBuffers, "FlushFileBuffers")       \
  X(CreateEventA, "CreateEventA")               \
  X(SetEvent, "SetEvent")                       \
  X(ResetEvent, "ResetEvent")                   \
  X(beginthreadex, "_beginthreadex")            \
  X(GetExitCodeThread, "GetExitCodeThread")     \
  X(WaitCommEvent, "WaitCommEvent")             \
  X(SetCommBreak, "SetCommBreak")               \
  X(ClearCommBreak, "ClearCommBreak")

// clang-format off
enum UbxOp {
#define UBX_OP_ENUM(id, name) UBX_OP_##id,
  UBX_OPS(UBX_OP_ENUM)
#undef UBX_OP_ENUM
  UBX_OP_COUNT
};
// clang-format on

namespace ubx {

/* The kinds of object the layer makes, as the test builds count them. */
enum class Live { Ports, Events, Threads, Locks };

struct Seams {
  /* Asked first by each operation of UBX_OPS: true fails the call with
  ** last-error *err. */
  bool (*fault)(UbxOp op, DWORD *err);
  /* An object of the layer was made (+1) or is gone (-1). */
  void (*live)(Live kind, int delta);
  /* TIOCMGET, TIOCMBIS and TIOCMBIC on fd. */
  int (*modemIoctl)(int fd, unsigned long request, int *bits);
  /* The input queue a driver keeps when asked for this many bytes. */
  DWORD (*inQueueSize)(DWORD asked);
  /* The speed a driver reads back after it was set to this one. */
  DWORD (*speedReadBack)(DWORD speed);
  /* Whether the driver finished an overlapped write, or an overlapped
  ** wait for an event, before returning. */
  bool (*writeDoneAtOnce)();
  bool (*waitDoneAtOnce)();
  /* Each record SetCommState is given, and each count ReadFile is asked. */
  void (*seeCommState)(const DCB &dcb);
  void (*seeRead)(DWORD count);
  /* open(2) of a device, as CreateFileA makes it. */
  int (*openDevice)(const char *path, int flags);
  /* The driver's output queue on fd: with drop false, the bytes it still
  ** holds (TIOCOUTQ) into *bytes; with drop true, its output flush. */
  int (*outputQueue)(int fd, bool drop, int *bytes);
};

/* TCFLSH's argument for output; <termios.h> and the kernel's termbits
** (which line.cpp checks this against) must not meet here. */
const int kFlushOutput = 1;

namespace shipped {
inline bool fault(UbxOp, DWORD *) { return false; }
inline void live(Live, int) {}
inline int modemIoctl(int fd, unsigned long request, int *bits) { return ioctl(fd, request, bits); }
inline DWORD inQueueSize(DWORD asked) { return asked; }
inline DWORD speedReadBack(DWORD speed) { return speed; }
inline bool writeDoneAtOnce() { return false; }
inline bool waitDoneAtOnce() { return false; }
inline void seeCommState(const DCB &) {}
inline void seeRead(DWORD) {}
inline int openDevice(const char *path, int flags) { return open(path, flags); }
inline int outputQueue(int fd, bool drop, int *bytes)
{
  return drop ? ioctl(fd, TCFLSH, kFlushOutput) : ioctl(fd, TIOCOUTQ, bytes);
}
} // namespace shipped

constexpr Seams kShippedSeams = {
    shipped::fault,          shipped::live,         shipped::modemIoctl,
    shipped::inQueueSize,    shipped::speedReadBack, shipped::writeDoneAtOnce,
    shipped::waitDoneAtOnce, shipped::seeCommState, shipped::seeRead,
    shipped::openDevice,     shipped::outputQueue,
};

#ifdef UARTBOX_TESTING
extern const Seams seams;
#else
constexpr Seams seams = kShippedSeams;
#endif

/* Whether the table fails this call of op; sets its last error if so. */
inline bool faulted(UbxOp op)
{
  DWORD err = 0;
  if (!seams.fault(op, &err)) return false;
  SetLastError(err);
  return true;
}

} // namespace ubx

#endif
