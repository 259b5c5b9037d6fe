/*
** The port object's engine through the test host: ports by id, reads that
** keep what they could not use, readline across arrivals, the device gone
** as a state whatever call meets it first, causes as identifiers, and a
** reader that waits on the device.
*/
#include <gtest/gtest.h>

#include <math.h>
#include <unistd.h>

#include "ext_fixture.h"

using namespace testhost;

namespace {

// The read and readline outputs are double arrays; each value is truncated to a byte here for
// comparison.
std::vector<uint8_t> bytesOf(const mxArray *a)
{
  std::vector<uint8_t> out;
  for (double v : doubles(a)) out.push_back((uint8_t)v);
  return out;
}

std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

} // namespace

// Loads the engine test module instead of the call forms' module; each test starts with COM1 on a
// pty, a device side that keeps reading, and an open port id.
class Engine : public ExtensionTest {
protected:
  const char *modulePath() const override { return UARTBOX_ENGINE_TESTEXT; }

  // COM1's device side from SetUp, which pullCable closes in the device-gone tests.
  int master = -1;
  // COM1's id from SetUp's open; it is 0 if that open raised.
  double id = 0;

  void SetUp() override
  {
    ExtensionTest::SetUp();
    master = addPty(1);
    // The device reads from the start, as a real one does, so what the port writes is drained and
    // a flush does not wait on a full pty.
    startReceiving(master);
    id = open(1);
    ASSERT_GT(id, 0);
  }

  // Opens with 9600 baud, 8 data bits, parity 0 and 1 stop bit, and returns the first output as
  // the id, or 0 when the call raised.
  double open(int com, double flow = 0)
  {
    CallResult r = call(1, Args{makeChar("open"), makeChar("COM" + std::to_string(com)),
                                makeScalar(9600), makeScalar(8), makeScalar(0), makeScalar(1),
                                makeScalar(flow)});
    EXPECT_FALSE(r.raised) << r.errorId << ": " << r.errorText;
    EXPECT_EQ(r.output, "");
    return r.raised ? 0 : doubles(r.outputs[0])[0];
  }

  // Returns two outputs: the bytes as doubles and a done flag that is 1 when the request was met;
  // width is the value size that the last slice takes whole values of.
  CallResult read(double port, double n, double wait, double width = 0)
  {
    return call(2, Args{makeChar("read"), makeScalar(port), makeScalar(n), makeScalar(wait),
                        makeScalar(width)});
  }

  // With giveUp, a readline that finds no terminator returns everything held; without it, it keeps
  // the bytes and is not done.
  CallResult readline(double port, const std::vector<double> &term, double wait, bool giveUp)
  {
    return call(2, Args{makeChar("readline"), makeScalar(port),
                        makeDouble(1, term.size(), term), makeScalar(wait),
                        makeScalar(giveUp ? 1 : 0)});
  }

  CallResult write(double port, const std::vector<uint8_t> &bytes)
  {
    return call(1, Args{makeChar("write"), makeScalar(port), makeUint8(1, bytes.size(), bytes)});
  }

  double available(double port)
  {
    CallResult r = call(1, Args{makeChar("available"), makeScalar(port)});
    EXPECT_FALSE(r.raised) << r.errorText;
    return r.raised ? -1 : doubles(r.outputs[0])[0];
  }

  void close(double port) { EXPECT_FALSE(call(0, Args{makeChar("close"), makeScalar(port)}).raised); }
};

TEST_F(Engine, BytesGoBothWaysAndAReadReturnsAsSoonAsTheyAreHeld)
{
  CallResult w = write(id, text("PING\n"));
  ASSERT_FALSE(w.raised) << w.errorText;
  EXPECT_EQ(doubles(w.outputs[0])[0], 5);
  EXPECT_EQ(received(5, 2000), text("PING\n"));

  deviceWrite(master, text("PONG"));
  auto t0 = std::chrono::steady_clock::now();
  // The four bytes are already on their way, so the read should end well before its 1 s wait.
  CallResult r = read(id, 4, 1.0);
  ASSERT_FALSE(r.raised) << r.errorText;
  EXPECT_EQ(bytesOf(r.outputs[0]), text("PONG"));
  EXPECT_EQ(doubles(r.outputs[1])[0], 1);
  EXPECT_LT(secondsSince(t0), 0.9) << "the read waited out its slice";
  EXPECT_EQ(call(0, Args{makeChar("written"), makeScalar(id)}).raised, false);

  /* A write looks at the port's queues while the reader waits on the
  ** device: a reply must never wait for the reader's next look. */
  std::atomic<bool> answering{true};
  // An echo device: each byte the port sends comes straight back, so each loop pass below times
  // one write-to-reply round trip.
  std::thread device([&] {
    std::vector<uint8_t> got;
    while (answering) {
      got = received(1, 50);
      if (!got.empty()) deviceWrite(master, got);
    }
  });
  double slowest = 0;
  for (int i = 0; i < 100; i++) {
    auto t = std::chrono::steady_clock::now();
    ASSERT_FALSE(write(id, {(uint8_t)i}).raised);
    CallResult echo = read(id, 1, 1.0);
    ASSERT_EQ(bytesOf(echo.outputs[0]), (std::vector<uint8_t>{(uint8_t)i}));
    slowest = std::max(slowest, secondsSince(t));
  }
  answering = false;
  device.join();
  // Half a second allows for scheduling but not for a reply held until the reader's next pass.
  EXPECT_LT(slowest, 0.5) << "a reply waited for the reader's next look";
}

TEST_F(Engine, AReadThatEndsShortKeepsEveryByteForTheNextCall)
{
  deviceWrite(master, {1, 2, 3, 4, 5});
  // Waits until the port holds all five bytes, so the reads below see them at once.
  ASSERT_TRUE(waitFor([&] { return available(id) == 5; }, 3000));

  /* Not done: nothing leaves, however often it is asked. */
  for (int i = 0; i < 3; i++) {
    CallResult r = read(id, 10, 0.05);
    EXPECT_EQ(doubles(r.outputs[1])[0], 0);
    EXPECT_TRUE(doubles(r.outputs[0]).empty());
  }
  EXPECT_EQ(available(id), 5);

  /* The final slice takes whole values only: two of width 2. */
  CallResult last = read(id, 10, 0.05, 2);
  EXPECT_EQ(bytesOf(last.outputs[0]), (std::vector<uint8_t>{1, 2, 3, 4}));
  CallResult rest = read(id, 1, 0);
  EXPECT_EQ(bytesOf(rest.outputs[0]), (std::vector<uint8_t>{5}));

  /* A wait never runs past what it was given, nor past a second. */
  auto t0 = std::chrono::steady_clock::now();
  (void)read(id, 1, 0.3);
  // The 0.01 s below 0.3 allows for clock granularity.
  EXPECT_GE(secondsSince(t0), 0.29);
  t0 = std::chrono::steady_clock::now();
  (void)read(id, 1, 30);
  // A 30 s wait is held to about a second, so 5 s leaves plenty of slack.
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST_F(Engine, ReadlineFindsTheTerminatorAcrossArrivals)
{
  struct Case {
    std::vector<std::string> parts; /* what the device sends, with a pause between */
    std::vector<double> term;
    std::string line;
    std::string after; /* what stays for the next read */
  };
  // CRLF split across two arrivals; text after the line; a lone CR inside a line that ends in
  // CRLF; a one-byte terminator with a second line left; a line that arrives a byte at a time.
  const Case cases[] = {
      {{"hi\r", "\n"}, {13, 10}, "hi", ""},
      {{"h", "i\r\nnext"}, {13, 10}, "hi", "next"},
      {{"a\rb\r", "\n"}, {13, 10}, "a\rb", ""},
      {{"one\ntwo\n"}, {10}, "one", "two\n"},
      {{"x", "y", "z;"}, {59}, "xyz", ""},
  };
  for (const Case &c : cases) {
    // The parts arrive 60 ms apart while the main thread keeps calling readline.
    std::thread device([&] {
      for (const std::string &part : c.parts) {
        deviceWrite(master, text(part));
        settle(60);
      }
    });
    std::optional<CallResult> r;
    // Up to five 1 s readlines, retrying while not done, since later parts may not have arrived
    // yet.
    for (int i = 0; i < 5; i++) {
      r.emplace(readline(id, c.term, 1.0, false));
      if (r->raised || doubles(r->outputs[1])[0] == 1) break;
    }
    device.join();
    ASSERT_FALSE(r->raised) << r->errorText;
    EXPECT_EQ(doubles(r->outputs[1])[0], 1) << c.line;
    EXPECT_EQ(bytesOf(r->outputs[0]), text(c.line));
    // Polled, because bytes after the terminator can still be landing when the line returns.
    ASSERT_TRUE(waitFor([&] { return available(id) == c.after.size(); }, 2000)) << c.line;
    if (!c.after.empty()) {
      EXPECT_EQ(bytesOf(read(id, c.after.size(), 0).outputs[0]), text(c.after));
    }
  }

  /* Bytes looked through for one terminator are looked at again for the
  ** next. */
  deviceWrite(master, text("ab\rcd"));
  ASSERT_TRUE(waitFor([&] { return available(id) == 5; }, 2000));
  // LF is not in "ab\rcd", so this readline is not done; the CR readline then finds its terminator
  // among the bytes already scanned.
  EXPECT_EQ(doubles(readline(id, {10}, 0.05, false).outputs[1])[0], 0);
  CallResult cr = readline(id, {13}, 0.05, false);
  EXPECT_EQ(bytesOf(cr.outputs[0]), text("ab"));
  EXPECT_EQ(bytesOf(read(id, 2, 0).outputs[0]), text("cd"));

  /* No terminator: not done keeps everything; giving up returns it all. */
  deviceWrite(master, text("partial"));
  ASSERT_TRUE(waitFor([&] { return available(id) == 7; }, 2000));
  // Not done with no terminator: all 7 bytes stay held.
  CallResult keep = readline(id, {10}, 0.05, false);
  EXPECT_EQ(doubles(keep.outputs[1])[0], 0);
  EXPECT_EQ(available(id), 7);
  // Giving up returns all 7 and leaves nothing held.
  CallResult all = readline(id, {10}, 0.05, true);
  EXPECT_EQ(bytesOf(all.outputs[0]), text("partial"));
  EXPECT_EQ(available(id), 0);
}

TEST_F(Engine, TheDeviceGoneIsAStateWhateverCallMeetsItFirst)
{
  deviceWrite(master, text("last"));
  // Four bytes are held before the cable is pulled, to show what survives it.
  ASSERT_TRUE(waitFor([&] { return available(id) == 4; }, 2000));
  pullCable(master);

  /* A write first: the cause is the device gone, not a refused write. */
  CallResult w = write(id, text("x"));
  ASSERT_TRUE(w.raised);
  EXPECT_EQ(w.errorId, "uartbox:deviceGone") << w.errorText;
  /* A read of more than came says so at once and keeps what did; a read
  ** of no more than that returns it; then every call says the device has
  ** gone. */
  CallResult more = read(id, 10, 0.5);
  EXPECT_EQ(more.errorId, "uartbox:deviceGone");
  CallResult line = readline(id, {10}, 0.5, true);
  EXPECT_EQ(line.errorId, "uartbox:deviceGone");
  // The failed write, read and readline above took none of the four held bytes.
  EXPECT_EQ(available(id), 4);
  CallResult r = read(id, 4, 0.5);
  ASSERT_FALSE(r.raised) << r.errorText;
  EXPECT_EQ(bytesOf(r.outputs[0]), text("last"));
  // Once the held bytes are gone, every kind of call, available and pins included, raises
  // deviceGone.
  for (const char *what : {"read", "readline", "available", "write", "pins"}) {
    CallResult again = std::string(what) == "read"       ? read(id, 1, 0.1)
                       : std::string(what) == "readline" ? readline(id, {10}, 0.1, true)
                       : std::string(what) == "write"    ? write(id, text("y"))
                       : call(1, Args{makeChar(what), makeScalar(id)});
    EXPECT_TRUE(again.raised) << what;
    EXPECT_EQ(again.errorId, "uartbox:deviceGone") << what;
  }
}

TEST_F(Engine, TheDeviceGoneIsSeenWithoutACallWithinAFewMilliseconds)
{
  pullCable(master);
  auto t0 = std::chrono::steady_clock::now();
  // Only available is called and no read waits, so the change must come from the reader noticing
  // the close.
  bool seen = waitFor([&] {
    CallResult r = call(1, Args{makeChar("available"), makeScalar(id)});
    return r.raised && r.errorId == "uartbox:deviceGone";
  }, 3000);
  EXPECT_TRUE(seen);
  EXPECT_LT(secondsSince(t0), 1.0);
}

TEST_F(Engine, ArgumentsAndIdsThatAreNotRightAreRefusedByIdentifier)
{
  struct Case {
    std::function<CallResult()> call;
    const char *id;
  };
  const double nan = NAN;
  // Unknown, NaN or text ids raise closed. Negative, NaN or huge counts, NaN or negative waits, an
  // empty or above-byte terminator, double data, unknown or missing commands, 9 data bits and a
  // break of 11 raise badArgument. COM9 has no link and raises notFound, and a second open of COM1
  // raises held.
  const Case cases[] = {
      {[&] { return read(id + 1000, 1, 0); }, "uartbox:closed"},
      {[&] { return read(nan, 1, 0); }, "uartbox:closed"},
      {[&] { return call(1, Args{makeChar("available"), makeChar("1")}); }, "uartbox:closed"},
      {[&] { return read(id, -1, 0); }, "uartbox:badArgument"},
      {[&] { return read(id, nan, 0); }, "uartbox:badArgument"},
      {[&] { return read(id, 1e300, 0); }, "uartbox:badArgument"},
      {[&] { return read(id, 1, nan); }, "uartbox:badArgument"},
      {[&] { return read(id, 1, -1); }, "uartbox:badArgument"},
      {[&] { return readline(id, {}, 0, false); }, "uartbox:badArgument"},
      {[&] { return readline(id, {300}, 0, false); }, "uartbox:badArgument"},
      {[&] { return call(1, Args{makeChar("write"), makeScalar(id), makeDouble(1, 2, {1, 2})}); },
       "uartbox:badArgument"},
      {[&] { return call(0, Args{makeChar("nonsense")}); }, "uartbox:badArgument"},
      {[&] { return call(0, Args{makeScalar(1)}); }, "uartbox:badArgument"},
      {[&] { return call(0, Args{}); }, "uartbox:badArgument"},
      {[&] {
         return call(0, Args{makeChar("set"), makeScalar(id), makeScalar(9600), makeScalar(9),
                             makeScalar(0), makeScalar(1), makeScalar(0)});
       },
       "uartbox:badArgument"},
      {[&] {
         return call(1, Args{makeChar("open"), makeChar("COM9"), makeScalar(9600), makeScalar(8),
                             makeScalar(0), makeScalar(1), makeScalar(0)});
       },
       "uartbox:notFound"},
      {[&] {
         return call(1, Args{makeChar("open"), makeChar("COM1"), makeScalar(9600), makeScalar(8),
                             makeScalar(0), makeScalar(1), makeScalar(0)});
       },
       "uartbox:held"},
      {[&] { return call(0, Args{makeChar("break"), makeScalar(id), makeScalar(11)}); },
       "uartbox:badArgument"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    CallResult r = cases[i].call();
    EXPECT_TRUE(r.raised) << "case " << i;
    EXPECT_EQ(r.errorId, cases[i].id) << "case " << i << ": " << r.errorText;
    // A refusal raises an error and prints nothing.
    EXPECT_EQ(r.output, "") << "case " << i;
  }
  /* Nothing was sent, and the port still answers. */
  EXPECT_TRUE(received(1, 100).empty());
  EXPECT_FALSE(write(id, text("ok")).raised);
  EXPECT_EQ(received(2, 2000), text("ok"));
}

TEST_F(Engine, ASettingChangesTheOpenPortAndNothingSentMeanwhileIsLost)
{
  std::atomic<bool> sending{true};
  // The device sends 200 bytes about a millisecond apart while the port's settings change four
  // times.
  std::thread device([&] {
    for (int i = 0; i < 200; i++) {
      deviceWrite(master, {(uint8_t)i});
      settle(1);
    }
    sending = false;
  });
  for (double baud : {19200, 115200, 9600, 57600}) {
    // Each set keeps 8 data bits and uses parity 2, 2 stop bits and flow 0, changing only the
    // baud.
    CallResult r = call(0, Args{makeChar("set"), makeScalar(id), makeScalar(baud), makeScalar(8),
                                makeScalar(2), makeScalar(2), makeScalar(0)});
    EXPECT_FALSE(r.raised) << r.errorText;
  }
  device.join();
  CallResult r = read(id, 200, 1.0);
  ASSERT_EQ(doubles(r.outputs[1])[0], 1) << "got " << doubles(r.outputs[0]).size();
  std::vector<uint8_t> all = bytesOf(r.outputs[0]);
  // Every byte arrives once and in order, despite the setting changes.
  for (int i = 0; i < 200; i++) EXPECT_EQ(all[i], i);
  // One CreateFileA call means that set changed the open port rather than opening it again.
  EXPECT_EQ(callCount("CreateFileA"), 1) << "the port was reopened";

  /* A setting the port refuses is named, with what was asked, and the
  ** port keeps its old one and still answers. */
  fault(UBX_OP_SetCommState, 1, ERROR_INVALID_PARAMETER);
  CallResult refused = call(0, Args{makeChar("set"), makeScalar(id), makeScalar(230400),
                                    makeScalar(7), makeScalar(1), makeScalar(2), makeScalar(0)});
  EXPECT_EQ(refused.errorId, "uartbox:settingRefused");
  // rfind at position 0 tests that the text starts with this message; parity 1 is shown as odd.
  EXPECT_EQ(refused.errorText.rfind("COM1 refused the line settings (error 87): BaudRate 230400, "
                                    "DataBits 7, Parity odd, StopBits 2.", 0), 0u)
      << refused.errorText;
  clearFaults();
  deviceWrite(master, {42});
  EXPECT_EQ(bytesOf(read(id, 1, 1.0).outputs[0]), (std::vector<uint8_t>{42}));
}

TEST_F(Engine, AnIdlePortCostsNoPassesAndClosesAtOnce)
{
  // Lets the reader settle into its wait before counting.
  settle(100);
  int before = callCount("ClearCommError");
  settle(1000);
  // With no traffic, at most 3 ClearCommError calls in a second: the reader waits on the device,
  // not on a timer.
  EXPECT_LE(callCount("ClearCommError") - before, 3) << "the reader woke on a clock";

  auto t0 = std::chrono::steady_clock::now();
  close(id);
  // A quarter second allows no waiting for a timed pass of the reader.
  EXPECT_LT(secondsSince(t0), 0.25);
  EXPECT_EQ(lockCount(), 0);
  CallResult gone = read(id, 1, 0);
  // A closed id is refused as closed, the same as one never opened.
  EXPECT_EQ(gone.errorId, "uartbox:closed");
}

TEST_F(Engine, ManyPortsAtOnceEachAnswerAndAllGoAtExit)
{
  std::vector<int> masters;
  std::vector<double> ids;
  // COM2 to COM40 plus SetUp's COM1 make the 40 ports that live().ports checks below.
  for (int com = 2; com <= 40; com++) {
    masters.push_back(addPty(com));
    ids.push_back(open(com));
  }
  // Stays at 1 with 40 ports open, so it does not grow with each port.
  EXPECT_EQ(lockCount(), 1);
  // Each device sends its own index, so a byte read from another port would show.
  for (size_t i = 0; i < ids.size(); i++) deviceWrite(masters[i], {(uint8_t)i});
  for (size_t i = 0; i < ids.size(); i++) {
    CallResult r = read(ids[i], 1, 1.0);
    ASSERT_FALSE(r.raised);
    EXPECT_EQ(bytesOf(r.outputs[0]), (std::vector<uint8_t>{(uint8_t)i}));
  }
  EXPECT_EQ(live().ports, 40);
  /* The host's exit closes every one, silently. */
  EXPECT_EQ(unloadOutput(), "");
  EXPECT_EQ(live().ports, 0);
}

TEST_F(Engine, OpenAndCloseOverAndOverLeaveNothingBehind)
{
  // SetUp's port is closed first so the baseline has no open port.
  close(id);
  UbxLive before = live();
  int fds = openFdCount();
  // 300 rounds make a per-open leak of a port, event, thread, lock or descriptor show in the
  // counts below.
  for (int i = 0; i < 300; i++) {
    double again = open(1);
    ASSERT_GT(again, 0);
    close(again);
  }
  UbxLive after = live();
  EXPECT_EQ(after.ports, before.ports);
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.locks, before.locks);
  EXPECT_EQ(openFdCount(), fds);
}
