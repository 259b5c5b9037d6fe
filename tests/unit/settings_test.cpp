/* Init's line settings: the echo, the validation exits and the record. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "ext_fixture.h"

/* tty_speed.cpp: the output speed of the tty at path, -1 if it cannot be read. */
#include "tty_speed.h"

using namespace testhost;

namespace {

// Used both as a baud rate and as a stop-bit count: in ROWS a NaN baud echoes and records 0 and is
// refused at 338, while a NaN stop-bit count echoes 1(1bit) and is accepted.
const double NaN = std::nan("");

// One six-argument Init call and what it must produce; the dcb fields are compared only when site
// is 0, so refused rows leave them zero or unchecked.
struct Row {
  const char *port;
  double baud, byteSize, parity, stopBits, flow;
  // For rows refused at 120 or 125 the echo stops after the field where validation gave up, so it
  // ends in a comma and no closing bracket.
  std::string echo; /* what follows "[Port=...," */
  // Otherwise the number printed as "Error in uartbox[N]"; rows at 338 also expect a SetCommState
  // failure line before it.
  int site;         /* 0: accepted */
  DWORD dcbBaud;
  int dcbByteSize, dcbParity, dcbStopBits;
};

// Numbers are reduced before use, as the rows show: 19200.7 gives 19200, byte size 263 gives 7
// (263 - 256), parity 256 gives 0, and 1.49 stop bits give 1. A baud of -9600 echoes as -9600 but
// records 0xFFFFDA80 (2^32 - 9600), and 2^32 + 500000 keeps only its low 32 bits, 500000. Stop
// bits of 0, -2 and NaN give 1 bit, 1.99 gives 1.5, and 7 gives 2.
const Row ROWS[] = {
    {"COM1", 9600, 8, 0, 1, 0,
     "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 9600, 8,
     NOPARITY, ONESTOPBIT},
    {"COM1", 19200.7, 263, 256, 1.49, 0,
     "BaudRate=19200,ByteSize=7,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 19200,
     7, NOPARITY, ONESTOPBIT},
    /* Settings the port refuses fail Init after the whole echo. */
    {"COM1", -9600, 8.9, 1, 1, 257,
     "BaudRate=-9600,ByteSize=8,Parity=1(odd),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 338,
     0xFFFFDA80u, 8, ODDPARITY, ONESTOPBIT},
    {"COM1", 19200, 8, 0, 1.5, 0,
     "BaudRate=19200,ByteSize=8,Parity=0(none),StopBits=1.5(1.5bit),None=0,Sleep=100(mS)]\n", 338,
     19200, 8, NOPARITY, ONE5STOPBITS},
    {"COM1", NaN, 7, 2, 1.99, -1,
     "BaudRate=0,ByteSize=7,Parity=2(even),StopBits=1.5(1.5bit),None=0,Sleep=100(mS)]\n", 338, 0, 7,
     EVENPARITY, ONE5STOPBITS},
    {"COM1", 1e300, 8, 3, 2, 0,
     "BaudRate=0,ByteSize=8,Parity=3(mark),StopBits=2(2bit),None=0,Sleep=100(mS)]\n", 338, 0, 8,
     MARKPARITY, TWOSTOPBITS},
    {"COM1", 0, 8, 0, 1, 0,
     "BaudRate=0,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 338, 0, 8,
     NOPARITY, ONESTOPBIT},
    /* Any rate the driver makes is taken as it is. */
    {"COM1", 12345, 8, 3, 2, 0,
     "BaudRate=12345,ByteSize=8,Parity=3(mark),StopBits=2(2bit),None=0,Sleep=100(mS)]\n", 0, 12345,
     8, MARKPARITY, TWOSTOPBITS},
    {"COM1", 3000000, 7, 2, 1, -1,
     "BaudRate=3000000,ByteSize=7,Parity=2(even),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0,
     3000000, 7, EVENPARITY, ONESTOPBIT},
    {"COM1", 4294967296.0 + 500000, 8, 4, 7, 0,
     "BaudRate=500000,ByteSize=8,Parity=4(space),StopBits=2(2bit),None=0,Sleep=100(mS)]\n", 0,
     500000, 8, SPACEPARITY, TWOSTOPBITS},
    {"COM1", 9600, 8, 0, 0, 0,
     "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 9600, 8,
     NOPARITY, ONESTOPBIT},
    {"COM1", 9600, 8, 0, -2, 0,
     "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 9600, 8,
     NOPARITY, ONESTOPBIT},
    {"COM1", 9600, 8, 0, NaN, 0,
     "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 9600, 8,
     NOPARITY, ONESTOPBIT},
    {"COM12", 9600, 8, 0, 1, 0,
     "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]\n", 0, 9600, 8,
     NOPARITY, ONESTOPBIT},
    {"COM1", 9600, 9, 0, 1, 0, "BaudRate=9600,ByteSize=9,", 120, 0, 0, 0, 0},
    {"COM1", 9600, -1, 0, 1, 0, "BaudRate=9600,ByteSize=255,", 120, 0, 0, 0, 0},
    {"COM1", 9600, 6, 0, 1, 0, "BaudRate=9600,ByteSize=6,", 120, 0, 0, 0, 0},
    {"COM1", 9600, 8, 5, 1, 0, "BaudRate=9600,ByteSize=8,", 125, 0, 0, 0, 0},
    {"COM1", 9600, 8, -1, 1, 0, "BaudRate=9600,ByteSize=8,", 125, 0, 0, 0, 0},
};

// The echo names the device as the extension opens it: "COM1" (4 characters) stays as is, while
// "COM12" (5) becomes "\\.\COM12".
std::string devicePath(const char *port)
{
  std::string p(port);
  return p.size() == 5 ? "\\\\.\\" + p : p;
}

} // namespace

// Each test here reloads the module per case, so every call is judged as an Init on a port that is
// not open.
class Settings : public ExtensionTest {
protected:
  // False when the loaded module has no such test control or it reports no record; otherwise out
  // holds the last DCB the extension recorded.
  bool lastDcb(DCB *out)
  {
    auto get = TEST_CONTROL(ubxLastCommState);
    return get && get(out);
  }
};

TEST_F(Settings, EchoValidationAndSettingsRecordFollowTheArguments)
{
  // COM12 needs its own pty for its row to succeed; only COM1's slave is watched for speed
  // changes, since every refused row names COM1.
  int master = addPty(1);
  addPty(12);
  const std::string slave = slavePath(master);
  for (const Row &row : ROWS) {
    SCOPED_TRACE(row.echo);
    // On an open port six arguments are no longer an Init, so each row needs a fresh module.
    reload();
    /* The speed on the line, to see that a refusal changes nothing. */
    const long speedBefore = ttyOutputSpeed(slave.c_str());
    Args args{makeChar(row.port),     makeScalar(row.baud),     makeScalar(row.byteSize),
              makeScalar(row.parity), makeScalar(row.stopBits), makeScalar(row.flow)};
    CallResult r = call(0, args);
    std::string expected = "[Port=" + devicePath(row.port) + "," + row.echo;
    // Only 338 rows reach SetCommState; the driver's refusal (error 87) is printed before the
    // error site.
    if (row.site == 338) {
      expected += "SetCommState Failed GetLastError = 87 uartbox line 198 " __DATE__ "\n";
    }
    if (row.site) {
      expected += "Error in uartbox[" + std::to_string(row.site) + "]\n" + usageBanner();
      EXPECT_TRUE(r.raised);
      EXPECT_EQ(r.output, expected);
      // Validation exits at 120 and 125 come before any SetCommState call.
      EXPECT_EQ(callCount("SetCommState"), row.site == 338 ? 1 : 0);
      EXPECT_EQ(live().ports, 0) << "a refused Init holds the port";
      // -1 means the speed could not be read, and then the comparison is skipped.
      long speed = ttyOutputSpeed(slave.c_str());
      if (speed >= 0) {
        EXPECT_EQ(speed, speedBefore);
      }
      continue;
    }
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, expected);
    DCB dcb;
    ASSERT_TRUE(lastDcb(&dcb));
    EXPECT_EQ(dcb.BaudRate, row.dcbBaud);
    EXPECT_EQ(dcb.ByteSize, row.dcbByteSize);
    EXPECT_EQ(dcb.Parity, row.dcbParity);
    EXPECT_EQ(dcb.StopBits, row.dcbStopBits);
    // These fields are expected the same in every accepted row, whatever the arguments.
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_EQ(dcb.EvtChar, 0x0D);
  }
}

TEST_F(Settings, EachLineArgumentMustBeDoubleBeforeAnyIsRead)
{
  addPty(1);
  // Arguments 1 to 5 in turn are replaced with a char "9" on odd positions and a uint8 8 on even
  // ones.
  for (int bad = 1; bad <= 5; bad++) {
    Args args{makeChar("COM1"), makeScalar(9600), makeScalar(8),
              makeScalar(0),    makeScalar(1),    makeScalar(0)};
    // args owns its arrays, so the one being replaced is destroyed first.
    destroy(args.arrays[bad]);
    args.arrays[bad] = bad % 2 ? makeChar("9") : makeUint8(1, 1, {8});
    CallResult r = call(0, args);
    EXPECT_TRUE(r.raised);
    // Nothing is echoed after the port, so the type of each argument is checked before any value
    // is read or printed.
    EXPECT_EQ(r.output, "[Port=COM1,Error in uartbox[111]\n" + usageBanner()) << bad;
  }
}

TEST_F(Settings, EachFlowModeSetsEveryFlowFlagWhateverThePortHad)
{
  int master = addPty(1);
  /* The port comes with software flow control already on. */
  {
    // Opened from the slave side so the flags the port starts with are set as the extension's own
    // device sees them.
    int slave = open(slavePath(master).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    (void)close(slave);
  }
  struct Mode {
    double flow;
    const char *echo;
    unsigned xonXoff, ctsFlow, dtrControl, rtsControl;
    double baud;
  };
  /* Each row starts from what the row before left on the line. */
  const Mode modes[] = {
      {0, "None=0,", 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1200},
      {1.9, "Xon/Xoff=1,", 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 2400},
      {3, "DISABLE,", 0, 0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 4800},
      {1, "Xon/Xoff=1,", 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 9600},
      {-1, "None=0,", 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 9600},
      {1, "Xon/Xoff=1,", 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 9600},
      {2, "Hardware=2,", 0, 1, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, 19200},
      {0, "None=0,", 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 38400},
      {2, "Hardware=2,", 0, 1, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, 19200},
      {7, "None=0,", 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 57600},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(std::string(m.echo) + " at " + std::to_string((int)m.baud));
    reload();
    CallResult r = init(1, m.flow, std::nullopt, m.baud);
    ASSERT_FALSE(r.raised) << r.output;
    EXPECT_NE(r.output.find(std::string("StopBits=1(1bit),") + m.echo + "Sleep=100(mS)]\n"),
              std::string::npos)
        << r.output;
    DCB dcb;
    ASSERT_TRUE(lastDcb(&dcb));
    EXPECT_EQ(dcb.fOutX, m.xonXoff);
    EXPECT_EQ(dcb.fInX, m.xonXoff);
    EXPECT_EQ(dcb.fOutxCtsFlow, m.ctsFlow);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fDtrControl, m.dtrControl);
    EXPECT_EQ(dcb.fRtsControl, m.rtsControl);
    // The limits and characters are only meaningful, and only checked, when software flow control
    // is on.
    if (m.xonXoff) {
      EXPECT_EQ(dcb.XonLim, 2048);
      EXPECT_EQ(dcb.XoffLim, 2048);
      EXPECT_EQ(dcb.XonChar, 0x11);
      EXPECT_EQ(dcb.XoffChar, 0x13);
    }
    /* What the line really does, read from the device's side. */
    struct termios t;
    // The master's termios shows what the line does, independent of the DCB the extension
    // recorded.
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ((t.c_iflag & IXON) != 0, m.xonXoff == 1);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, m.xonXoff == 1);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, m.ctsFlow == 1);
    long speed = ttyOutputSpeed(slavePath(master).c_str());
    if (speed >= 0) {
      EXPECT_EQ(speed, (long)m.baud);
    }
  }
}

/*
** Mode 0 on a line that earlier sessions, or the kernel's defaults, left
** with flow control on: 0x11 and 0x13 pass both ways as data, and an XOFF
** from the device holds nothing.
*/
TEST_F(Settings, ModeZeroPassesFlowControlBytesWhateverCameBefore)
{
  struct Before {
    const char *what;
    bool raw;
    // -99 is a sentinel for "no earlier session", not a flow mode.
    double flow; /* an earlier session's mode, -99: none */
  };
  const Before befores[] = {
      {"a fresh tty", false, -99},
      {"after Xon/Xoff", true, 1},
      {"after hardware", true, 2},
  };
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[(size_t)i] = (uint8_t)i;
  int com = 1;
  for (const Before &b : befores) {
    SCOPED_TRACE(b.what);
    reload();
    int master = addPty(com, b.raw);
    // An earlier session in that mode is opened and then cleared, so mode 0 starts from whatever
    // that session left.
    if (b.flow != -99) {
      ASSERT_FALSE(init(com, b.flow).raised);
      reload();
    }
    ASSERT_FALSE(init(com, 0, 10, 115200).raised);
    startReceiving(master);
    // A lone XOFF first: if mode 0 honoured it, it would be swallowed and could hold the
    // extension's output.
    deviceWrite(master, {0x13});
    deviceWrite(master, all);
    // 257 bytes: the XOFF plus all 256 byte values, 0x11 and 0x13 among them, in order.
    std::vector<double> got = getcUntil(257, 3000);
    std::vector<double> want = {0x13};
    want.insert(want.end(), all.begin(), all.end());
    EXPECT_EQ(got, want);

    // Putc must pass every value too, so XON and XOFF leave the port as data.
    CallResult put = call(0, Args{makeUint8(1, 256, all)});
    EXPECT_EQ(put.output, "");
    EXPECT_EQ(received(256, 3000), all);
    // Each case gets a new port number and so a pty untouched by the case before.
    com++;
  }
}

TEST_F(Settings, SleepOfAFailedInitIsKeptForTheNextInit)
{
  addPty(1);
  // COM123 is refused at 331 before any echo, yet its Sleep of 50.9 is kept, truncated to 50.
  Args failing{makeChar("COM123"), makeScalar(9600), makeScalar(8),   makeScalar(0),
               makeScalar(1),      makeScalar(0),    makeScalar(50.9)};
  CallResult first = call(0, failing);
  EXPECT_TRUE(first.raised);
  EXPECT_EQ(first.output, "Error in uartbox[331]\n" + usageBanner());

  // init(1) gives no Sleep here, so the echo shows the 50 kept from the failed call rather than
  // 100.
  CallResult second = init(1);
  EXPECT_FALSE(second.raised);
  EXPECT_EQ(second.output, "[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),"
                           "None=0,Sleep=50(mS)]\n");
}

TEST_F(Settings, ScalarArgumentsCountByTheirFirstElementAndSleepByItsTruncation)
{
  addPty(1);
  // Baud 1x2 counts as 19200 and byte size 2x1 as 8, from their first elements; a Sleep of -0.9
  // truncates toward zero to 0, not to -1.
  Args args{makeChar("COM1"),
            makeDouble(1, 2, {19200, 5}),
            makeDouble(2, 1, {8, 0}),
            makeScalar(0),
            makeScalar(1),
            makeScalar(0),
            makeScalar(-0.9)};
  CallResult r = call(0, args);
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(r.output, "[Port=COM1,BaudRate=19200,ByteSize=8,Parity=0(none),StopBits=1(1bit),"
                      "None=0,Sleep=0(mS)]\n");
}

/* An Init refused after its probe puts the device back as it found it: a
** freshly plugged adapter keeps the kernel's cooked defaults. */
TEST_F(Settings, ARefusedInitLeavesTheDeviceAsItFoundIt)
{
  int master = addPty(1, false);
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON) << "the pty should start cooked";
  // Waits up to three seconds because the probe may keep the device for up to half a second after
  // a refusal, then compares every termios field and the speed.
  auto same = [&](const char *what) {
    termios now{};
    /* An Init refused after its probe lets go of the device the probe
    ** kept within half a second. */
    (void)waitFor(
        [&] {
          return tcgetattr(master, &now) == 0 && now.c_lflag == before.c_lflag &&
                 now.c_iflag == before.c_iflag;
        },
        3000);
    ASSERT_EQ(tcgetattr(master, &now), 0);
    EXPECT_EQ(now.c_iflag, before.c_iflag) << what;
    EXPECT_EQ(now.c_oflag, before.c_oflag) << what;
    EXPECT_EQ(now.c_cflag, before.c_cflag) << what;
    EXPECT_EQ(now.c_lflag, before.c_lflag) << what;
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&before)) << what;
    EXPECT_EQ(0, memcmp(now.c_cc, before.c_cc, sizeof now.c_cc)) << what;
  };
  struct Refusal {
    const char *what;
    double baud, byteSize, stopBits;
    int site;
  } refusals[] = {
      {"byte size 9", 9600, 9, 1, 120},
      {"rate 0", 0, 8, 1, 338},
      {"1.5 stop bits with 8 data bits", 19200, 8, 1.5, 338},
  };
  for (const Refusal &c : refusals) {
    Args args{makeChar("COM1"),  makeScalar(c.baud), makeScalar(c.byteSize),
              makeScalar(0),     makeScalar(c.stopBits), makeScalar(0)};
    CallResult r = call(0, args);
    EXPECT_TRUE(r.raised) << c.what;
    EXPECT_NE(r.output.find("Error in uartbox[" + std::to_string(c.site) + "]"), std::string::npos)
        << c.what << ": " << r.output;
    same(c.what);
  }
  /* A queue size the driver refuses, after the open's own changes. */
  fault(UBX_OP_SetupComm, 1, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(init(1).raised);
  same("SetupComm refused");
  clearFaults();

  /* An Init that succeeds does change it, in every mode, and clear puts
  ** back what Init found. Its probe and its open are one open. */
  for (int flow = 0; flow <= 7; flow++) {
    // Fetched inside the loop because each reload replaces the module and its counters.
    auto opens = TEST_CONTROL(ubxDeviceOpens); /* of the module loaded now */
    ASSERT_NE(opens, nullptr);
    const int opensBefore = opens();
    ASSERT_FALSE(init(1, flow, std::nullopt, 115200).raised) << flow;
    // Exactly one device open per successful Init: the probe's open is the one kept.
    EXPECT_EQ(opens(), opensBefore + 1) << flow;
    termios open{};
    ASSERT_EQ(tcgetattr(master, &open), 0);
    EXPECT_FALSE(open.c_lflag & ICANON);
    /* Read through a second open, which the port refuses but to root. */
    const long speed = ttyOutputSpeed(slavePath(master).c_str());
    if (speed >= 0) {
      EXPECT_EQ(speed, 115200);
    }
    // Clearing the module must restore the cooked state the pty had before any Init.
    reload();
    same(("cleared, flow control " + std::to_string(flow)).c_str());
  }
}
