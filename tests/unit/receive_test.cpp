/* The reader thread and the receive ring, against a pseudo-terminal device. */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ext_fixture.h"
#include "sequence.h"

using namespace testhost;

namespace {

std::vector<double> asDoubles(const std::vector<uint8_t> &bytes, size_t from = 0)
{
  return std::vector<double>(bytes.begin() + (long)from, bytes.end());
}

/* A device that sends bytes as fast as the pty takes them, from a thread
** of its own, for at most a minute; sent() says how far it got, held()
** whether the pty had no room at its last try. */
class Sender {
public:
  Sender(int master, const std::vector<uint8_t> &bytes)
      : thread_([this, master, &bytes] { run(master, bytes); })
  {
  }
  ~Sender() { finish(); }
  void finish()
  {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_; }
  bool held() const { return held_; }
  bool done() const { return done_; }

private:
  void run(int master, const std::vector<uint8_t> &bytes)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t at = 0;
    while (at < bytes.size() && !stop_ && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = write(master, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
      if (n > 0) {
        at += (size_t)n;
        sent_ = at;
        held_ = false;
        continue;
      }
      held_ = true;
      struct pollfd p = {master, POLLOUT, 0};
      if (poll(&p, 1, 20) > 0) settle(1); /* room for a moment, maybe not for a write */
    }
    done_ = true;
  }
  std::atomic<size_t> sent_{0};
  std::atomic<bool> held_{false}, done_{false}, stop_{false};
  std::thread thread_; /* last: it starts once the rest is there */
};

} // namespace

class Receive : public ExtensionTest {
protected:
  std::vector<double> getcOnce(int nlhs = 1)
  {
    CallResult r = call(nlhs, Args{makeEmpty(DOUBLE)});
    EXPECT_FALSE(r.raised);
    EXPECT_NE(r.outputs[0], nullptr);
    if (r.outputs[0]) {
      EXPECT_EQ(classOf(r.outputs[0]), DOUBLE);
      EXPECT_EQ(mxGetM(r.outputs[0]), 1u);
    }
    return doubles(r.outputs[0]);
  }
  /* Writes bytes into the device a piece at a time, so the reader's passes
  ** see them arrive, then waits until the reader has asked for take bytes. */
  void stream(int master, const std::vector<uint8_t> &bytes, size_t take)
  {
    auto asked = TEST_CONTROL(ubxReadAsked);
    ASSERT_TRUE(asked);
    DWORD before = asked();
    for (size_t at = 0; at < bytes.size(); at += 4096) {
      size_t end = std::min(bytes.size(), at + 4096);
      deviceWrite(master,
                  std::vector<uint8_t>(bytes.begin() + (long)at, bytes.begin() + (long)end));
    }
    EXPECT_TRUE(waitFor([&] { return asked() - before >= take; }, 10000))
        << "the reader took " << asked() - before << " of " << bytes.size() << ", not " << take;
  }
};

TEST_F(Receive, GetcWithNothingReceivedIsAnEmptyRowEveryTime)
{
  addPty(1);
  ASSERT_FALSE(init(1, 0, 1).raised);
  for (int i = 0; i < 2; i++) {
    CallResult r = call(1, Args{makeEmpty(DOUBLE)});
    ASSERT_NE(r.outputs[0], nullptr);
    EXPECT_EQ(mxGetM(r.outputs[0]), 1u);
    EXPECT_EQ(mxGetN(r.outputs[0]), 0u);
  }
}

TEST_F(Receive, BytesComeBackInOrderAsUnsignedValuesWhateverTheEmptyArgument)
{
  int master = addPty(1);
  ASSERT_FALSE(init(1, 0, 1).raised);
  struct Case {
    mxArray *arg;
    int nlhs;
  };
  const Case cases[] = {
      {makeEmpty(DOUBLE), 1},       {makeEmpty(CHAR, 1, 0), 1}, {makeEmpty(UINT8), 1},
      {makeEmpty(DOUBLE, 0, 5), 1}, {makeEmpty(DOUBLE), 0},
  };
  for (const Case &c : cases) {
    Args args{c.arg};
    deviceWrite(master, {0x00, 0xFF, 0x80, 0x01});
    std::vector<double> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      settle(5);
      CallResult r = call(c.nlhs, args);
      ASSERT_NE(r.outputs[0], nullptr)
          << "Getc assigns the first output even when none was asked for";
      std::vector<double> part = doubles(r.outputs[0]);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, (std::vector<double>{0, 255, 128, 1}));
  }
  EXPECT_EQ(foreignThreadCalls(), 0);
}

/*
** A Getc that comes late: a full ring leaves up to 8192 bytes queued for
** the next Getc; once more wait, bytes must be lost, and the ring keeps
** the newest, as it does whenever a Getc comes too late.
*/
TEST_F(Receive, AFullRingLeavesTheRestQueuedUntilItMustKeepTheNewest)
{
  int master = addPty(1);
  ASSERT_FALSE(init(1, 0, 1).raised);
  const size_t ring = 16383; /* the most one Getc returns */
  const size_t held = ring + 8192; /* and the most a full ring leaves queued */
  struct Case {
    size_t sent;
    size_t dropped; /* the oldest bytes lost */
  };
  const Case cases[] = {{5000, 0}, {ring, 0},
                        {ring + 1, 0}, {held, 0},
                        {held + 1, held + 1 - ring}, {100000, 100000 - ring}};
  uartbox_test::Sequence seq(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<uint8_t> bytes = seq.bytes(c.sent);
    /* Before the first Getc the reader takes it all, unless it must hold. */
    stream(master, bytes, c.sent > ring && c.dropped == 0 ? ring : c.sent);
    std::vector<double> first = getcOnce();
    EXPECT_EQ(first.size(), std::min(c.sent - c.dropped, ring));
    /* That Getc found the ring full and woke the reader for the rest. */
    std::vector<double> second = getcUntil(c.sent - c.dropped - first.size(), 10000);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(first == asDoubles(bytes, c.dropped)) << "not the bytes in order, the "
                                                      << c.dropped << " oldest dropped";
  }
}

TEST_F(Receive, ReaderTakesAtMost16382BytesWhenTheDriverHoldsMoreThanTheRing)
{
  int master = addPty(1);
  auto force = TEST_CONTROL(ubxForceInQueue);
  auto readLog = TEST_CONTROL(ubxReadLog);
  ASSERT_TRUE(force && readLog);
  force(65536);
  ASSERT_FALSE(init(1, 0, 50).raised);
  /* Reads fail while the device sends, so the driver's queue fills up. */
  fault(UBX_OP_ReadFile, 1, ERROR_GEN_FAILURE, 1);
  std::vector<uint8_t> bytes = uartbox_test::sequenceBytes(18000, 1);
  deviceWrite(master, bytes);
  /* Two failed reads after the write: a look at the queue since has taken
  ** in all of it. */
  int failedReads = callCount("ReadFile");
  ASSERT_TRUE(waitFor([&] { return callCount("ReadFile") >= failedReads + 2; }, 5000));
  clearFaults();
  std::vector<double> got = getcUntil(18000, 4000);
  DWORD counts[64];
  int n = readLog(counts, 64);
  /* The failed reads asked for 16382 too; the rest comes after the last of
  ** them, in pieces if the ring was full. */
  int last = n - 1;
  while (last >= 0 && counts[last] != 16382u) last--;
  ASSERT_GE(last, 0);
  DWORD rest = 0;
  for (int i = last + 1; i < n; i++) rest += counts[i];
  EXPECT_EQ(rest, 18000u - 16382u);
  EXPECT_TRUE(got == asDoubles(bytes));
}

TEST_F(Receive, ReadErrorsAreReportedOnTheHostsThreadAndNothingIsLost)
{
  int master = addPty(1);
  ASSERT_FALSE(init(1, 0, 1).raised);
  fault(UBX_OP_ReadFile, 1, ERROR_GEN_FAILURE, 1);
  int before = callCount("ReadFile");
  std::vector<uint8_t> bytes = uartbox_test::sequenceBytes(300, 1);
  deviceWrite(master, bytes);
  /* More failing reads than the kept lines; each read notes its error
  ** before the next one starts. */
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (callCount("ReadFile") - before < 10 && std::chrono::steady_clock::now() < deadline)
    settle(5);

  CallResult r = call(1, Args{makeEmpty(DOUBLE)});
  const std::string line = "[uartbox]264 lasterror=31\n";
  std::string expected;
  for (int i = 0; i < 8; i++) expected += line;
  ASSERT_EQ(r.output.compare(0, expected.size(), expected), 0) << r.output;
  EXPECT_NE(r.output.find("more read errors not shown\n", expected.size()), std::string::npos);
  EXPECT_EQ(foreignThreadCalls(), 0) << "the reader called the host";

  clearFaults();
  std::vector<double> got = doubles(r.outputs[0]);
  std::vector<double> rest = getcUntil(300 - got.size(), 3000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == asDoubles(bytes));
}

TEST_F(Receive, PollIntervalPacesTheReader)
{
  addPty(1);
  ASSERT_FALSE(init(1, 0, 50).raised);
  int before = callCount("ClearCommError");
  settle(1000);
  int passes = callCount("ClearCommError") - before;
  EXPECT_GE(passes, 10);
  EXPECT_LE(passes, 22);
}

/*
** Flow control: a full ring takes nothing more from the driver, so the pty
** fills and holds the device back, as RTS/CTS or XOFF holds a real one,
** until Getc makes room. The device sends 100,000 bytes, several times
** what the ring and the pty hold, while the program is busy; then Getc
** until nothing more comes has every byte, in order, at every Sleep.
*/
TEST_F(Receive, WithFlowControlAFullRingHoldsTheDeviceAndNothingIsLost)
{
  const size_t total = 100000;
  const struct {
    int flow, sleep;
  } cases[] = {{2, 0}, {2, 1}, {2, 10}, {2, 100}, {1, 10}};
  int com = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE("FlowCtl " + std::to_string(c.flow) + ", Sleep " + std::to_string(c.sleep));
    int master = addPty(++com);
    ASSERT_FALSE(init(com, c.flow, c.sleep).raised);
    std::vector<uint8_t> bytes = uartbox_test::sequenceBytes(total, (uint32_t)com);
    /* With XON/XOFF the port takes 0x11 and 0x13 as the device's own
    ** flow control: they are not data. */
    if (c.flow == 1)
      for (uint8_t &b : bytes)
        if (b == 0x11 || b == 0x13) b |= 0x80;
    Sender device(master, bytes);

    /* The program is busy until the device has been held through a few of
    ** the reader's passes: each of them would have taken from a full pty if
    ** the ring were to keep the newest. */
    size_t sentBefore = 0;
    int passesBefore = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          if (device.done()) return true;
          int passes = callCount("ClearCommError");
          if (!device.held() || device.sent() != sentBefore) {
            sentBefore = device.sent();
            passesBefore = passes;
            return false;
          }
          return passes - passesBefore >= 5;
        },
        60000));
    EXPECT_LT(device.sent(), total) << "the device was never held";

    std::vector<double> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastByte = std::chrono::steady_clock::now();
    while (got.size() < total && std::chrono::steady_clock::now() < deadline &&
           !(device.done() && secondsSince(lastByte) > 5)) {
      std::vector<double> part = getcOnce();
      if (!part.empty()) lastByte = std::chrono::steady_clock::now();
      got.insert(got.end(), part.begin(), part.end());
      settle(5);
    }
    device.finish();
    EXPECT_EQ(device.sent(), total);
    EXPECT_TRUE(got == asDoubles(bytes))
        << got.size() << " bytes, not the " << total << " sent in order";
    reload();
  }
}
