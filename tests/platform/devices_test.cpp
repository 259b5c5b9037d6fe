/* The device rules on a made-up /dev, /sys and /proc (tree.h). */
#include "common.h"
#include "tree.h"

#include "devices.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

TEST_F(Tree, NamesClassesConsolesAndUartTypes)
{
  // s0 and s1 are made in sysfs class tty and mem in class mem; the checks below tell the two
  // classes apart by these device numbers.
  dev_t s0 = device("ttyS0", "/dev/null", "tty");
  dev_t s1 = device("ttyS1", "/dev/zero", "tty");
  dev_t mem = device("full", "/dev/full", "mem");
  // Type 4 makes ttyS0 a UART and type 0 makes ttyS1 a port with no UART, which is why COM2 and
  // /dev/ttyS1 are refused further down.
  file("sys/class/tty/ttyS0/type", "4\n");
  file("sys/class/tty/ttyS1/type", "0\n");
  // ttyS0's console line carries s0's major:minor, so kernelConsole matches it by number; the tty0
  // line at 4:1 is no device made here.
  file("proc/consoles", "tty0                 -WU (E  p  )    4:1\n"
                        "ttyS0                -W- (EC p a)    " +
                            std::to_string(major(s0)) + ":" + std::to_string(minor(s0)) + "\n");
  const char *r = root.c_str();
  char name[4096];

  struct stat st;
  ASSERT_EQ(ubx::deviceFile(r, (root + "/dev/ttyS0").c_str(), &st), 0u);
  EXPECT_EQ(st.st_rdev, s0);
  EXPECT_EQ(ubx::deviceFile(r, (root + "/dev/full").c_str(), &st), UBX_ERROR_NOT_SERIAL)
      << "sysfs puts it in another class";
  EXPECT_EQ(ubx::deviceFile(r, (root + "/dev/ttyS9").c_str(), &st), DWORD(ERROR_FILE_NOT_FOUND));
  // /sys is a directory, not a character device, so it is refused as not serial rather than as
  // missing.
  EXPECT_EQ(ubx::deviceFile(r, (root + "/sys").c_str(), &st), UBX_ERROR_NOT_SERIAL);

  ASSERT_TRUE(ubx::deviceName(r, s1, name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/ttyS1");
  ASSERT_TRUE(ubx::deviceName(r, mem, name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/full");
  // No device() call made 188:0, so sysfs knows no name for it; 136:7 still maps to /dev/pts/7
  // without any sysfs entry.
  EXPECT_FALSE(ubx::deviceName(r, makedev(188, 0), name, sizeof name)) << "unknown to sysfs";
  ASSERT_TRUE(ubx::deviceName(r, makedev(136, 7), name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/pts/7");

  EXPECT_TRUE(ubx::kernelConsole(r, s0));
  EXPECT_FALSE(ubx::kernelConsole(r, s1));
  // With no proc/consoles under the root, even s0 is not a console.
  EXPECT_FALSE(ubx::kernelConsole("/nonexistent", s0));

  EXPECT_EQ(ubx::uartType(r, "ttyS0"), 4);
  EXPECT_EQ(ubx::uartType(r, "ttyS1"), 0);
  EXPECT_EQ(ubx::uartType(r, "ttyUSB0"), -1);

  /* COMn without UARTBOX_PORTS is the tree's ttyS<n-1>. */
  (void)unsetenv("UARTBOX_PORTS");
  // COM2 takes n-1 and becomes ttyS1, and name gets the full path under the root.
  EXPECT_EQ(ubx::portFile(r, "COM2", name, sizeof name), 0u);
  EXPECT_EQ(std::string(name), root + "/dev/ttyS1");

  /* Which of them a name may open: the console by its path only, a port
  ** without a UART by no name, anything else (a UART, a device sysfs has
  ** no type for, a pty) by any. */
  dev_t s2 = device("ttyS2", "/dev/random", "tty");
  file("sys/class/tty/ttyS2/type", "4\n");
  const dev_t pty = makedev(136, 7);
  struct Case {
    const char *name;
    dev_t dev;
    // 0 means the name may open the device.
    DWORD refusal;
  } cases[] = {
      {"COM1", s0, UBX_ERROR_CONSOLE},
      {"\\\\.\\COM1", s0, UBX_ERROR_CONSOLE},
      {"/dev/ttyS0", s0, 0},
      {"COM2", s1, UBX_ERROR_NOT_SERIAL},
      {"/dev/ttyS1", s1, UBX_ERROR_NOT_SERIAL},
      {"COM3", s2, 0},
      {"COM9", mem, 0},
      {"/dev/pts/7", pty, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat at;
    // Only st_rdev is set on a zeroed stat, so portRefusal decides from the name and the device
    // number alone.
    std::memset(&at, 0, sizeof at);
    at.st_rdev = c.dev;
    EXPECT_EQ(ubx::portRefusal(r, c.name, at), c.refusal);
  }
}

/* Holders by their descriptors in the tree's /proc; the master of the same
** pty is the device's side, not a holder; the caller is left out. */
TEST_F(Tree, HoldersAndTheDeviceSideOfAPty)
{
  // A real pty pair gives the slave a genuine device number that ptyNumber can turn into its
  // index.
  uartbox_test::PtyPair pty;
  ASSERT_TRUE(uartbox_test::openPtyPair(&pty, true, false));
  struct stat st;
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  const long index = ubx::ptyNumber(st.st_rdev);
  ASSERT_EQ("/dev/pts/" + std::to_string(index), pty.slavePath);
  dev_t usb = device("ttyUSB0", "/dev/zero", "tty");

  // proc() builds a fake process: a comm file, an fd directory, and one symlink per descriptor
  // pointing at its target.
  auto proc = [&](const std::string &pid, std::initializer_list<std::pair<const char *, std::string>> fds) {
    file("proc/" + pid + "/comm", "x\n");
    dirs("proc/" + pid + "/fd");
    for (const auto &f : fds) link(f.second, "proc/" + pid + "/fd/" + f.first);
  };
  // 4243 links to /dev/zero itself; it still counts as a holder because matching goes by device
  // number, and usb was made from /dev/zero.
  proc("4242", {{"3", root + "/dev/ttyUSB0"}, {"4", "pipe:[77]"}});
  proc("4243", {{"0", "/dev/zero"}});
  // 555's ptmx fdinfo names the pair's index, so 555 is the device side, even though it also has
  // the slave open; 556's index is one past, so it is neither.
  proc("555", {{"3", "/dev/ptmx"}, {"4", pty.slavePath}});
  file("proc/555/fdinfo/3", "pos:\t0\nflags:\t0104002\ntty-index:\t" + std::to_string(index) + "\n");
  proc("556", {{"3", "/dev/ptmx"}});
  file("proc/556/fdinfo/3", "tty-index:\t" + std::to_string(index + 1) + "\n");
  proc("600", {{"0", pty.slavePath}});
  // 700 has no fd directory and proc/self has no descriptors, so neither adds a holder.
  dirs("proc/700");
  dirs("proc/self/fd");

  const char *r = root.c_str();
  ubx::Holders h;
  // The two numbers after the device are a pid to leave out and a limit; a limit of 0 means none.
  ubx::findHolders(r, usb, 0, 0, &h);
  ASSERT_EQ(h.count, 2);
  // The order of the pids is not fixed, so their sum is compared.
  EXPECT_EQ(h.pids[0] + h.pids[1], 4242 + 4243);
  EXPECT_EQ(h.sideCount, 0);
  ubx::findHolders(r, usb, 4242, 0, &h);
  ASSERT_EQ(h.count, 1);
  EXPECT_EQ(h.pids[0], 4243);
  ubx::findHolders(r, usb, 0, 1, &h);
  EXPECT_EQ(h.count, 1) << "stops at the first";

  ubx::findHolders(r, st.st_rdev, 0, 0, &h);
  ASSERT_EQ(h.count, 1);
  EXPECT_EQ(h.pids[0], 600);
  ASSERT_EQ(h.sideCount, 1);
  EXPECT_EQ(h.sides[0], 555);
  // Leaving out 600, the only holder, leaves none.
  ubx::findHolders(r, st.st_rdev, 600, 0, &h);
  EXPECT_EQ(h.count, 0);
  (void)close(pty.master);
}

} // namespace
