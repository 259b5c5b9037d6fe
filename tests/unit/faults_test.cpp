/*
** Faults of the platform, a device that goes away and a line that stops
** taking bytes: each ends as designed, the host is told, nothing is kept
** open and clearing the extension stays bounded.
*/
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ext_fixture.h"

using namespace testhost;

namespace {

const char ECHO_SLEEP10[] =
    "[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=10(mS)]\n";
const char DATE_LINE_END[] = " " __DATE__ "\n";
/* What the traffic below sends each way. */
const std::vector<double> THREE_IN = {1, 2, 3};
const std::vector<uint8_t> THREE_OUT = {4, 5, 6};

int liveTotal(const UbxLive &l) { return l.ports + l.events + l.threads + l.locks; }

} // namespace

class PortFaults : public ExtensionTest {
protected:
  int master = -1;

  /* What the host saw while bytes went both ways: the console output of
  ** all the calls, the bytes that came back and those the device took. */
  struct Traffic {
    std::string console;
    std::vector<double> got;
    std::vector<uint8_t> sent;
    std::vector<double> flags;
  };

  /* With waitFor, Getc goes on until the console has shown it (the
  ** reader's line comes at its first pass, which a busy machine delays). */
  Traffic traffic(bool expectArrival, const std::string &waitFor = "")
  {
    Traffic t;
    deviceWrite(master, {1, 2, 3});
    settle(40); /* a few passes of the reader */
    CallResult put = call(0, Args{makeUint8(1, 3, THREE_OUT)});
    EXPECT_FALSE(put.raised);
    t.console += put.output;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(3000);
    /* Bytes that should not come are looked for 150 ms. */
    auto pending = [&] {
      if (!waitFor.empty() && t.console.find(waitFor) == std::string::npos) return true;
      if (expectArrival) return t.got.size() < 3;
      return std::chrono::steady_clock::now() < start + std::chrono::milliseconds(150);
    };
    while (pending() && std::chrono::steady_clock::now() < deadline) {
      CallResult g = call(1, Args{makeEmpty(DOUBLE)});
      EXPECT_FALSE(g.raised);
      t.console += g.output;
      std::vector<double> part = doubles(g.outputs[0]);
      t.got.insert(t.got.end(), part.begin(), part.end());
      settle(5);
    }
    CallResult f = call(4, Args{});
    t.console += f.output;
    for (mxArray *out : f.outputs) t.flags.push_back(out ? doubles(out).at(0) : -1);
    t.sent = received(3, expectArrival ? 3000 : 150);
    return t;
  }

  /* Runs the at-exit handler and checks it was bounded and released all;
  ** returns how many objects a refused close left (then closed here). */
  int clearAndCount(double atMostSeconds, const std::string &expected)
  {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runAtExit(), expected);
    double took = secondsSince(start);
    EXPECT_LE(took, atMostSeconds);
    clearFaults();
    int left = liveTotal(live()) - live().locks;
    EXPECT_EQ(live().locks, 0);
    auto closeLeftovers = TEST_CONTROL(ubxCloseLeftovers);
    EXPECT_NE(closeLeftovers, nullptr);
    if (closeLeftovers) {
      EXPECT_EQ(closeLeftovers(), left);
    }
    EXPECT_EQ(liveTotal(live()), 0);
    return left;
  }

  /* Fills what the line holds toward the device, which does not read, from
  ** a descriptor of the port's own side opened before the extension's. */
  int openFiller()
  {
    int fd = open(slavePath(master).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  size_t fillLine(int fd)
  {
    /* Smaller and smaller pieces, as a pty that refuses a large one may
    ** still take a small one; again whenever room comes back, as the
    ** kernel moves what it holds on to the device's side a little later.
    ** Full means no room for half a second, however busy the machine. */
    static const uint8_t junk[512] = {0};
    size_t total = 0;
    for (int round = 0; round < 100; round++) {
      for (size_t piece : {512, 64, 1}) {
        for (int i = 0; i < 4000; i++) {
          ssize_t n = write(fd, junk, piece);
          if (n <= 0) break;
          total += (size_t)n;
        }
      }
      pollfd room{fd, POLLOUT, 0};
      if (poll(&room, 1, 500) <= 0) break;
    }
    return total;
  }
  void drainDevice()
  {
    uint8_t buf[4096];
    while (read(master, buf, sizeof buf) > 0) {}
  }

  /* A Putc of n bytes on a line that takes none: back within its write
  ** timeout of 50 ms a byte, with the short write reported. */
  void expectStalledPutc(size_t n)
  {
    auto start = std::chrono::steady_clock::now();
    CallResult r = call(0, Args{makeUint8(1, n, std::vector<uint8_t>(n, 0x55))});
    double took = secondsSince(start);
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, "[uartbox]400 lasterror=1460\n");
    EXPECT_GE(took, 0.05 * (double)n - 0.05);
    EXPECT_LE(took, 0.05 * (double)n + 0.6);
  }
};

/*
** One fault per row, armed for Init and (persist) every call after it, or
** for the at-exit handler. Init succeeds unless the port cannot be opened
** or refuses its settings; whatever fails is reported where the design
** reports it.
*/
TEST_F(PortFaults, EachPlatformCallFailingAtOpenOrAtClearEndsAsDesigned)
{
  enum Phase { AT_INIT, AT_EXIT };
  struct Row {
    int op;
    int countdown;
    bool persist;
    Phase phase;
    int initSite;        /* error exit of Init, 0 if it succeeds */
    std::string initEnd; /* Init's output after its echo */
    std::string console; /* of the calls that follow */
    bool deviceToHost, hostToDevice;
    int leftovers; /* objects a refused close leaves */
  };
  const std::string busy = "CreateFile Failed GetLastError = 5 uartbox line ";
  const Row rows[] = {
      {UBX_OP_CreateFileA, 1, false, AT_INIT, 336, "", "", false, false, 0},
      {UBX_OP_CreateFileA, 2, false, AT_INIT, 338,
       "CreateFile Failed GetLastError = 31 uartbox line 197" + std::string(DATE_LINE_END), "",
       false, false, 0},
      /* The probe's handle stays open, so the port is busy for the open. */
      {UBX_OP_CloseHandle, 1, false, AT_INIT, 338, busy + "197" + DATE_LINE_END, "", false, false,
       1},
      {UBX_OP_GetCommState, 1, true, AT_INIT, 0, "", "", true, true, 0},
      /* Settings the port refuses: the port is let go and Init fails. */
      {UBX_OP_SetCommState, 1, true, AT_INIT, 338,
       "SetCommState Failed GetLastError = 31 uartbox line 198" + std::string(DATE_LINE_END), "",
       false, false, 0},
      {UBX_OP_SetCommTimeouts, 1, true, AT_INIT, 338,
       "SetCommTimeouts Failed GetLastError = 31 uartbox line 200" + std::string(DATE_LINE_END), "",
       false, false, 0},
      {UBX_OP_SetupComm, 1, true, AT_INIT, 338,
       "SetupComm Failed GetLastError = 31 uartbox line 199" + std::string(DATE_LINE_END), "",
       false, false, 0},
      {UBX_OP_PurgeComm, 1, true, AT_INIT, 0, "", "", true, true, 0},
      {UBX_OP_SetCommMask, 1, true, AT_INIT, 0, "", "", true, true, 0},
      {UBX_OP_EscapeCommFunction, 1, true, AT_INIT, 0, "", "", true, true, 0},
      /* The reader cannot look at the queue: told once, nothing read. */
      {UBX_OP_ClearCommError, 1, true, AT_INIT, 0, "", "[uartbox]264 lasterror=31\n", false, true,
       0},
      {UBX_OP_beginthreadex, 1, false, AT_INIT, 0, "", "", false, true, 0},
      /* No event for either side: the reader never reads, Putc cannot write. */
      {UBX_OP_CreateEventA, 1, true, AT_INIT, 0,
       "Event Err uartbox line 349" + std::string(DATE_LINE_END), "[uartbox]400 lasterror=31\n",
       false, false, 0},
      {UBX_OP_PurgeComm, 1, true, AT_EXIT, 0, "", "", true, true, 0},
      {UBX_OP_GetExitCodeThread, 1, true, AT_EXIT, 0, "", "", true, true, 0},
      {UBX_OP_EscapeCommFunction, 1, true, AT_EXIT, 0, "", "", true, true, 0},
      {UBX_OP_SetCommMask, 1, true, AT_EXIT, 0, "", "", true, true, 0},
      /* The reader's two events, the thread, the write event and the port. */
      {UBX_OP_CloseHandle, 1, true, AT_EXIT, 0, "", "", true, true, 5},
  };
  master = addPty(1);
  startReceiving(master);
  int injected = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE("fault in call " + std::to_string(row.countdown) + " of operation " +
                 std::to_string(row.op) + (row.phase == AT_INIT ? " at Init" : " at clear"));
    reload();
    if (row.phase == AT_INIT) fault(row.op, row.countdown, ERROR_GEN_FAILURE, row.persist);
    CallResult r = init(1, 0, 10);
    if (row.initSite) {
      EXPECT_TRUE(r.raised);
      std::string tail = "Error in uartbox[" + std::to_string(row.initSite) + "]\n" + usageBanner();
      ASSERT_GE(r.output.size(), tail.size()) << r.output;
      EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
      EXPECT_NE(r.output.find(row.initEnd), std::string::npos) << r.output;
      injected++;
      EXPECT_EQ(clearAndCount(0.1, ""), row.leftovers) << "a failed Init registers no handler";
      continue;
    }
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, ECHO_SLEEP10 + row.initEnd);

    Traffic t = traffic(row.deviceToHost, row.console);
    EXPECT_EQ(t.console, row.console);
    EXPECT_EQ(t.got, row.deviceToHost ? THREE_IN : std::vector<double>());
    EXPECT_EQ(t.sent, row.hostToDevice ? THREE_OUT : std::vector<uint8_t>());
    EXPECT_EQ(t.flags, (std::vector<double>{0, 0, 0, 0}));

    if (row.phase == AT_EXIT) fault(row.op, row.countdown, ERROR_GEN_FAILURE, row.persist);
    EXPECT_EQ(clearAndCount(0.01 + 0.5 + 1.0, usageBanner()), row.leftovers);
    injected++;
  }
  RecordProperty("faults", injected);
}

/*
** One port kept open while a fault hits a call of the running port at a
** time; each is reported where it happens and nothing that arrived is lost.
*/
TEST_F(PortFaults, EachCallOfTheRunningPortFailingIsReportedAndLosesNothing)
{
  struct Row {
    int op;
    DWORD error;
    bool persist;
    std::string console;
    bool hostToDevice;
  };
  const Row rows[] = {
      {UBX_OP_ClearCommError, ERROR_GEN_FAILURE, false, "[uartbox]264 lasterror=31\n", true},
      {UBX_OP_ReadFile, ERROR_GEN_FAILURE, false, "[uartbox]264 lasterror=31\n", true},
      {UBX_OP_ResetEvent, ERROR_GEN_FAILURE, true, "", true},
      {UBX_OP_WriteFile, ERROR_GEN_FAILURE, false, "[uartbox]400 lasterror=31\n", false},
      {UBX_OP_GetOverlappedResult, ERROR_OPERATION_ABORTED, false, "[uartbox]400 lasterror=995\n",
       true},
      {UBX_OP_FlushFileBuffers, ERROR_TIMEOUT, false, "[uartbox]400 lasterror=1460\n", true},
  };
  master = addPty(1);
  startReceiving(master);
  auto emulate = TEST_CONTROL(ubxModemEmulate);
  ASSERT_NE(emulate, nullptr);
  ASSERT_FALSE(init(1, 0, 10).raised);
  for (const Row &row : rows) {
    SCOPED_TRACE("operation " + std::to_string(row.op));
    fault(row.op, 1, row.error, row.persist);
    Traffic t = traffic(true);
    clearFaults();
    EXPECT_EQ(t.console, row.console);
    EXPECT_EQ(t.got, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(t.sent, row.hostToDevice ? THREE_OUT : std::vector<uint8_t>());
  }

  /* A failed modem query reads as all lines off, not as stale bits. */
  emulate(1, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
  EXPECT_EQ(traffic(true).flags, (std::vector<double>{1, 1, 1, 1}));
  fault(UBX_OP_GetCommModemStatus, 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(traffic(true).flags, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(clearAndCount(0.01 + 0.5 + 1.0, usageBanner()), 0);
}

/* A long poll interval that the stop cannot cut short: the reader is still
** asleep when the first look at its exit code fails, and the module must
** not go while it runs. */
TEST_F(PortFaults, ClearWaitsForASleepingReaderEvenWhenItsExitCodeCannotBeRead)
{
  master = addPty(1);
  ASSERT_FALSE(init(1, 0, 1500).raised);
  /* Init looks at the queue twice; a third look is the reader's first pass,
  ** after which it sleeps. */
  ASSERT_TRUE(waitFor([&] { return callCount("ClearCommError") >= 3; }, 5000));
  fault(UBX_OP_SetEvent, 1, ERROR_GEN_FAILURE, true);
  fault(UBX_OP_GetExitCodeThread, 1, ERROR_GEN_FAILURE, true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  double took = secondsSince(start);
  EXPECT_GE(took, 1.4) << "cleared while the reader still ran";
  EXPECT_LE(took, 1.5 + 0.5 + 1.0);
  clearFaults();
  EXPECT_EQ(liveTotal(live()), 0);
}

/*
** The cable is pulled (the device side of the pty closes) while the reader
** polls: the next call says so once, what had arrived is still there, the
** reader does not spin, Putc reports the dead line and clearing is bounded.
*/
TEST_F(PortFaults, APulledCableIsReportedOnceAndWhatArrivedBeforeStays)
{
  master = addPty(1);
  auto readLog = TEST_CONTROL(ubxReadLog);
  ASSERT_NE(readLog, nullptr);
  ASSERT_FALSE(init(1, 0, 10).raised);
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 3);
  deviceWrite(master, bytes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  DWORD counts[64];
  DWORD asked = 0;
  while (asked < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    settle(5);
    int n = readLog(counts, 64);
    asked = 0;
    for (int i = 0; i < n; i++) asked += counts[i];
  }
  ASSERT_EQ(asked, bytes.size()) << "the reader had not taken the bytes";
  settle(20);

  int beforePull = callCount("ClearCommError");
  pullCable(master);
  /* Two more looks: the first after the pull has failed and been noted. */
  ASSERT_TRUE(waitFor([&] { return callCount("ClearCommError") >= beforePull + 2; }, 5000));
  int before = callCount("ClearCommError");
  settle(500);
  int passes = callCount("ClearCommError") - before;
  EXPECT_LE(passes, 60) << "the reader spins on a dead line";
  EXPECT_GE(passes, 10) << "the reader stopped polling";

  CallResult g = call(1, Args{makeEmpty(DOUBLE)});
  EXPECT_EQ(g.output, "[uartbox]264 lasterror=22\n");
  EXPECT_EQ(doubles(g.outputs[0]), std::vector<double>(bytes.begin(), bytes.end()));
  CallResult again = call(1, Args{makeEmpty(DOUBLE)});
  EXPECT_EQ(again.output, "") << "told again for the same loss";
  EXPECT_TRUE(doubles(again.outputs[0]).empty());

  CallResult put = call(0, Args{makeUint8(1, 3, {1, 2, 3})});
  EXPECT_EQ(put.output, "[uartbox]400 lasterror=22\n");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  EXPECT_LE(secondsSince(start), 0.01 + 0.5 + 1.0);
  EXPECT_EQ(liveTotal(live()), 0);
  EXPECT_EQ(foreignThreadCalls(), 0);
}

/* The cable is pulled while Putc waits on a full line. */
TEST_F(PortFaults, APulledCableDuringPutcEndsTheWriteAtOnce)
{
  master = addPty(1);
  int filler = openFiller();
  ASSERT_FALSE(init(1, 0, 10).raised);
  deviceWrite(master, {9, 8, 7});
  ASSERT_TRUE(waitFor([&] { return callCount("ReadFile") >= 1; }, 5000)) << "never read";
  EXPECT_GT(fillLine(filler), 0u);
  (void)close(filler);

  std::thread puller([this] {
    settle(300);
    pullCable(master);
  });
  auto start = std::chrono::steady_clock::now();
  CallResult put = call(0, Args{makeUint8(1, 40, std::vector<uint8_t>(40, 0x41))});
  double took = secondsSince(start);
  puller.join();
  EXPECT_EQ(put.output, "[uartbox]400 lasterror=22\n");
  EXPECT_GE(took, 0.25);
  EXPECT_LE(took, 1.0) << "the write waited out its timeout on a dead line";

  int afterPull = callCount("ClearCommError");
  ASSERT_TRUE(waitFor([&] { return callCount("ClearCommError") >= afterPull + 2; }, 5000));
  CallResult g = call(1, Args{makeEmpty(DOUBLE)});
  EXPECT_EQ(g.output, "[uartbox]264 lasterror=22\n");
  EXPECT_EQ(doubles(g.outputs[0]), (std::vector<double>{9, 8, 7}));

  auto clearStart = std::chrono::steady_clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  EXPECT_LE(secondsSince(clearStart), 0.01 + 0.5 + 1.0);
  EXPECT_EQ(liveTotal(live()), 0);
}

/*
** XON/XOFF: the device sends XOFF and its line stops; Putc comes back
** within its write timeout, reports it, and after XON the line works again.
*/
TEST_F(PortFaults, XoffHoldsTheLineAndPutcReturnsWithinItsTimeout)
{
  master = addPty(1);
  ASSERT_FALSE(init(1, 1, 10).raised);
  deviceWrite(master, {0x13});
  settle(50);
  expectStalledPutc(20);

  deviceWrite(master, {0x11});
  drainDevice();
  startReceiving(master);
  CallResult put = call(0, Args{makeUint8(1, 3, {1, 2, 3})});
  EXPECT_EQ(put.output, "");
  EXPECT_EQ(received(3, 2000), (std::vector<uint8_t>{1, 2, 3}));
  deviceWrite(master, {7});
  EXPECT_EQ(getcUntil(1, 2000), std::vector<double>{7}) << "XON and XOFF reached the ring";
}

/*
** Hardware flow control: a pty has no CTS and ignores CRTSCTS, so a held
** CTS cannot be made here. What the line does when CTS is held, taking no
** more bytes, is made by a device that stops reading until the pty is full.
*/
TEST_F(PortFaults, AFullLineUnderHardwareFlowControlAndPutcReturnsWithinItsTimeout)
{
  master = addPty(1);
  int filler = openFiller();
  ASSERT_FALSE(init(1, 2, 10).raised);
  EXPECT_GT(fillLine(filler), 0u);
  (void)close(filler);
  expectStalledPutc(20);

  drainDevice();
  startReceiving(master);
  CallResult put = call(0, Args{makeUint8(1, 3, {1, 2, 3})});
  EXPECT_EQ(put.output, "");
  EXPECT_EQ(received(3, 2000), (std::vector<uint8_t>{1, 2, 3}));
}
