/* The open port: open, the open-state dispatch, shutdown and their faults. */
#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "ext_fixture.h"

using namespace testhost;

namespace {

const char ECHO_COM1[] =
    "[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n";

} // namespace

class Lifecycle : public ExtensionTest {
protected:
  void emulateModem(DWORD status)
  {
    auto on = TEST_CONTROL(ubxModemEmulate);
    ASSERT_NE(on, nullptr);
    on(1, status);
  }
  DWORD modemOutputs()
  {
    auto get = TEST_CONTROL(ubxModemOutputs);
    return get ? get() : 0xFFFFFFFFu;
  }
};

TEST_F(Lifecycle, InitOpensAndClearingReleasesEverythingAndPrintsTheBanner)
{
  addPty(1);
  CallResult r = init(1);
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(r.output, ECHO_COM1);
  EXPECT_EQ(r.outputs[0], nullptr);
  // The reader makes its read event as it starts.
  EXPECT_TRUE(waitFor([&] { return live().events == 3; }, 5000));
  UbxLive open = live();
  EXPECT_EQ(open.ports, 1);
  EXPECT_EQ(open.threads, 1);
  EXPECT_EQ(open.locks, 1);
  EXPECT_EQ(open.events, 3); // the write event, the reader's read and wake events

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  double took = secondsSince(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 1.5);
  UbxLive after = live();
  EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
  EXPECT_EQ(foreignThreadCalls(), 0);

  /* The port is free again at once: a fresh load opens it. */
  (void)unloadOutput();
  ASSERT_TRUE(load(UARTBOX_TESTEXT));
  EXPECT_EQ(init(1).output, ECHO_COM1);
  EXPECT_EQ(unload(), usageBanner());
}

TEST_F(Lifecycle, LineLevelsAtOpenAndDtrLoweredAtShutdown)
{
  addPty(1);
  struct Mode {
    double flow;
    const char *setLine; /* printed after the echo */
    DWORD outputs;       /* bit 0 DTR, bit 1 RTS */
  };
  const Mode modes[] = {
      {0, "", 1},
      {3, "", 1},
      {4, "Set[RTS=0,DTR=0]\n", 0},
      {5, "Set[RTS=0,DTR=1]\n", 1},
      {6, "Set[RTS=1,DTR=0]\n", 2},
      {7, "Set[RTS=1,DTR=1]\n", 3},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.flow);
    reload();
    emulateModem(0);
    CallResult r = init(1, m.flow);
    ASSERT_FALSE(r.raised);
    std::string echoEnd = m.flow == 3 ? "DISABLE,Sleep=100(mS)]\n" : "None=0,Sleep=100(mS)]\n";
    EXPECT_EQ(r.output.substr(r.output.find(echoEnd)), echoEnd + m.setLine);
    EXPECT_EQ(modemOutputs() & 1u, m.outputs & 1u) << "DTR";
    if (m.flow >= 4) {
      EXPECT_EQ(modemOutputs() & 2u, m.outputs & 2u) << "RTS";
    }
    (void)runAtExit();
    EXPECT_EQ(modemOutputs() & 1u, 0u) << "DTR after shutdown";
  }
}

TEST_F(Lifecycle, OpenStateDispatch)
{
  int master = addPty(1);
  ASSERT_FALSE(init(1).raised);

  CallResult none = call(0, Args{});
  EXPECT_TRUE(none.raised);
  EXPECT_EQ(none.output, "Error in uartbox[354]\n" + usageBanner());

  /* Init's arguments again: a refused Putc, the port and Sleep unchanged. */
  Args again{makeChar("COM1"), makeScalar(9600), makeScalar(8), makeScalar(0),
             makeScalar(1),    makeScalar(0),    makeScalar(5)};
  CallResult second = call(0, again);
  EXPECT_FALSE(second.raised);
  EXPECT_EQ(second.output, "This program supports only uint8 array data\n");
  EXPECT_EQ(callCount("CreateFileA"), 2);

  deviceWrite(master, {7, 8, 9});
  /* x = uartbox with no argument reads like Getc. */
  std::vector<double> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    CallResult x = call(1, Args{});
    EXPECT_FALSE(x.raised);
    ASSERT_NE(x.outputs[0], nullptr);
    std::vector<double> part = doubles(x.outputs[0]);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, (std::vector<double>{7, 8, 9}));
}

TEST_F(Lifecycle, OpenFailureBetweenProbeAndOpenHoldsNothing)
{
  addPty(1);
  fault(UBX_OP_CreateFileA, 2, ERROR_ACCESS_DENIED);
  CallResult r = init(1);
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.output, std::string(ECHO_COM1) +
                          "CreateFile Failed GetLastError = 5 uartbox line 197 " __DATE__ "\n"
                          "Error in uartbox[338]\n" +
                          usageBanner());
  UbxLive after = live();
  EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
  /* Still not open: the next Init is judged as an Init and succeeds. */
  EXPECT_EQ(init(1).output, ECHO_COM1);
}

TEST_F(Lifecycle, ProbeFailureOnABusyPortReportsItsLastError)
{
  addPty(1);
  fault(UBX_OP_CreateFileA, 1, ERROR_ACCESS_DENIED);
  CallResult r = init(1);
  EXPECT_EQ(r.output, "[Port=COM1,CreateFile Failed GetLastError = 5 uartbox line 84 " __DATE__
                      "\nError in uartbox[336]\n" +
                          usageBanner());
}

TEST_F(Lifecycle, WithoutAWriteEventThePortStaysOpenAndPutcStillWaitsForItsWrite)
{
  int master = addPty(1);
  startReceiving(master);
  fault(UBX_OP_CreateEventA, 1, ERROR_NOT_ENOUGH_MEMORY, 1);
  CallResult r = init(1, 0, 1);
  clearFaults();
  EXPECT_FALSE(r.raised);
  EXPECT_NE(r.output.find("Event Err uartbox line 349 " __DATE__ "\n"), std::string::npos)
      << r.output;

  /* Open: six arguments are no longer an Init. */
  EXPECT_EQ(init(1).output, "This program supports only uint8 array data\n");

  CallResult put = call(0, Args{makeUint8(1, 4, {1, 2, 3, 4})});
  EXPECT_EQ(put.output, "");
  EXPECT_EQ(received(4, 2000), (std::vector<uint8_t>{1, 2, 3, 4}));

  /* The reader made its own event once it could, and reads. */
  deviceWrite(master, {42});
  EXPECT_EQ(getcUntil(1, 3000), (std::vector<double>{42}));
  (void)runAtExit();
  UbxLive after = live();
  EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
}

TEST_F(Lifecycle, AReaderThatNeverStartedDoesNotHoldUpShutdown)
{
  addPty(1);
  fault(UBX_OP_beginthreadex, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(init(1).raised);
  EXPECT_EQ(getcUntil(0, 0).size(), 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  EXPECT_LT(secondsSince(start), 1.5);
  UbxLive after = live();
  EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
}

TEST_F(Lifecycle, ShutdownWaitsAtMostOnePollIntervalAndHalfASecond)
{
  addPty(1);
  struct Case {
    double sleepMs;
    int echoed;
    double atLeast, atMost;
  };
  /* Out-of-range intervals are clamped: -1 would otherwise never end.
  ** -2^31, 1e12 (whose low word is negative) and NaN all pause 0 ms; the
  ** longest, 32767, is measured by the soak (make soak). */
  const Case cases[] = {{0, 0, 0.45, 1.2},
                        {1, 1, 0.45, 1.2},
                        {100, 100, 0.45, 1.2},
                        {-1, -1, 0.45, 1.2},
                        {-2147483648.0, -2147483647 - 1, 0.45, 1.2},
                        {1e12, -727379968, 0.45, 1.2},
                        {NAN, 0, 0.45, 1.2},
                        {2000, 2000, 0.45, 2.9}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sleepMs);
    reload();
    CallResult r = init(1, 0, c.sleepMs);
    ASSERT_FALSE(r.raised);
    EXPECT_NE(r.output.find(",Sleep=" + std::to_string(c.echoed) + "(mS)]"), std::string::npos)
        << r.output;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runAtExit(), usageBanner());
    double took = secondsSince(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

/*
** A host may run the at-exit handler and keep the module (Octave does while
** a function handle to it exists): the next Init starts as after a fresh
** load, with a reader that reads.
*/
TEST_F(Lifecycle, InitOnAModuleKeptAfterItsHandlerHasAWorkingReader)
{
  int master = addPty(1);
  startReceiving(master);
  ASSERT_FALSE(init(1, 0, 20).raised);
  deviceWrite(master, {1, 2, 3});
  EXPECT_EQ(getcUntil(3, 3000), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(runAtExit(), usageBanner());
  ASSERT_TRUE(loaded());

  CallResult again = init(1);
  EXPECT_FALSE(again.raised);
  EXPECT_EQ(again.output, ECHO_COM1) << "the Sleep of a fresh load";
  deviceWrite(master, {4, 5, 6});
  EXPECT_EQ(getcUntil(3, 3000), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(call(0, Args{makeUint8(1, 2, {7, 8})}).output, "");
  EXPECT_EQ(received(2, 3000), (std::vector<uint8_t>{7, 8}));
}

/*
** A copy of the process made by fork runs the handler when it exits. It
** must let its own copies go at once and leave the parent's reader, line
** and port alone: no wait, no line change, no purge, nothing printed.
*/
TEST_F(Lifecycle, AForkedCopyLetsGoOfItsOwnHandlesOnly)
{
  int master = addPty(1);
  emulateModem(0);
  startReceiving(master);
  ASSERT_FALSE(init(1, 0, 20).raised);
  ASSERT_EQ(modemOutputs() & 1u, 1u) << "DTR up";
  auto calls = TEST_CONTROL(ubxCallCount);
  ASSERT_NE(calls, nullptr);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lineCalls = [calls] {
      return calls(UBX_OP_EscapeCommFunction) + calls(UBX_OP_PurgeComm) +
             calls(UBX_OP_SetCommMask) + calls(UBX_OP_GetExitCodeThread);
    };
    int before = lineCalls();
    auto start = std::chrono::steady_clock::now();
    std::string out = runAtExit();
    double took = secondsSince(start);
    int code = 0;
    if (took > 2.0) code |= 1;
    if (lineCalls() != before) code |= 2;
    if ((modemOutputs() & 1u) == 0) code |= 4;
    if (!out.empty()) code |= 8;
    _exit(code);
  }
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      (void)kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
      FAIL() << "the forked copy did not finish its handler";
    }
    settle(5);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: waited, 2: touched the line, 4: DTR, 8: printed";

  /* The parent's port goes on as before. */
  deviceWrite(master, {9, 8, 7});
  EXPECT_EQ(getcUntil(3, 3000), (std::vector<double>{9, 8, 7}));
  EXPECT_EQ(call(0, Args{makeUint8(1, 2, {6, 5})}).output, "");
  EXPECT_EQ(received(2, 3000), (std::vector<uint8_t>{6, 5}));
  EXPECT_EQ(modemOutputs() & 1u, 1u);
}
