/* Port names, exclusive open and the DCB translators. */
#include "common.h"

#include <fcntl.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "devices.h"

namespace {

TEST(PortNames, MapToEntriesOfThePortsDirectory)
{
  uartbox_test::PtyPort com1(1);
  ASSERT_TRUE(com1.ok());
  uartbox_test::PtyPort com12(12, com1.dir());
  ASSERT_TRUE(com12.ok());
  const std::string dir = com1.dir();
  ASSERT_EQ(0, symlink("/nonexistent/tty", (dir + "/COM3").c_str()));
  int f = open((dir + "/COM4").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(f, 0);
  (void)close(f);
  com1.exportDir();

  struct Case {
    const char *name;
    DWORD error; /* 0: opens */
  } cases[] = {
      {"COM1", 0},
      {"\\\\.\\COM1", 0},
      {"com1", 0},
      {"COM12", 0},
      {"\\\\.\\COM12", 0},
      {"COM2", ERROR_FILE_NOT_FOUND}, /* no entry */
      {"COM3", ERROR_FILE_NOT_FOUND}, /* dangling link */
      {"COM4", UBX_ERROR_NOT_SERIAL}, /* a plain file */
      {"COM0", ERROR_FILE_NOT_FOUND},
      {"COM01", ERROR_FILE_NOT_FOUND},
      {"COM100", ERROR_FILE_NOT_FOUND},
      {"COM", ERROR_FILE_NOT_FOUND},
      {"COM1 ", ERROR_FILE_NOT_FOUND},
      {"COM1x", ERROR_FILE_NOT_FOUND},
      {"\\\\?\\COM1", ERROR_FILE_NOT_FOUND},
      {"LPT1", ERROR_FILE_NOT_FOUND},
      {"", ERROR_FILE_NOT_FOUND},
  };
  /* Linux names: a device path as it is, links followed, at any length the
  ** system takes. */
  const std::string longName = "/tmp/" + std::string(300, 'x');
  const std::string tooLong = "/" + std::string(4096, 'x');
  const std::string paths[][2] = {
      {com1.slavePath(), "0"},
      {dir + "/COM12", "0"},
      {dir + "/COM3", "2"},     /* dangling link */
      {dir + "/COM4", "1"},     /* plain file */
      {dir + "/COM4/x", "2"},   /* a file on the way */
      {dir, "1"},               /* folder */
      {"/dev/null", "1"},       /* a device, not a terminal */
      {"/dev/ptmx", "1"},       /* terminals that are no serial line */
      {"/dev/tty", "1"},
      {"/nonexistent/ttyUSB0", "2"},
      {longName, "206"},
      {tooLong, "206"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto &p : paths) all.push_back({p[0].c_str(), DWORD(std::stoul(p[1]))});
  for (const Case &c : all) {
    SCOPED_TRACE(std::string(c.name).substr(0, 80));
    SetLastError(0);
    HANDLE h = openPort(c.name);
    if (c.error == 0) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  (void)unlink((dir + "/COM3").c_str());
  (void)unlink((dir + "/COM4").c_str());

  /* Set to a folder that is not there, or to nothing: no port at all,
  ** never one of the machine's own. */
  for (const char *missing : {"/nonexistent/ports", "", "/dev/null"}) {
    SCOPED_TRACE(missing);
    ASSERT_EQ(setenv("UARTBOX_PORTS", missing, 1), 0);
    SetLastError(0);
    EXPECT_EQ(openPort("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }

  /* Without the variable, names go to /dev/ttyS<n-1>, never to our pty. */
  (void)unsetenv("UARTBOX_PORTS");
  EXPECT_EQ(openPort("COM99"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PortNames, RefusesArgumentsBeyondTheSubset)
{
  uartbox_test::PtyPort dev;
  ASSERT_TRUE(dev.ok());
  dev.exportDir();
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  EXPECT_EQ(CreateFileA("COM1", rw, 1, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileA("COM1", rw, 0, nullptr, 2, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileA(nullptr, rw, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  (void)unsetenv("UARTBOX_PORTS");
}

using ExclusiveOpen = PortTest;

TEST_F(ExclusiveOpen, SecondOpenIsDeniedHereAndInAnotherProcess)
{
  const int fds = uartbox_test::openFdCount();
  EXPECT_EQ(openPort("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(openPort("\\\\.\\COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(uartbox_test::openFdCount(), fds) << "a refused open kept its fd";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE c = openPort("COM1");
    _exit(c == INVALID_HANDLE_VALUE ? int(GetLastError() & 0x7f) : 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), int(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(CloseHandle(h));
  h = openPort("COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "reopen after close: " << GetLastError();
}

/* Out of descriptors is neither a busy port nor a missing one. The child
** may make only `spare` more descriptors; its exit code is the open's
** last error, 0 when it opened. */
TEST(ExclusiveOpenFirst, NoDescriptorLeftIsItsOwnError)
{
  uartbox_test::PtyPort dev;
  ASSERT_TRUE(dev.ok());
  dev.exportDir();
  struct Case {
    int spare;
    DWORD error;
  } cases[] = {
      {0, ERROR_TOO_MANY_OPEN_FILES},
      {1, ERROR_TOO_MANY_OPEN_FILES}, /* the wake-up, not the device */
      {32, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spare);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      /* The port opened once first: the sanitizers' type check of the
      ** layer's objects needs descriptors of its own the first time. */
      (void)CloseHandle(openPort("COM1"));
      /* New descriptors take the lowest free number: this one and up. */
      const int next = dup(0);
      (void)close(next);
      const rlimit lim{rlim_t(next + c.spare), rlim_t(next + c.spare)};
      if (next < 0 || setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(100);
      HANDLE p = openPort("COM1");
      _exit(p == INVALID_HANDLE_VALUE ? int(GetLastError() & 0x7f) : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(c.error));
  }
  (void)unsetenv("UARTBOX_PORTS");
}

/* A child process that opens path (keeping the device's master only when
** asked) and holds it until released. */
struct Holder {
  pid_t pid = -1;
  int release[2] = {-1, -1};
  Holder(const std::string &path, int master, bool keepMaster)
  {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (!keepMaster) (void)close(master);
      int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      char c = fd >= 0 ? 'y' : 'n';
      (void)write(ready[1], &c, 1);
      (void)read(release[0], &c, 1);
      _exit(0);
    }
    char c = 'n';
    (void)read(ready[0], &c, 1);
    (void)close(ready[0]);
    (void)close(ready[1]);
    if (c != 'y') ADD_FAILURE() << "the other process could not open " << path;
  }
  ~Holder()
  {
    if (pid > 0) {
      (void)write(release[1], "x", 1);
      (void)waitpid(pid, nullptr, 0);
    }
    (void)close(release[0]);
    (void)close(release[1]);
  }
};

/* Windows refuses a port that anyone holds, whoever came first; the kernel
** lets a tty be opened twice, so the layer looks for earlier openers. */
TEST(ExclusiveOpenFirst, APortAnotherProcessHoldsIsRefusedItsDeviceIsNot)
{
  uartbox_test::PtyPort dev;
  ASSERT_TRUE(dev.ok());
  dev.exportDir();
  {
    Holder other(dev.slavePath(), dev.master(), false);
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(dev.master(), &before), 0);
    SetLastError(0);
    EXPECT_EQ(openPort("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    /* The holder's settings are its own. */
    ASSERT_EQ(tcgetattr(dev.master(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
  HANDLE h = openPort("COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE)
      << "free again once the other process is gone: " << GetLastError();
  ASSERT_TRUE(CloseHandle(h));
  {
    /* A device program holds both ends of its pseudo-terminal. */
    Holder device(dev.slavePath(), dev.master(), true);
    h = openPort("COM1");
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
  (void)unsetenv("UARTBOX_PORTS");
}

/* The fields a DCB carries, for comparison and messages. */
std::string fields(const DCB &d)
{
  std::ostringstream o;
  o << d.BaudRate << " " << int(d.ByteSize) << "/" << int(d.Parity) << "/" << int(d.StopBits)
    << " par" << d.fParity << " cts" << d.fOutxCtsFlow << " dsr" << d.fOutxDsrFlow << " dtr"
    << d.fDtrControl << " rts" << d.fRtsControl << " outx" << d.fOutX << " inx" << d.fInX << " xon"
    << int(d.XonChar) << " xoff" << int(d.XoffChar) << " lim" << d.XonLim << "/" << d.XoffLim
    << " err" << int(d.ErrorChar) << " eof" << int(d.EofChar) << " evt" << int(d.EvtChar)
    << " abort" << d.fAbortOnError << " txc" << d.fTXContinueOnXoff << " bin" << d.fBinary << " len"
    << d.DCBlength << " dsrs" << d.fDsrSensitivity << " null" << d.fNull << " errc" << d.fErrorChar;
  return o.str();
}

using CommState = PortTest;

TEST_F(CommState, DefaultsAtOpenAreAcceptedUnchanged)
{
  DCB d{};
  ASSERT_TRUE(GetCommState(h, &d));
  EXPECT_EQ(d.DCBlength, sizeof(DCB));
  EXPECT_EQ(d.fBinary, 1u);
  EXPECT_EQ(d.fDtrControl, unsigned(DTR_CONTROL_ENABLE));
  EXPECT_EQ(d.fRtsControl, unsigned(RTS_CONTROL_ENABLE));
  EXPECT_EQ(d.XonLim, 2048);
  EXPECT_EQ(d.XoffLim, 512);
  EXPECT_NE(d.BaudRate, 0u);
  EXPECT_TRUE(SetCommState(h, &d)) << GetLastError();
}

TEST_F(CommState, SettingsRoundTripThroughTheDriver)
{
  struct Case {
    DWORD baud;
    BYTE size, parity, stop;
    bool hw, sw, parityCheck;
    char xon, xoff;
    int dtr, rts;
  } cases[] = {
      {9600, 8, NOPARITY, ONESTOPBIT, false, false, false, 0x11, 0x13, 1, 1},
      {500000, 8, NOPARITY, ONESTOPBIT, false, false, false, 0x11, 0x13, 1, 1},
      {250000, 7, EVENPARITY, ONESTOPBIT, false, false, true, 0x11, 0x13, 1, 1},
      {115200, 7, ODDPARITY, TWOSTOPBITS, false, false, false, 0x11, 0x13, 0, 1},
      {19200, 8, MARKPARITY, ONESTOPBIT, false, false, false, 0x11, 0x13, 1, 0},
      {1200, 6, SPACEPARITY, TWOSTOPBITS, false, false, false, 0x11, 0x13, 0, 0},
      {300, 5, NOPARITY, ONE5STOPBITS, false, false, false, 0x11, 0x13, 1, 1},
      {110, 5, MARKPARITY, ONESTOPBIT, false, false, false, 0x11, 0x13, 1, 1},
      {57600, 8, NOPARITY, ONESTOPBIT, true, false, false, 0x11, 0x13, 1, RTS_CONTROL_HANDSHAKE},
      {38400, 8, NOPARITY, ONESTOPBIT, false, true, false, 'A', 'B', 1, 1},
      {1000000, 8, EVENPARITY, TWOSTOPBITS, false, true, true, 0x11, 0x13, 0, 0},
  };
  for (const Case &c : cases) {
    DCB want{};
    ASSERT_TRUE(GetCommState(h, &want));
    want.BaudRate = c.baud;
    want.ByteSize = c.size;
    want.Parity = c.parity;
    want.StopBits = c.stop;
    want.fParity = c.parityCheck;
    want.fOutxCtsFlow = c.hw;
    want.fRtsControl = unsigned(c.rts);
    want.fDtrControl = unsigned(c.dtr);
    want.fOutX = want.fInX = c.sw;
    want.XonChar = c.xon;
    want.XoffChar = c.xoff;
    want.XonLim = 100;
    want.XoffLim = 200;
    want.EvtChar = '\n';
    want.EofChar = 0x1a;
    want.ErrorChar = '?';
    want.fAbortOnError = c.baud % 2;
    want.fTXContinueOnXoff = 1;
    SCOPED_TRACE(fields(want));
    ASSERT_TRUE(SetCommState(h, &want)) << GetLastError();
    DCB got{};
    ASSERT_TRUE(GetCommState(h, &got));
    EXPECT_EQ(fields(got), fields(want));
    EXPECT_TRUE(SetCommState(h, &got)) << "read-back refused: " << GetLastError();
    /* No mode lets carrier detect hang the line up, hardware flow included. */
    termios t{};
    ASSERT_EQ(tcgetattr(dev.master(), &t), 0);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
  }
}

TEST_F(CommState, RefusalsChangeNothing)
{
  DCB base{};
  ASSERT_TRUE(GetCommState(h, &base));
  base.BaudRate = 19200;
  base.ByteSize = 7;
  base.Parity = EVENPARITY;
  base.fDtrControl = DTR_CONTROL_DISABLE;
  base.XonLim = 77;
  ASSERT_TRUE(SetCommState(h, &base));
  ASSERT_TRUE(GetCommState(h, &base));

  struct Case {
    const char *what;
    void (*change)(DCB &);
  } cases[] = {
      {"byte size 9", [](DCB &d) { d.ByteSize = 9; }},
      {"byte size 4", [](DCB &d) { d.ByteSize = 4; }},
      {"parity 5", [](DCB &d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB &d) { d.StopBits = 3; }},
      {"1.5 stop with 8 bits",
       [](DCB &d) {
         d.ByteSize = 8;
         d.StopBits = ONE5STOPBITS;
       }},
      {"2 stop with 5 bits",
       [](DCB &d) {
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
       }},
      {"baud 0", [](DCB &d) { d.BaudRate = 0; }},
      {"baud -9600", [](DCB &d) { d.BaudRate = DWORD(-9600); }},
      {"baud 2^31", [](DCB &d) { d.BaudRate = 0x80000000u; }},
      {"rts toggle", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
      {"dtr handshake", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"dsr flow", [](DCB &d) { d.fOutxDsrFlow = 1; }},
      {"dsr sensitivity", [](DCB &d) { d.fDsrSensitivity = 1; }},
      {"null stripping", [](DCB &d) { d.fNull = 1; }},
      {"xon equals xoff",
       [](DCB &d) {
         d.fOutX = 1;
         d.XonChar = d.XoffChar = 0x11;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DCB bad = base;
    bad.BaudRate = 57600; /* would show if anything were applied */
    bad.XonLim = 1;
    c.change(bad);
    SetLastError(0);
    EXPECT_FALSE(SetCommState(h, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB last{};
    ASSERT_TRUE(ubxLastCommState(&last));
    EXPECT_EQ(fields(last), fields(bad)) << "the record as passed";
    DCB now{};
    ASSERT_TRUE(GetCommState(h, &now));
    EXPECT_EQ(fields(now), fields(base));
  }
}

/* Everything termios holds, as a program would compare it. */
std::string termiosText(int fd)
{
  termios t{};
  if (tcgetattr(fd, &t) != 0) return "unreadable";
  std::ostringstream o;
  o << std::hex << t.c_iflag << " " << t.c_oflag << " " << t.c_cflag << " " << t.c_lflag << " "
    << cfgetispeed(&t) << " " << cfgetospeed(&t) << " cc";
  for (cc_t c : t.c_cc) o << " " << int(c);
  return o.str();
}

/* Waits until nothing is kept from a probe; false if something still is
** after ms. */
bool nothingKept(uint64_t ms)
{
  for (uint64_t t0 = ubx::nowMs(); ubxParkedFd() >= 0; Sleep(5))
    if (msSince(t0) > ms) return false;
  return true;
}

/* The settings of the last close are not the next open's: every close puts
** back what the first open found, whatever was applied or refused on the
** way, and a handle that only looked does so once the open it was kept for
** has not come. */
TEST(FoundSettings, EveryCloseLeavesTheDeviceAsItWasFound)
{
  uartbox_test::PtyPort holder(1);
  ASSERT_TRUE(holder.ok());
  uartbox_test::PtyPair cooked;
  ASSERT_TRUE(uartbox_test::openPtyPair(&cooked, false, false));
  const std::string link = holder.dir() + "/COM2";
  ASSERT_EQ(symlink(cooked.slavePath.c_str(), link.c_str()), 0);
  holder.exportDir();
  const std::string found = termiosText(cooked.master);

  struct Case {
    const char *what;
    bool apply, refuse, kept;
  } cases[] = {
      {"a look only, kept for an open that does not come", false, false, true},
      {"settings applied", true, false, false},
      {"settings refused", false, true, false},
      {"applied, then refused", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = openPort("COM2");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    termios t{};
    ASSERT_EQ(tcgetattr(cooked.master, &t), 0);
    EXPECT_FALSE(t.c_lflag & ICANON) << "raw while open";
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 115200;
    d.Parity = EVENPARITY;
    d.fOutX = d.fInX = 1;
    d.fOutxCtsFlow = 1;
    if (c.apply) {
      EXPECT_TRUE(SetCommState(h, &d)) << GetLastError();
    }
    d.ByteSize = 9;
    if (c.refuse) {
      EXPECT_FALSE(SetCommState(h, &d));
    }
    ASSERT_TRUE(CloseHandle(h));
    if (c.kept) {
      EXPECT_GE(ubxParkedFd(), 0);
      EXPECT_NE(termiosText(cooked.master), found) << "kept raw for the open";
      EXPECT_TRUE(nothingKept(3000));
    } else {
      EXPECT_LT(ubxParkedFd(), 0);
    }
    EXPECT_EQ(termiosText(cooked.master), found);
  }
  (void)unlink(link.c_str());
  (void)close(cooked.master);
}

/* A probe (open, look, close) and the open after it: the device is opened
** once and held all along; what is not claimed in time is let go. */
TEST(OneOpen, TheOpenAfterAProbeTakesItsDescriptor)
{
  uartbox_test::PtyPort com1(1);
  ASSERT_TRUE(com1.ok());
  uartbox_test::PtyPort com2(2, com1.dir());
  ASSERT_TRUE(com2.ok());
  com1.exportDir();
  auto probe = [](const char *name) {
    HANDLE h = openPort(name);
    DCB d{};
    EXPECT_TRUE(h != INVALID_HANDLE_VALUE && GetCommState(h, &d) && CloseHandle(h))
        << name << " " << GetLastError();
  };
  auto openedBy = [](const char *name) {
    HANDLE h = openPort(name);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
    return h;
  };
  /* What another process gets when it tries the port. */
  auto otherProcessOpens = [] {
    pid_t child = fork();
    if (child == 0) {
      HANDLE c = openPort("COM1");
      if (c == INVALID_HANDLE_VALUE) _exit(int(GetLastError() & 0x7f));
      _exit(CloseHandle(c) ? 100 : 101);
    }
    int status = 0;
    (void)waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  int opens = ubxDeviceOpens();
  probe("COM1");
  EXPECT_EQ(otherProcessOpens(), int(ERROR_ACCESS_DENIED)) << "held between probe and open";
  probe("COM2"); /* another device's probe lets the first go */
  EXPECT_TRUE(nothingKept(3000));
  EXPECT_EQ(otherProcessOpens(), 100);

  opens = ubxDeviceOpens();
  probe("COM1");
  HANDLE h = openedBy("\\\\.\\COM1");
  EXPECT_EQ(ubxDeviceOpens(), opens + 1) << "one open for probe and open";
  EXPECT_LT(ubxParkedFd(), 0);
  /* The port works as one freshly opened. */
  COMMTIMEOUTS to{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &to));
  ASSERT_EQ(com1.write("abc"), 3u);
  char buf[8];
  DWORD n = 0;
  for (uint64_t t0 = ubx::nowMs(); n == 0 && msSince(t0) < 2000; Sleep(2))
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_LT(ubxParkedFd(), 0) << "a port that was used is let go at once";
  EXPECT_EQ(otherProcessOpens(), 100);

  /* Not claimed in time: the next open opens again. */
  probe("COM1");
  EXPECT_TRUE(nothingKept(3000));
  opens = ubxDeviceOpens();
  h = openedBy("COM1");
  EXPECT_EQ(ubxDeviceOpens(), opens + 1);
  ASSERT_TRUE(CloseHandle(h));

  /* A device that goes between probe and open: the open says it is not
  ** there, and the kept descriptor goes too. */
  probe("COM2");
  com2.closeMaster();
  SetLastError(0);
  EXPECT_EQ(openPort("COM2"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(nothingKept(3000));
  (void)unsetenv("UARTBOX_PORTS");
}

TEST_F(CommState, ASpeedTheDriverRoundsIsRefusedAndUndone)
{
  DCB base{};
  ASSERT_TRUE(GetCommState(h, &base));
  base.BaudRate = 115200;
  ASSERT_TRUE(SetCommState(h, &base));
  ubxRoundSpeed(500000, 460800);
  DCB want = base;
  want.BaudRate = 500000;
  want.ByteSize = 7;
  EXPECT_FALSE(SetCommState(h, &want));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ubxRoundSpeed(0, 0);
  DCB now{};
  ASSERT_TRUE(GetCommState(h, &now));
  EXPECT_EQ(fields(now), fields(base)) << "the old settings are back in the driver";

  /* Within 1% the line still works, and the rate is taken. */
  ubxRoundSpeed(250000, 252000);
  want.BaudRate = 250000;
  EXPECT_TRUE(SetCommState(h, &want)) << GetLastError();
  ubxRoundSpeed(0, 0);
}

} // namespace
