/* Threads, events, locks, handle checks and fault injection. */
#include "common.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Released by the test so that waitThenReturn42 threads can finish. The Threads test clears it
// before starting such a thread and sets it afterwards, so the thread stops spinning before the
// test ends.
std::atomic<bool> gGo{false};

// Polls the flag every millisecond. It returns 42, a code distinct from STILL_ACTIVE, so a caller
// can tell a finished thread from a running one.
unsigned waitThenReturn42(void *)
{
  while (!gGo.load()) Sleep(1);
  return 42;
}

// The exit code is the argument pointer read as an integer, so passing (void*)7 makes the thread
// end with code 7.
unsigned returnArg(void *arg) { return unsigned(reinterpret_cast<uintptr_t>(arg)); }

// Polls every millisecond until the thread reports a code other than STILL_ACTIVE, or until `ms`
// runs out. On timeout it returns STILL_ACTIVE, so comparisons against 42, 7 or 1 fail instead of
// hanging.
DWORD exitCodeWithin(HANDLE t, uint64_t ms)
{
  DWORD code = STILL_ACTIVE;
  for (uint64_t t0 = ubx::nowMs(); msSince(t0) < ms; Sleep(1))
    if (GetExitCodeThread(t, &code) && code != STILL_ACTIVE) break;
  return code;
}

// Takes a snapshot of the library's live counts of threads, locks, ports and events. Tests compare
// it with an earlier snapshot to prove that creating and closing balance out.
UbxLive live()
{
  UbxLive l;
  ubxLiveCounts(&l);
  return l;
}

TEST(Threads, ExitCodeAfterRunningAndHandleAccounting)
{
  const UbxLive before = live();
  gGo = false;
  unsigned id = 0;
  // The thread blocks on gGo, so the id, the count and STILL_ACTIVE are all checked while it is
  // certainly running.
  HANDLE t =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitThenReturn42, nullptr, 0, &id));
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(live().threads, before.threads + 1);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  gGo = true;
  EXPECT_EQ(exitCodeWithin(t, 2000), 42u);
  EXPECT_TRUE(CloseHandle(t)); /* joins */
  EXPECT_EQ(live().threads, before.threads);

  /* Closing the handle of a running thread leaves the thread running. */
  gGo = false;
  // This uses a 64 KiB stack and passes no id pointer. The thread is still spinning on gGo when
  // its handle is closed.
  t = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 64 * 1024, waitThenReturn42, nullptr, 0, nullptr));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  // The count is already back to the baseline while the thread still runs, so the thread count
  // follows open handles, not running threads.
  EXPECT_EQ(live().threads, before.threads);
  gGo = true;
  // Gives the detached thread time to see gGo and return before the next thread starts.
  Sleep(20);

  t = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, returnArg, reinterpret_cast<void *>(7), 0, nullptr));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(exitCodeWithin(t, 2000), 7u);
  EXPECT_TRUE(CloseHandle(t));

  // Creation flag 4 asks for a suspended start, which is refused with a zero handle.
  EXPECT_EQ(_beginthreadex(nullptr, 0, returnArg, nullptr, 4 /* suspended */, nullptr), 0u);
}

TEST(Events, ManualAndAutomaticReset)
{
  // The manual event starts unset and the automatic event starts set. The checks below rely on
  // these starting states.
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);

  // A zero timeout only polls the state; it never blocks.
  EXPECT_FALSE(ubx::eventWait(manual, 0));
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_TRUE(ubx::eventWait(manual, 0));
  EXPECT_TRUE(ubx::eventWait(manual, 0)) << "a manual event stays set";
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_FALSE(ubx::eventWait(manual, 0));

  EXPECT_TRUE(ubx::eventWait(automatic, 0)) << "initially set";
  EXPECT_FALSE(ubx::eventWait(automatic, 0)) << "an automatic event resets on a wait";

  // The 20 ms delay makes the wait below block first, so the test shows a wait being woken by a
  // set from another thread.
  std::thread setter([automatic] {
    Sleep(20);
    (void)SetEvent(automatic);
  });
  EXPECT_TRUE(ubx::eventWait(automatic, 2000));
  setter.join();

  // Named events are refused outright with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
}

TEST(Handles, WrongOrStaleHandlesAreRefused)
{
  uartbox_test::PtyPort dev;
  ASSERT_TRUE(dev.ok());
  // At the end UARTBOX_PORTS is unset, so this port list does not reach later tests.
  dev.exportDir();
  HANDLE port = openPort("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // This handle is closed at once, so the "closed" case tests a stale handle, not an unknown one.
  HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  gGo = true;
  // The thread handle stays open so that it can be passed where a port or an event is expected.
  HANDLE th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, returnArg, nullptr, 0, nullptr));
  int local = 0;
  DCB dcb{};
  DWORD code;

  struct Case {
    const char *what;
    std::function<BOOL()> call;
  } cases[] = {
      {"null", [] { return CloseHandle(nullptr); }},
      {"invalid", [] { return CloseHandle(INVALID_HANDLE_VALUE); }},
      {"foreign pointer", [&] { return CloseHandle(&local); }},
      {"closed", [&] { return SetEvent(closed); }},
      {"event as port", [&] { return GetCommState(ev, &dcb); }},
      {"thread as port", [&] { return PurgeComm(th, PURGE_RXCLEAR); }},
      {"port as event", [&] { return SetEvent(port); }},
      {"thread as event", [&] { return ResetEvent(th); }},
      {"event as thread", [&] { return GetExitCodeThread(ev, &code); }},
      {"port as thread", [&] { return GetExitCodeThread(port, &code); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the error first means a leftover ERROR_INVALID_HANDLE from an earlier case cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_FALSE(CloseHandle(port)) << "second close";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_TRUE(CloseHandle(th));
  (void)unsetenv("UARTBOX_PORTS");
}

TEST(Services, LocksLastErrorSleepAndFormatting)
{
  const UbxLive before = live();
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EXPECT_EQ(live().locks, before.locks + 1);
  EnterCriticalSection(&cs);
  // The lock is now held twice by this thread. One Leave below must not free it.
  EnterCriticalSection(&cs); /* recursive */
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
  });
  LeaveCriticalSection(&cs);
  // 30 ms gives the other thread time to get in if the single Leave had wrongly released the lock.
  Sleep(30);
  EXPECT_FALSE(entered) << "still held once";
  LeaveCriticalSection(&cs);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(live().locks, before.locks);

  SetLastError(5);
  // The value 7 is set on another thread, and this thread's 5 must survive it.
  std::thread([] { SetLastError(7); }).join();
  EXPECT_EQ(GetLastError(), 5u) << "per thread";

  uint64_t t0 = ubx::nowMs();
  Sleep(0);
  Sleep(30);
  EXPECT_GE(msSince(t0), 30u);

  char buf[1024];
  // "COM=7 (0xFF)" has 12 characters, which is the returned length.
  EXPECT_EQ(wsprintfA(buf, "%s=%d (0x%X)", "COM", 7, 255u), 12);
  EXPECT_STREQ(buf, "COM=7 (0xFF)");
  std::string big(3000, 'x');
  // The 3000-character string is cut to 1023 characters plus the NUL, so the output fits the
  // 1024-byte buffer.
  EXPECT_EQ(wsprintfA(buf, "%s", big.c_str()), 1023);
  EXPECT_EQ(std::strlen(buf), 1023u);
}

unsigned quick(void *) { return 1; }

/* Every operation can be made to fail, with the error asked for. */
TEST_F(PortTest, EachOperationFailsOnRequest)
{
  // With a read interval of MAXDWORD and zero read totals, ReadFile returns at once with whatever
  // is queued, so the ReadFile case cannot block.
  timeouts(MAXDWORD, 0, 0, 50, 0);
  // Makes GetCommModemStatus report MS_DSR_ON. The GetCommModemStatus case checks for exactly that
  // value.
  ubxModemEmulate(1, MS_DSR_ON);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  OVERLAPPED done{};
  (void)WriteFile(h, "x", 1, nullptr, &done);
  gGo = true;
  HANDLE th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, quick, nullptr, 0, nullptr));
  ASSERT_NE(th, nullptr);

  DCB dcb{};
  ASSERT_TRUE(GetCommState(h, &dcb));
  COMMTIMEOUTS to{MAXDWORD, 0, 0, 50, 0};
  char buf[8];
  DWORD n, status = 0xff;
  // Each case exercises one operation and returns true on success. The assert below makes the
  // table cover every operation.
  struct Case {
    int op;
    std::function<bool()> ok; /* true when the call succeeded */
  } cases[] = {
      {UBX_OP_CreateFileA,
       [&] {
         /* the fixture holds COM1: a success is a refusal for being busy */
         HANDLE x = openPort("COM1");
         // A success here means the second open of COM1 is refused as busy. When a fault is armed,
         // the injected error replaces ERROR_ACCESS_DENIED.
         return x == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
       }},
      {UBX_OP_CloseHandle,
       [&] {
         HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         if (CloseHandle(e)) return true;
         DWORD err = GetLastError();
         // The handle survives the failed close and must still close. The error is then restored,
         // because this close and EXPECT overwrite it.
         EXPECT_TRUE(CloseHandle(e)) << "a failed close keeps the handle";
         SetLastError(err);
         return false;
       }},
      {UBX_OP_GetCommState, [&] { return GetCommState(h, &dcb) != FALSE; }},
      {UBX_OP_SetCommState, [&] { return SetCommState(h, &dcb) != FALSE; }},
      {UBX_OP_SetCommTimeouts, [&] { return SetCommTimeouts(h, &to) != FALSE; }},
      {UBX_OP_SetupComm, [&] { return SetupComm(h, 8192, 4096) != FALSE; }},
      {UBX_OP_PurgeComm, [&] { return PurgeComm(h, PURGE_RXCLEAR) != FALSE; }},
      {UBX_OP_SetCommMask, [&] { return SetCommMask(h, EV_RXCHAR) != FALSE; }},
      {UBX_OP_ClearCommError,
       [&] {
         COMSTAT s;
         return ClearCommError(h, nullptr, &s) != FALSE;
       }},
      {UBX_OP_EscapeCommFunction, [&] { return EscapeCommFunction(h, SETDTR) != FALSE; }},
      {UBX_OP_GetCommModemStatus,
       [&] {
         // The status is reset before each call, so the check proves that a failed call writes 0.
         status = 0xff;
         BOOL r = GetCommModemStatus(h, &status);
         EXPECT_EQ(status, r ? DWORD(MS_DSR_ON) : 0u);
         return r != FALSE;
       }},
      {UBX_OP_ReadFile, [&] { return ReadFile(h, buf, 1, &n, nullptr) != FALSE; }},
      {UBX_OP_WriteFile, [&] { return WriteFile(h, "y", 1, &n, nullptr) != FALSE; }},
      {UBX_OP_GetOverlappedResult,
       [&] { return GetOverlappedResult(h, &done, &n, TRUE) != FALSE; }},
      {UBX_OP_FlushFileBuffers,
       [&] {
         dev.drain();
         return FlushFileBuffers(h) != FALSE;
       }},
      {UBX_OP_CreateEventA,
       [&] {
         HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         return e && CloseHandle(e);
       }},
      {UBX_OP_SetEvent, [&] { return SetEvent(ev) != FALSE; }},
      {UBX_OP_ResetEvent, [&] { return ResetEvent(ev) != FALSE; }},
      {UBX_OP_beginthreadex,
       [&] {
         HANDLE t =
             reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, quick, nullptr, 0, nullptr));
         return t && exitCodeWithin(t, 2000) == 1 && CloseHandle(t);
       }},
      {UBX_OP_GetExitCodeThread,
       [&] {
         DWORD c;
         return GetExitCodeThread(th, &c) != FALSE;
       }},
      {UBX_OP_WaitCommEvent,
       [&] {
         DWORD what = 0;
         // The device-side write raises EV_RXCHAR. The purge removes the byte so that it does not
         // linger for the ReadFile case.
         return SetCommMask(h, EV_RXCHAR) && dev.write("e") == 1 &&
                WaitCommEvent(h, &what, nullptr) && what == EV_RXCHAR &&
                PurgeComm(h, PURGE_RXCLEAR);
       }},
      {UBX_OP_SetCommBreak, [&] { return SetCommBreak(h) != FALSE; }},
      {UBX_OP_ClearCommBreak, [&] { return ClearCommBreak(h) != FALSE; }},
  };
  ASSERT_EQ(sizeof cases / sizeof cases[0], size_t(UBX_OP_COUNT));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_TRUE(c.ok()) << "works unarmed: " << GetLastError();
    const int calls = ubxCallCount(c.op);
    // Arms a one-time failure on the next call with error 1000 + op; for example, op 3 fails with
    // 1003. The 0 in the last argument means the fault does not persist, which the following check
    // confirms.
    ubxFaultSet(c.op, 1, 1000 + DWORD(c.op), 0);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(GetLastError(), 1000 + DWORD(c.op));
    // The count is compared with at least one more call, because some cases call their operation
    // more than once.
    EXPECT_GE(ubxCallCount(c.op), calls + 1);
    EXPECT_TRUE(c.ok()) << "one failure only: " << GetLastError();
  }
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_TRUE(CloseHandle(th));
}

TEST_F(PortTest, FaultCountdownAndPersistence)
{
  const int before = ubxCallCount(UBX_OP_SetCommMask);
  // The first two calls succeed and the third and later calls fail with 31. The last argument 1
  // keeps the fault armed until ubxFaultClear.
  ubxFaultSet(UBX_OP_SetCommMask, 3, 31, 1);
  EXPECT_TRUE(SetCommMask(h, 0));
  EXPECT_TRUE(SetCommMask(h, 0));
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(SetCommMask(h, 0));
    EXPECT_EQ(GetLastError(), 31u);
  }
  EXPECT_TRUE(SetCommState(h, nullptr) == FALSE && GetLastError() == ERROR_INVALID_PARAMETER)
      << "other operations unaffected";
  ubxFaultClear();
  EXPECT_TRUE(SetCommMask(h, 0));
  // Six calls in total: two successes, three failures and one call after the clear. SetCommState
  // is counted separately.
  EXPECT_EQ(ubxCallCount(UBX_OP_SetCommMask), before + 6);
}

/* An open-configure-run-close sequence, as the extension's Init and Close
** do, with each step failing in turn: whatever fails, nothing is left. */
TEST(Faults, NoResourceOutlivesAFailedSequence)
{
  uartbox_test::PtyPort dev;
  ASSERT_TRUE(dev.ok());
  dev.exportDir();
  auto sequence = [] {
    // A failed open ends the sequence with nothing to release.
    HANDLE p = openPort("COM1");
    if (p == INVALID_HANDLE_VALUE) return;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    DCB d{};
    COMMTIMEOUTS to{MAXDWORD, 0, 0, 50, 0};
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = 0;
    if (ev && SetupComm(p, 16383, 4096) && GetCommState(p, &d) && SetCommState(p, &d) &&
        SetCommTimeouts(p, &to) && PurgeComm(p, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
      t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, quick, nullptr, 0, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = ev;
      DWORD n;
      // A FALSE return, whether pending or failed, is waited out so that the write finishes before
      // the handles close.
      if (!WriteFile(p, "abc", 3, nullptr, &ov)) (void)GetOverlappedResult(p, &ov, &n, TRUE);
      COMSTAT st;
      (void)ClearCommError(p, nullptr, &st);
    }
    if (t) {
      (void)exitCodeWithin(t, 2000);
      // These closes are retried because an armed fault may fail a close, and a failed close keeps
      // the handle. A fault that does not persist fails only once, so each loop ends.
      while (!CloseHandle(t)) {}
    }
    if (ev)
      while (!CloseHandle(ev)) {}
    DeleteCriticalSection(&cs);
    while (!CloseHandle(p)) {}
  };
  // Running once outside the baseline keeps one-time process setup from counting as a leak.
  sequence(); /* first use sets up what lives for the process */
  const int fds = uartbox_test::openFdCount();
  const UbxLive before = live();
  for (int op = 0; op < UBX_OP_COUNT; op++) {
    SCOPED_TRACE(op);
    // Failing the first or the second call of each operation gives a turn to operations called
    // twice or more, such as CloseHandle.
    for (int when = 1; when <= 2; when++) {
      ubxFaultSet(op, when, ERROR_GEN_FAILURE, 0);
      sequence();
      ubxFaultClear();
      const UbxLive now = live();
      EXPECT_EQ(now.ports, before.ports);
      EXPECT_EQ(now.events, before.events);
      EXPECT_EQ(now.threads, before.threads);
      EXPECT_EQ(now.locks, before.locks);
      // The file-descriptor count also catches pty or thread descriptors that the live counts do
      // not cover.
      EXPECT_EQ(uartbox_test::openFdCount(), fds);
    }
  }
  (void)unsetenv("UARTBOX_PORTS");
}

} // namespace
