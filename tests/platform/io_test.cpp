/* The input queue, reads, writes, flushing, end of file and modem lines. */
#include "common.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using uartbox_test::sequenceText;
using InputQueue = PortTest;

/* Reads everything queued, in chunks, as the extension does. */
std::string readAll(HANDLE h, size_t total, DWORD chunk)
{
  std::string got;
  std::vector<char> buf(chunk);
  while (got.size() < total) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), chunk, &n, nullptr) || n == 0) break;
    got.append(buf.data(), n);
  }
  return got;
}

TEST_F(InputQueue, HoldsMoreThanTheKernelShowsAndKeepsOrder)
{
  struct Case {
    DWORD setup, forced, written, inQue, chunk;
  } cases[] = {
      {16383, 0, 12000, 12000, 5000}, /* several kernel-sized pieces */
      {0, 0, 3000, 3000, 4096},       /* default queue */
      {100, 8192, 6000, 6000, 1000},  /* a driver that keeps more */
      {1000, 0, 3000, 1000, 3000},    /* full queue: the rest from the kernel */
  };
  timeouts(MAXDWORD, 0, 0);
  uartbox_test::Sequence seq(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    ubxForceInQueue(c.forced);
    if (c.setup) {
      ASSERT_TRUE(SetupComm(h, c.setup, 4096));
    }
    const std::string sent = seq.text(c.written);
    ASSERT_EQ(dev.write(sent), sent.size());
    Sleep(50); /* let the pty hand it all over */
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, nullptr, &st));
    EXPECT_EQ(st.cbInQue, c.inQue);
    EXPECT_EQ(readAll(h, sent.size(), c.chunk), sent);
  }
}

TEST_F(InputQueue, WrapsAroundWithoutLoss)
{
  ASSERT_TRUE(SetupComm(h, 5000, 4096));
  timeouts(MAXDWORD, 0, 0);
  uartbox_test::Sequence seq(1);
  const std::string a = seq.text(3000), b = seq.text(3000);
  ASSERT_EQ(dev.write(a), a.size());
  EXPECT_EQ(queued(3000), 3000u);
  EXPECT_EQ(readAll(h, 2000, 2000), a.substr(0, 2000));
  ASSERT_EQ(dev.write(b), b.size());
  EXPECT_EQ(queued(4000), 4000u);
  EXPECT_EQ(readAll(h, 4000, 4000), a.substr(2000) + b);
}

TEST_F(InputQueue, PurgeDropsQueuedAndKernelBytes)
{
  ASSERT_TRUE(SetupComm(h, 16383, 4096));
  timeouts(MAXDWORD, 0, 0);
  ASSERT_EQ(dev.write(sequenceText(5000, 1)), 5000u);
  EXPECT_EQ(queued(5000), 5000u);
  ASSERT_EQ(dev.write(sequenceText(100, 2)), 100u); /* still in the kernel */
  Sleep(20);
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(h, nullptr, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  ASSERT_EQ(dev.write("new"), 3u);
  EXPECT_EQ(queued(3), 3u);
  char buf[16];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "new");
}

TEST_F(InputQueue, RefusesAnAbsurdSize)
{
  EXPECT_FALSE(SetupComm(h, 0x7fffffff, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

using Reading = PortTest;

TEST_F(Reading, NeverWaitsBeyondTheTimeouts)
{
  struct Case {
    DWORD ri, rm, rc, count, preload, expect;
    uint64_t minMs, maxMs;
  } cases[] = {
      /* A read that must not wait has a timeout far beyond its bound, so
      ** a busy machine's late return is not taken for a wait. */
      {MAXDWORD, 0, 0, 10, 0, 0, 0, 1000},    /* at once, nothing */
      {MAXDWORD, 0, 0, 10, 5, 5, 0, 1000},    /* at once, what is there */
      {0, 0, 100, 10, 0, 0, 90, 500},         /* total constant */
      {0, 10, 50, 5, 0, 0, 90, 500},          /* multiplier * count + constant */
      {0, 0, 3000, 4, 4, 4, 0, 1000},         /* count reached */
      {0, 0, 100, 10, 3, 3, 90, 500},         /* waits for the rest */
      {MAXDWORD, 0, 3000, 10, 3, 3, 0, 1000}, /* any byte ends it */
      {MAXDWORD, 0, 100, 10, 0, 0, 90, 500}, {MAXDWORD, MAXDWORD, 100, 10, 0, 0, 90, 500},
      {20, 0, 2000, 10, 3, 3, 15, 500}, /* interval after a byte */
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ri << "/" << c.rm << "/" << c.rc << " count " << c.count
                                      << " preload " << c.preload);
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    timeouts(c.ri, c.rm, c.rc);
    if (c.preload) {
      ASSERT_EQ(dev.write(sequenceText(c.preload, 1)), c.preload);
      ASSERT_EQ(queued(c.preload), c.preload);
    }
    char buf[64];
    DWORD n = 99;
    uint64_t t0 = ubx::nowMs();
    EXPECT_TRUE(ReadFile(h, buf, c.count, &n, nullptr)) << GetLastError();
    uint64_t took = msSince(t0);
    EXPECT_EQ(n, c.expect);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
  }
  DWORD log[3];
  ASSERT_EQ(ubxReadLog(log, 3), 3);
  EXPECT_EQ(log[0], 10u);
  EXPECT_EQ(log[1], 10u);
  EXPECT_EQ(log[2], 10u);
}

TEST_F(Reading, WaitsForBytesStillComing)
{
  timeouts(0, 0, 2000);
  std::thread device([this] {
    Sleep(30);
    (void)dev.write("abc");
    Sleep(30);
    (void)dev.write("def");
  });
  char buf[6];
  DWORD n = 0;
  uint64_t t0 = ubx::nowMs();
  EXPECT_TRUE(ReadFile(h, buf, 6, &n, nullptr));
  EXPECT_LT(msSince(t0), 1000u);
  device.join();
  EXPECT_EQ(std::string(buf, n), "abcdef");
}

TEST_F(Reading, AbortOrCloseEndsAnUnlimitedRead)
{
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "purge");
    timeouts(0, 0, 0); /* no limit at all */
    std::atomic<bool> ok{true};
    std::atomic<DWORD> err{0};
    std::atomic<uint64_t> took{0};
    std::thread reader([&] {
      char buf[8];
      DWORD n;
      uint64_t t0 = ubx::nowMs();
      ok = ReadFile(h, buf, sizeof buf, &n, nullptr) != FALSE;
      err = GetLastError();
      took = msSince(t0);
    });
    Sleep(50);
    if (byClose) {
      ASSERT_TRUE(CloseHandle(h));
      h = INVALID_HANDLE_VALUE;
    } else {
      ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT));
    }
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, ERROR_OPERATION_ABORTED);
    EXPECT_LT(took, 1000u);
  }
}

TEST_F(Reading, OverlappedCompletesAtOnceAndReportsInTheRecord)
{
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  timeouts(MAXDWORD, 0, 0);
  ASSERT_EQ(dev.write("wxyz"), 4u);
  ASSERT_EQ(queued(4), 4u);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  char buf[8];
  DWORD n = 99;
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 4u);
  EXPECT_TRUE(ubx::eventWait(ev, 0));
  DWORD m = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &m, TRUE));
  EXPECT_EQ(m, 4u);
  EXPECT_EQ(std::string(buf, 4), "wxyz");

  ov.hEvent = reinterpret_cast<HANDLE>(&ov); /* not an event of ours */
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(ev));
}

using Writing = PortTest;

TEST_F(Writing, OverlappedIsPendingThenGivesTheCount)
{
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  timeouts(MAXDWORD, 0, 0, 50, 0);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(h, "hello world", 11, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_TRUE(ubx::eventWait(ev, 0));
  DWORD done = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(dev.read(11), "hello world");

  ASSERT_TRUE(WriteFile(h, "plain", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(dev.read(5), "plain");

  /* A record no operation will complete: never a wait without end. */
  OVERLAPPED stale{};
  stale.Internal = 0x103;
  for (BOOL wait : {FALSE, TRUE}) {
    EXPECT_FALSE(GetOverlappedResult(h, &stale, &done, wait));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  }
  EXPECT_TRUE(CloseHandle(ev));
}

TEST_F(Writing, StalledLineEndsTheWriteAtItsTimeout)
{
  timeouts(MAXDWORD, 0, 0, 0, 150);
  const std::string big = sequenceText(256 * 1024, 1);
  OVERLAPPED ov{};
  uint64_t t0 = ubx::nowMs();
  EXPECT_FALSE(WriteFile(h, big.data(), DWORD(big.size()), nullptr, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  uint64_t took = msSince(t0);
  DWORD done = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE)) << "a timeout is no failure";
  EXPECT_GE(done, 16383u) << "a pty holds a full ring's worth before it stalls";
  EXPECT_LT(done, big.size());
  EXPECT_GE(took, 140u);
  EXPECT_LT(took, 1000u);
  /* What was counted is what went out, in order. */
  EXPECT_EQ(dev.read(done + 1, 200), big.substr(0, done));
}

/* The bytes a write that gives up reports as sent are those that leave:
** what its driver still holds after the flush goes out too. The pty takes
** every byte; the driver is said to hold the last `held` of them. */
TEST_F(Writing, AWriteThatGivesUpCountsWhatItsDriverStillSends)
{
  struct Case {
    const char *driver;
    DWORD held, kept;
  } cases[] = {
      {"UART: the flush drops all", 3000, 0},
      {"USB: no output flush", 3000, 3000},
      {"the flush drops some", 3000, 1000},
  };
  const std::string big = sequenceText(256 * 1024, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.driver);
    ubxHeldOutput(1, c.held, c.kept);
    timeouts(MAXDWORD, 0, 0, 0, 100);
    OVERLAPPED ov{};
    EXPECT_FALSE(WriteFile(h, big.data(), DWORD(big.size()), nullptr, &ov));
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE));
    ubxHeldOutput(0, 0, 0);
    size_t left = 0;
    for (std::string got; !(got = dev.read(1 << 20, 50)).empty();) left += got.size();
    ASSERT_GT(left, size_t(c.held));
    EXPECT_EQ(size_t(done), left - (c.held - c.kept));
  }
}

TEST_F(Writing, TxAbortEndsAnUnlimitedWrite)
{
  timeouts(MAXDWORD, 0, 0, 0, 0);
  const std::string big = sequenceText(256 * 1024, 1);
  std::atomic<bool> ok{true};
  std::atomic<DWORD> err{0}, sent{0};
  std::thread writer([&] {
    DWORD n = 0;
    ok = WriteFile(h, big.data(), DWORD(big.size()), &n, nullptr) != FALSE;
    err = GetLastError();
    sent = n;
  });
  Sleep(50);
  ASSERT_TRUE(PurgeComm(h, PURGE_TXABORT));
  writer.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, ERROR_OPERATION_ABORTED);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
}

TEST_F(Writing, FlushTimesOutOnAStallAndSucceedsOnceRead)
{
  timeouts(MAXDWORD, 0, 0, 0, 100);
  EXPECT_TRUE(FlushFileBuffers(h)) << "nothing queued";
  const std::string big = sequenceText(256 * 1024, 1);
  OVERLAPPED ov{};
  (void)WriteFile(h, big.data(), DWORD(big.size()), nullptr, &ov); /* fills the pty */
  uint64_t t0 = ubx::nowMs();
  EXPECT_FALSE(FlushFileBuffers(h));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(msSince(t0), 95u);
  EXPECT_LT(msSince(t0), 1000u);
  while (!dev.read(1 << 20, 50).empty()) {}
  EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
}

/* The host's interrupt flag, as an Octave build has it. */
std::atomic<bool> interruptPending{false};

TEST_F(Writing, AHostInterruptEndsAHeldWriteAndItsFlushAtOnce)
{
  ubx::setInterruptCheck([] { return interruptPending.load(); });
  timeouts(MAXDWORD, 0, 0, 0, 100);
  const std::string big = sequenceText(256 * 1024, 1);
  OVERLAPPED ov{};
  (void)WriteFile(h, big.data(), DWORD(big.size()), nullptr, &ov); /* fills the pty */
  timeouts(MAXDWORD, 0, 0, 50, 0); /* 50 s for the 1000 bytes below */
  std::thread host([] {
    Sleep(100);
    interruptPending = true;
  });
  uint64_t t0 = ubx::nowMs();
  DWORD sent = 0;
  EXPECT_FALSE(WriteFile(h, big.data(), 1000, &sent, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_LT(msSince(t0), 10000u) << "ended by the interrupt, not its 50 s";
  host.join();
  t0 = ubx::nowMs();
  EXPECT_FALSE(FlushFileBuffers(h));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_LT(msSince(t0), 1000u);
  interruptPending = false;
  ubx::setInterruptCheck(nullptr);
  dev.drain();
}

using CommEvents = PortTest;

/* A WaitCommEvent in its own thread: its outcome, and when it ended. */
struct Waiter {
  explicit Waiter(HANDLE port, LPOVERLAPPED ov = nullptr)
      : t([this, port, ov] {
          rusage before{}, after{};
          (void)getrusage(RUSAGE_THREAD, &before);
          ok = WaitCommEvent(port, &events, ov) != FALSE;
          err = GetLastError();
          (void)getrusage(RUSAGE_THREAD, &after);
          switches = after.ru_nvcsw - before.ru_nvcsw;
          endedAt = ubx::nowMs();
          ended = true;
        })
  {
  }
  ~Waiter()
  {
    if (t.joinable()) t.join();
  }
  /* Whether it is still waiting after ms. */
  bool stillWaitingAfter(DWORD ms)
  {
    Sleep(ms);
    return !ended;
  }
  void join() { t.join(); }
  std::atomic<bool> ended{false}, ok{false};
  DWORD events = 0xdead, err = 0;
  long switches = 0;
  uint64_t endedAt = 0;
  std::thread t;
};

TEST_F(CommEvents, EachCauseEndsAWaitAtOnce)
{
  struct Case {
    const char *cause;
    std::function<void()> act;
    bool ok;
    DWORD result; /* *evtMask, or the error */
  } cases[] = {
      {"input", [this] { ASSERT_EQ(dev.write("x"), 1u); }, true, EV_RXCHAR},
      {"SetCommMask", [this] { ASSERT_TRUE(SetCommMask(h, EV_RXCHAR)); }, true, 0},
      {"PURGE_RXABORT", [this] { ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT)); }, false,
       ERROR_OPERATION_ABORTED},
      {"CloseHandle",
       [this] {
         ASSERT_TRUE(CloseHandle(h));
         h = INVALID_HANDLE_VALUE;
       },
       false, ERROR_OPERATION_ABORTED},
      {"hang-up", [this] { dev.closeMaster(); }, true, EV_RXCHAR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cause);
    if (h == INVALID_HANDLE_VALUE) h = openPort("COM1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    Waiter w(h);
    ASSERT_TRUE(w.stillWaitingAfter(100));
    const uint64_t t0 = ubx::nowMs();
    c.act();
    w.join();
    /* Woken, not found by the once-a-second look. */
    EXPECT_LT(w.endedAt - t0, 600u);
    EXPECT_EQ(w.ok, c.ok);
    EXPECT_EQ(c.ok ? w.events : w.err, c.result);
  }
}

TEST_F(CommEvents, InputAnotherThreadQueuesStillEndsTheWait)
{
  /* ClearCommError on another thread moves what arrived into the port's
  ** queue, out of the descriptor the wait polls: the wait must still end
  ** at once. Whether the look or the wait comes first is the kernel's to
  ** decide, so the race is run many times. */
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    Waiter w(h);
    ASSERT_TRUE(w.stillWaitingAfter(5));
    const uint64_t t0 = ubx::nowMs();
    ASSERT_EQ(dev.write("x"), 1u);
    COMSTAT stat{};
    DWORD errors = 0;
    while (ClearCommError(h, &errors, &stat) && stat.cbInQue == 0 && ubx::nowMs() - t0 < 2000) {}
    w.join();
    EXPECT_LT(w.endedAt - t0, 600u);
    EXPECT_EQ(w.events, DWORD(EV_RXCHAR));
  }
}

TEST_F(CommEvents, RefusalsAndWhatIsThereAlready)
{
  DWORD ev = 0xdead;
  for (DWORD mask : {0u, 0x0004u /* EV_TXEMPTY */}) {
    ASSERT_TRUE(SetCommMask(h, mask));
    EXPECT_FALSE(WaitCommEvent(h, &ev, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  EXPECT_FALSE(WaitCommEvent(h, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  /* Queued already, in the kernel or the port's queue: at once. */
  ASSERT_EQ(dev.write("ab"), 2u);
  for (int pass = 0; pass < 2; pass++) {
    uint64_t t0 = ubx::nowMs();
    ev = 0;
    EXPECT_TRUE(WaitCommEvent(h, &ev, nullptr));
    EXPECT_EQ(ev, EV_RXCHAR);
    EXPECT_LT(msSince(t0), 500u);
    EXPECT_EQ(queued(2), 2u); /* moves them into the port's queue */
  }

  /* One waiter per port. */
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  Waiter first(h);
  ASSERT_TRUE(first.stillWaitingAfter(50));
  EXPECT_FALSE(WaitCommEvent(h, &ev, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  first.join();
  EXPECT_TRUE(first.ok);

  /* Gone: queued bytes first, then the error at once. */
  ASSERT_EQ(dev.write("z"), 1u);
  ASSERT_EQ(queued(1), 1u);
  dev.closeMaster();
  COMSTAT st{};
  (void)ClearCommError(h, nullptr, &st); /* meets the end of file */
  EXPECT_TRUE(WaitCommEvent(h, &ev, nullptr));
  EXPECT_EQ(ev, EV_RXCHAR);
  char c;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_FALSE(WaitCommEvent(h, &ev, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
}

TEST_F(CommEvents, OverlappedReportsThroughTheRecord)
{
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "done at once" : "pending");
    ubxWaitAtOnce(atOnce);
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    OVERLAPPED ov{};
    ov.hEvent = event;
    Waiter w(h, &ov);
    ASSERT_TRUE(w.stillWaitingAfter(50));
    ASSERT_EQ(dev.write("q"), 1u);
    w.join();
    EXPECT_EQ(w.ok, atOnce);
    if (!atOnce) {
      EXPECT_EQ(w.err, ERROR_IO_PENDING);
    }
    EXPECT_EQ(w.events, EV_RXCHAR);
    EXPECT_TRUE(ubx::eventWait(event, 0));
    DWORD n = 99;
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  /* A failed wait stores its error there too. */
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  OVERLAPPED ov{};
  ov.hEvent = event;
  Waiter w(h, &ov);
  ASSERT_TRUE(w.stillWaitingAfter(50));
  ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT));
  w.join();
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(event));
}

/* Several ports wait at once, each for its own device, and an idle wait
** sleeps in the kernel rather than waking on a clock. */
TEST_F(CommEvents, PortsWaitApartAndIdleWaitsCostNothing)
{
  uartbox_test::PtyPort dev2(2, dev.dir());
  ASSERT_TRUE(dev2.ok());
  HANDLE h2 = openPort("COM2");
  ASSERT_NE(h2, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  ASSERT_TRUE(SetCommMask(h2, EV_RXCHAR));
  Waiter w1(h), w2(h2);
  ASSERT_TRUE(w1.stillWaitingAfter(1500));
  ASSERT_EQ(dev2.write("2"), 1u);
  w2.join();
  EXPECT_TRUE(w2.ok);
  EXPECT_EQ(w2.events, EV_RXCHAR);
  EXPECT_TRUE(w1.stillWaitingAfter(50)) << "the other port's input is not this one's";
  ASSERT_EQ(dev.write("1"), 1u);
  w1.join();
  EXPECT_EQ(w1.events, EV_RXCHAR);
  /* Over 1.5 s idle: a look a second, not one a slice (150). */
  EXPECT_LE(w1.switches, 10);
  EXPECT_TRUE(CloseHandle(h2));
}

using Break = PortTest;

/* A pty takes a break and passes nothing on; output the driver still
** holds comes first, within a flush's limits, and is kept. */
TEST_F(Break, WaitsForHeldOutputWithinLimits)
{
  EXPECT_TRUE(SetCommBreak(h)) << GetLastError();
  EXPECT_TRUE(ClearCommBreak(h)) << GetLastError();
  EXPECT_EQ(dev.read(16, 50), "");

  ubxHeldOutput(1, 100, 100);
  timeouts(MAXDWORD, 0, 0, 0, 150);
  uint64_t t0 = ubx::nowMs();
  EXPECT_FALSE(SetCommBreak(h));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(msSince(t0), 140u);
  EXPECT_LT(msSince(t0), 1000u);
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(h, nullptr, &st));
  EXPECT_EQ(st.cbOutQue, 100u) << "the output is kept";

  timeouts(MAXDWORD, 0, 0, 0, 0); /* no limit: only an abort ends it */
  std::thread other([this] {
    Sleep(100);
    (void)PurgeComm(h, PURGE_TXABORT);
  });
  t0 = ubx::nowMs();
  EXPECT_FALSE(SetCommBreak(h));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_LT(msSince(t0), 1000u);
  other.join();
}

using EndOfFile = PortTest;

/* How many descriptors of this process are open on the device rdev. */
static int descriptorsOn(dev_t rdev)
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = d ? readdir(d) : nullptr) {
    struct stat st;
    if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == rdev)
      n++;
  }
  if (d) closedir(d);
  return n;
}

TEST_F(EndOfFile, MasterGoneGivesQueuedBytesThenAClearError)
{
  timeouts(0, 0, 0); /* a read that would wait for ever, if it waited */
  struct stat slave;
  ASSERT_EQ(stat(dev.slavePath().c_str(), &slave), 0);
  const int held = descriptorsOn(slave.st_rdev);
  ASSERT_EQ(dev.write("abc"), 3u);
  ASSERT_EQ(queued(3), 3u);
  dev.closeMaster();

  COMSTAT st{};
  EXPECT_TRUE(ClearCommError(h, nullptr, &st)) << "queued bytes are still there";
  EXPECT_EQ(st.cbInQue, 3u);
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");

  struct Case {
    const char *what;
    BOOL (*call)(HANDLE);
  } cases[] = {
      {"read",
       [](HANDLE p) {
         char b[4];
         DWORD k;
         return ReadFile(p, b, 4, &k, nullptr);
       }},
      {"clear",
       [](HANDLE p) {
         COMSTAT s;
         return ClearCommError(p, nullptr, &s);
       }},
      {"write",
       [](HANDLE p) {
         DWORD k;
         return WriteFile(p, "x", 1, &k, nullptr);
       }},
      {"flush", [](HANDLE p) { return FlushFileBuffers(p); }},
      {"escape", [](HANDLE p) { return EscapeCommFunction(p, SETDTR); }},
      {"break", [](HANDLE p) { return SetCommBreak(p); }},
      {"end of break", [](HANDLE p) { return ClearCommBreak(p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t t0 = ubx::nowMs();
    EXPECT_FALSE(c.call(h));
    EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
    EXPECT_LT(msSince(t0), 50u);
  }
  DWORD status = 0xffff;
  EXPECT_FALSE(GetCommModemStatus(h, &status));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
  EXPECT_EQ(status, 0u);
  /* The device was let go when its end of file was seen, before
  ** CloseHandle: an adapter plugged in again would get its old name. */
  EXPECT_EQ(descriptorsOn(slave.st_rdev), held - 1);
}

using ModemLines = PortTest;

TEST_F(ModemLines, PtyHasNoneAndSaysSo)
{
  for (DWORD f : {SETRTS, CLRRTS, SETDTR, CLRDTR}) {
    EXPECT_FALSE(EscapeCommFunction(h, f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  }
  EXPECT_FALSE(EscapeCommFunction(h, 99));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD status = 0xffff;
  EXPECT_FALSE(GetCommModemStatus(h, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(status, 0u);
}

TEST_F(ModemLines, EmulationFollowsEscapesAndState)
{
  ubxModemEmulate(1, MS_CTS_ON | MS_RLSD_ON);
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(h, &status));
  EXPECT_EQ(status, DWORD(MS_CTS_ON | MS_RLSD_ON));
  struct Step {
    DWORD func, outputs; /* bit 0 DTR, bit 1 RTS */
  } steps[] = {{SETDTR, 1}, {SETRTS, 3}, {CLRDTR, 2}, {CLRRTS, 0}};
  for (const Step &s : steps) {
    ASSERT_TRUE(EscapeCommFunction(h, s.func));
    EXPECT_EQ(ubxModemOutputs(), s.outputs) << s.func;
  }
  DCB d{};
  ASSERT_TRUE(GetCommState(h, &d));
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_DISABLE;
  ASSERT_TRUE(SetCommState(h, &d));
  EXPECT_EQ(ubxModemOutputs(), 1u);
}

TEST_F(PortTest, ClearCommErrorOnAnIdlePty)
{
  DWORD errors = 0xff;
  COMSTAT st;
  std::memset(&st, 0xff, sizeof st);
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(st.cbInQue, 0u);
  EXPECT_EQ(st.cbOutQue, 0u);
  EXPECT_TRUE(ClearCommError(h, nullptr, nullptr));
}

/* The extension's pattern: a reader thread polls and reads while another
** thread writes and looks at the lines. */
TEST_F(PortTest, ReaderAndWriterThreadsShareAPort)
{
  ASSERT_TRUE(SetupComm(h, 16383, 4096));
  timeouts(MAXDWORD, 0, 0, 50, 0);
  const std::string incoming = sequenceText(200000, 3);
  std::thread device([&] { (void)dev.write(incoming, 10000); });
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(16383);
    for (uint64_t t0 = ubx::nowMs(); got.size() < incoming.size() && msSince(t0) < 10000;) {
      COMSTAT st{};
      if (!ClearCommError(h, nullptr, &st)) break;
      if (!st.cbInQue) {
        Sleep(1);
        continue;
      }
      DWORD n = 0;
      if (!ReadFile(h, buf.data(), st.cbInQue, &n, nullptr)) break;
      EXPECT_EQ(n, st.cbInQue);
      got.append(buf.data(), n);
    }
  });
  for (int i = 0; i < 200; i++) {
    DWORD n, status;
    COMSTAT st;
    EXPECT_TRUE(WriteFile(h, "0123456789abcdef", 16, &n, nullptr));
    (void)GetCommModemStatus(h, &status);
    (void)EscapeCommFunction(h, SETDTR);
    (void)ClearCommError(h, nullptr, &st);
    if (i % 50 == 0) (void)dev.read(1 << 16, 0);
  }
  device.join();
  reader.join();
  EXPECT_TRUE(got == incoming) << "received " << got.size() << " of " << incoming.size();
}

} // namespace
