/* Putc and Getflag against a pseudo-terminal device. */
#include <gtest/gtest.h>

#include "ext_fixture.h"

using namespace testhost;

// Each test gets a pseudo-terminal linked as port 1, a receiver started on its master, and an init
// of that port that must not raise; a fatal failure in SetUp skips the test body.
class Transmit : public ExtensionTest {
protected:
  int master = -1;
  void SetUp() override
  {
    ExtensionTest::SetUp();
    master = addPty(1);
    startReceiving(master);
    ASSERT_FALSE(init(1, 0, 1).raised);
  }
};

// Bytes 1 to 6 are expected in that order because the matrix stores them column by column.
TEST_F(Transmit, PutcSendsAllBytesColumnByColumnInOneWriteAndAssignsNothing)
{
  /* 2-by-3: column-major data 1 2 | 3 4 | 5 6. */
  CallResult r = call(1, Args{makeUint8(2, 3, {1, 2, 3, 4, 5, 6})});
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.outputs[0], nullptr);
  // The counts run from setup, so exactly one write and one flush serve the six bytes.
  EXPECT_EQ(callCount("WriteFile"), 1);
  EXPECT_EQ(callCount("FlushFileBuffers"), 1);
  EXPECT_EQ(received(6, 2000), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  // Writing i*13 into a byte wraps modulo 256, so i=20 gives 4; the 16383 bytes are sent with no
  // output requested.
  std::vector<uint8_t> big(16383);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 13);
  CallResult large = call(0, Args{makeUint8(1, big.size(), big)});
  EXPECT_EQ(large.output, "");
  EXPECT_EQ(received(big.size(), 5000), big);
}

TEST_F(Transmit, PutcRefusesEveryClassButUint8AndSendsNothing)
{
  // Each of the four classes, the empty ones included, gets the message and does not raise.
  for (mxArray *a : {makeDouble(1, 3, {1, 2, 3}), makeChar("abc"), makeEmpty(LOGICAL, 1, 2),
                     makeEmpty(SINGLE, 2, 1)}) {
    CallResult r = call(0, Args{a});
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, "This program supports only uint8 array data\n");
  }
  // The 200 ms wait shows that no byte reached the device.
  EXPECT_EQ(callCount("WriteFile"), 0);
  EXPECT_TRUE(received(1, 200).empty());
}

TEST_F(Transmit, WriteAndFlushFailuresAreReportedAndTheFlushStillRuns)
{
  struct Case {
    int op;
    DWORD error;
    const char *line;
  };
  const Case cases[] = {
      {UBX_OP_WriteFile, ERROR_GEN_FAILURE, "[uartbox]400 lasterror=31\n"},
      {UBX_OP_GetOverlappedResult, ERROR_OPERATION_ABORTED, "[uartbox]400 lasterror=995\n"},
      {UBX_OP_FlushFileBuffers, ERROR_TIMEOUT, "[uartbox]400 lasterror=1460\n"},
  };
  // The flush count is read before the loop, so each failing case, the write failures included,
  // must add exactly one flush.
  int flushes = callCount("FlushFileBuffers");
  for (const Case &c : cases) {
    // Arms a failure with the given error for the named operation before the call.
    fault(c.op, 1, c.error);
    CallResult r = call(0, Args{makeUint8(1, 3, {1, 2, 3})});
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, c.line);
    EXPECT_EQ(callCount("FlushFileBuffers"), ++flushes);
  }
}

TEST_F(Transmit, AWriteTheDriverFinishesAtOnceIsReportedWithItsByteCount)
{
  // The test stops here if the hook is not present in the loaded extension.
  auto atOnce = TEST_CONTROL(ubxWriteAtOnce);
  ASSERT_NE(atOnce, nullptr);
  atOnce(1);
  int waits = callCount("GetOverlappedResult");
  CallResult r = call(0, Args{makeUint8(1, 5, {10, 20, 30, 40, 50})});
  EXPECT_FALSE(r.raised);
  // A write that completes at once is reported, and its lasterror field carries the byte count, 5
  // here.
  EXPECT_EQ(r.output, "[uartbox]401 lasterror=5\n");
  // waits was read before the call, so an unchanged count means no wait took place.
  EXPECT_EQ(callCount("GetOverlappedResult"), waits) << "a finished write is not waited for";
  EXPECT_EQ(callCount("FlushFileBuffers"), 1);
  EXPECT_EQ(received(5, 2000), (std::vector<uint8_t>{10, 20, 30, 40, 50}));

  // Back on the pending path, the call reports nothing and waits once.
  atOnce(0);
  CallResult pending = call(0, Args{makeUint8(1, 2, {1, 2})});
  EXPECT_EQ(pending.output, "");
  EXPECT_EQ(callCount("GetOverlappedResult"), waits + 1);
  EXPECT_EQ(received(2, 2000), (std::vector<uint8_t>{1, 2}));
}

TEST_F(Transmit, GetflagMapsEachModemBitToItsOutput)
{
  auto emulate = TEST_CONTROL(ubxModemEmulate);
  ASSERT_NE(emulate, nullptr);
  struct Case {
    DWORD status;
    std::vector<double> flags; /* CTS DSR RING CD */
  };
  // Bits beside the four modem flags, as in 0x0F, set no output, while 0xFF sets all four.
  const Case cases[] = {
      {MS_CTS_ON | MS_RLSD_ON, {1, 0, 0, 1}},
      {MS_DSR_ON, {0, 1, 0, 0}},
      {MS_RING_ON | 0x0F, {0, 0, 1, 0}},
      {0xFF, {1, 1, 1, 1}},
      {0, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    emulate(1, c.status);
    // Asking for four outputs with no arguments selects Getflag.
    CallResult r = call(4, Args{});
    ASSERT_FALSE(r.raised);
    ASSERT_EQ(r.outputs.size(), 4u);
    std::vector<double> got;
    for (mxArray *out : r.outputs) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(mxGetM(out) * mxGetN(out), 1u);
      got.push_back(doubles(out)[0]);
    }
    EXPECT_EQ(got, c.flags) << c.status;
  }
}

TEST_F(Transmit, FourOutputsAreGetflagWhateverTheArgumentsAndAFailedQueryReadsAllOff)
{
  /* A pseudo-terminal has no modem lines: the query fails. */
  deviceWrite(master, {5});
  for (mxArray *a : {makeUint8(1, 2, {9, 9}), makeEmpty(DOUBLE)}) {
    CallResult r = call(4, Args{a});
    EXPECT_EQ(r.output, "");
    for (mxArray *out : r.outputs) EXPECT_EQ(doubles(out), std::vector<double>{0});
  }
  EXPECT_EQ(callCount("WriteFile"), 0) << "Getflag sent data";
  EXPECT_EQ(getcUntil(1, 2000), std::vector<double>{5}) << "Getflag drained the ring";
}

/*
** A device that takes bytes at 115200 baud while a pty cannot say how many
** wait: Putc waits for the line to drain instead of calling it held, and
** clearing right after loses nothing that Putc accepted.
*/
TEST_F(Transmit, ALongWriteToADrainingLineIsSentWholeAndSurvivesClear)
{
  // The extension is unloaded, with the usage banner expected as its output, and loaded again so
  // that the port can be set up at 115200 baud.
  ASSERT_EQ(unloadOutput(), usageBanner());
  ASSERT_TRUE(testhost::load(UARTBOX_TESTEXT));
  // At ten bits per byte, 115200 baud is 11520 bytes a second, so the 30000 bytes take about 2.6
  // s, well within the 15000 ms wait.
  startReceiving(master, 11520);
  ASSERT_FALSE(init(1, 0, 20, 115200).raised);
  std::vector<uint8_t> bytes(30000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i % 251);
  CallResult r = call(0, Args{makeUint8(1, bytes.size(), bytes)});
  EXPECT_EQ(r.output, "");
  // The unload runs right after Putc returns, yet all 30000 bytes must still arrive.
  EXPECT_EQ(unloadOutput(), usageBanner());
  EXPECT_EQ(received(bytes.size(), 15000), bytes);
}
