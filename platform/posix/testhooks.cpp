/*
** The test builds' table of seams (testhooks.h) and the state behind the
** controls of testctl.h that steer it. Linked only into test builds. The
** layer's files call the table; it calls none of them (the controls that
** look at the layer's objects are testctl.cpp's).
*/
#include "internal.h"
#include "testctl.h"

#include <mutex>

#include <sys/ioctl.h>

using namespace ubx;

namespace {

// One operation's injected failure: armed only when set with a positive countdown; once the
// countdown reaches 1 the call fails with error, and persist keeps it armed so every later call
// fails too.
struct Fault {
  bool armed = false, persist = false;
  int countdown = 0;
  DWORD error = 0;
};
// All test state in one record behind one mutex, shared by the seams, which the layer's threads
// call, and the ubx* controls, which tests call; readLog is a ring of kLog slots filled in order
// of readLogTotal.
struct TestState {
  std::mutex lock;
  Fault faults[UBX_OP_COUNT];
  int calls[UBX_OP_COUNT] = {};
  UbxLive live{};
  enum { kLog = 64 };
  DWORD readLog[kLog] = {};
  int readLogTotal = 0;
  DWORD readAsked = 0;
  DWORD forcedInQueue = 0;
  DWORD roundedSpeed = 0, roundedTo = 0;
  bool haveDcb = false;
  DCB lastDcb{};
  bool modemOn = false;
  bool writeAtOnce = false, waitAtOnce = false;
  DWORD modemStatus = 0, modemOutputs = 0;
  int deviceOpens = 0;
  bool heldOutput = false;
  int outHeld = 0, outKept = 0;
};
// A function-local static, built on first use, so it exists before any seam or control touches it,
// whatever the order of static initialisation.
TestState &ts()
{
  static TestState s;
  return s;
}

// Counts the call first, so ubxCallCount includes failed calls and calls with nothing armed.
// Countdown 3: the first two calls lower it to 2 and then 1 and pass; the third fails.
bool fault(UbxOp op, DWORD *err)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls[op]++;
  Fault &f = s.faults[op];
  if (!f.armed) return false;
  if (f.countdown > 1) {
    f.countdown--;
    return false;
  }
  // A persistent fault leaves countdown at 1, so it fires on each later call.
  if (!f.persist) f.armed = false;
  *err = f.error;
  return true;
}

void live(Live kind, int delta)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  switch (kind) {
  case Live::Ports: s.live.ports += delta; break;
  case Live::Events: s.live.events += delta; break;
  case Live::Threads: s.live.threads += delta; break;
  case Live::Locks: s.live.locks += delta; break;
  }
}

// With emulation on, TIOCMGET builds the line bits from the stored MS_* status and DTR/RTS levels;
// for example, status MS_CTS_ON with outputs 1 gives TIOCM_CTS|TIOCM_DTR. Any other request only
// sets or clears the stored DTR and RTS levels.
int modemIoctl(int fd, unsigned long request, int *bits)
{
  {
    TestState &s = ts();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.modemOn) {
      /* Levels in memory, as a device with modem lines keeps them. */
      if (request == TIOCMGET) {
        const DWORD m = s.modemStatus, o = s.modemOutputs;
        *bits = ((m & MS_CTS_ON) ? TIOCM_CTS : 0) | ((m & MS_DSR_ON) ? TIOCM_DSR : 0) |
                ((m & MS_RING_ON) ? TIOCM_RNG : 0) | ((m & MS_RLSD_ON) ? TIOCM_CAR : 0) |
                ((o & 1u) ? TIOCM_DTR : 0) | ((o & 2u) ? TIOCM_RTS : 0);
        return 0;
      }
      // Only the DTR and RTS bits of *bits count; any request other than TIOCMBIS or TIOCMBIC
      // changes nothing and still returns 0.
      const DWORD lines = ((*bits & TIOCM_DTR) ? 1u : 0u) | ((*bits & TIOCM_RTS) ? 2u : 0u);
      if (request == TIOCMBIS) s.modemOutputs |= lines;
      else if (request == TIOCMBIC) s.modemOutputs &= ~lines;
      return 0;
    }
  }
  // The inner scope has released the mutex, so the real ioctl runs without holding it.
  return kShippedSeams.modemIoctl(fd, request, bits);
}

DWORD inQueueSize(DWORD asked)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  // Returns the larger of the two: forced 8192 with 4096 asked gives 8192, and forced 0 always
  // gives asked.
  return s.forcedInQueue > asked ? s.forcedInQueue : asked;
}

DWORD speedReadBack(DWORD speed)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  // Only an exact match is rounded, and a speed of 0 turns this off: after ubxRoundSpeed(115200,
  // 117647), 115200 reads back as 117647 and 9600 is unchanged.
  return s.roundedSpeed && speed == s.roundedSpeed ? s.roundedTo : speed;
}

bool writeDoneAtOnce()
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.writeAtOnce;
}

bool waitDoneAtOnce()
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.waitAtOnce;
}

void seeCommState(const DCB &dcb)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.lastDcb = dcb;
  s.haveDcb = true;
}

void seeRead(DWORD count)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  // The oldest entry is overwritten once 64 reads are logged; readAsked wraps modulo 2^32.
  s.readLog[s.readLogTotal % TestState::kLog] = count;
  s.readLogTotal++;
  s.readAsked += count;
}

int openDevice(const char *path, int flags)
{
  {
    TestState &s = ts();
    std::lock_guard<std::mutex> g(s.lock);
    // Counted before the open, so failed opens count too; the open runs outside the lock.
    s.deviceOpens++;
  }
  return kShippedSeams.openDevice(path, flags);
}

int outputQueue(int fd, bool drop, int *bytes)
{
  {
    TestState &s = ts();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.heldOutput) {
      /* Counts in memory; the pty's own bytes stay where they are. */
      if (drop) s.outHeld = s.outKept;
      else *bytes = s.outHeld;
      return 0;
    }
  }
  return kShippedSeams.outputQueue(fd, drop, bytes);
}

} // namespace

namespace ubx {

// Positional initialisation: the order must match the fields of Seams.
extern const Seams seams = {
    fault,          live,         modemIoctl, inQueueSize, speedReadBack, writeDoneAtOnce,
    waitDoneAtOnce, seeCommState, seeRead,    openDevice,  outputQueue,
};

} // namespace ubx

UBX_EXPORT void ubxFaultSet(int op, int countdown, DWORD error, int persist)
{
  if (op < 0 || op >= UBX_OP_COUNT) return;
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  Fault &f = s.faults[op];
  // A countdown of 0 or less disarms the operation, though the other fields are still stored.
  f.armed = countdown > 0;
  f.countdown = countdown;
  f.error = error;
  f.persist = persist != 0;
}

UBX_EXPORT void ubxFaultClear(void)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  // Only the faults are reset; call counts keep running.
  for (Fault &f : s.faults) f = Fault();
}

UBX_EXPORT int ubxCallCount(int op)
{
  if (op < 0 || op >= UBX_OP_COUNT) return 0;
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.calls[op];
}

UBX_EXPORT void ubxLiveCounts(UbxLive *out)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  *out = s.live;
}

UBX_EXPORT void ubxModemEmulate(int on, DWORD statusBits)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.modemOn = on != 0;
  s.modemStatus = statusBits;
  // Switching off drops the emulated DTR and RTS levels; switching on keeps the earlier ones.
  if (!on) s.modemOutputs = 0;
}

UBX_EXPORT DWORD ubxModemOutputs(void)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.modemOutputs;
}

UBX_EXPORT void ubxForceInQueue(DWORD bytes)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.forcedInQueue = bytes;
}

UBX_EXPORT void ubxRoundSpeed(DWORD speed, DWORD readBack)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.roundedSpeed = speed;
  s.roundedTo = readBack;
}

UBX_EXPORT int ubxReadLog(DWORD *counts, int max)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  int have = s.readLogTotal < TestState::kLog ? s.readLogTotal : TestState::kLog;
  int n = max < have ? max : have;
  if (n < 0) n = 0;
  // Copies the n most recent entries, oldest first: with 70 reads logged and max 3, the slots are
  // 67, 68 and 69 modulo 64, that is 3, 4 and 5.
  for (int i = 0; i < n; i++) counts[i] = s.readLog[(s.readLogTotal - n + i) % TestState::kLog];
  return n;
}

UBX_EXPORT DWORD ubxReadAsked(void)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.readAsked;
}

UBX_EXPORT BOOL ubxLastCommState(DCB *out)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  // A null out also gives FALSE.
  if (!s.haveDcb || !out) return FALSE;
  *out = s.lastDcb;
  return TRUE;
}

UBX_EXPORT void ubxWriteAtOnce(int on)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.writeAtOnce = on != 0;
}

UBX_EXPORT void ubxWaitAtOnce(int on)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.waitAtOnce = on != 0;
}

UBX_EXPORT int ubxDeviceOpens(void)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  return s.deviceOpens;
}

UBX_EXPORT void ubxHeldOutput(int on, DWORD held, DWORD keptByFlush)
{
  TestState &s = ts();
  std::lock_guard<std::mutex> g(s.lock);
  s.heldOutput = on != 0;
  s.outHeld = int(held);
  s.outKept = int(keptByFlush);
}
