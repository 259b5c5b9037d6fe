/* The device rules on a made-up /dev, /sys and /proc: its devices are links
** to real character devices, which a made-up sysfs names and classes. */
#include "common.h"

#include "devices.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

class Tree : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/uartbox-tree.XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    root = tmpl;
  }
  void TearDown() override
  {
    std::string cmd = "rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
  }
  void dirs(const std::string &rel)
  {
    std::string path = root;
    size_t at = 0;
    while (at != std::string::npos) {
      size_t next = rel.find('/', at);
      path = root + "/" + rel.substr(0, next);
      (void)mkdir(path.c_str(), 0755);
      at = next == std::string::npos ? next : next + 1;
    }
  }
  void file(const std::string &rel, const std::string &text)
  {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dirs(rel.substr(0, slash));
    FILE *f = std::fopen((root + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  void link(const std::string &to, const std::string &rel)
  {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dirs(rel.substr(0, slash));
    ASSERT_EQ(symlink(to.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  /* <root>/dev/name stands for the real device `real`, which the tree's
  ** sysfs names `name` in class `cls`. */
  dev_t device(const std::string &name, const char *real, const char *cls)
  {
    struct stat st;
    EXPECT_EQ(stat(real, &st), 0) << real;
    link(real, "dev/" + name);
    char majmin[32];
    std::snprintf(majmin, sizeof majmin, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
    dirs("sys/class/" + std::string(cls) + "/" + name);
    link(std::string("../../") + cls, "sys/class/" + std::string(cls) + "/" + name + "/subsystem");
    link("../../class/" + std::string(cls) + "/" + name, std::string("sys/dev/char/") + majmin);
    return st.st_rdev;
  }
  std::string root;
};

TEST_F(Tree, NamesClassesConsolesAndUartTypes)
{
  dev_t s0 = device("ttyS0", "/dev/null", "tty");
  dev_t s1 = device("ttyS1", "/dev/zero", "tty");
  dev_t mem = device("full", "/dev/full", "mem");
  file("sys/class/tty/ttyS0/type", "4\n");
  file("sys/class/tty/ttyS1/type", "0\n");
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
  EXPECT_EQ(ubx::deviceFile(r, (root + "/sys").c_str(), &st), UBX_ERROR_NOT_SERIAL);

  ASSERT_TRUE(ubx::deviceName(r, s1, name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/ttyS1");
  ASSERT_TRUE(ubx::deviceName(r, mem, name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/full");
  EXPECT_FALSE(ubx::deviceName(r, makedev(188, 0), name, sizeof name)) << "unknown to sysfs";
  ASSERT_TRUE(ubx::deviceName(r, makedev(136, 7), name, sizeof name));
  EXPECT_EQ(std::string(name), root + "/dev/pts/7");

  EXPECT_TRUE(ubx::kernelConsole(r, s0));
  EXPECT_FALSE(ubx::kernelConsole(r, s1));
  EXPECT_FALSE(ubx::kernelConsole("/nonexistent", s0));

  EXPECT_EQ(ubx::uartType(r, "ttyS0"), 4);
  EXPECT_EQ(ubx::uartType(r, "ttyS1"), 0);
  EXPECT_EQ(ubx::uartType(r, "ttyUSB0"), -1);

  /* COMn without UARTBOX_PORTS is the tree's ttyS<n-1>. */
  (void)unsetenv("UARTBOX_PORTS");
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
    std::memset(&at, 0, sizeof at);
    at.st_rdev = c.dev;
    EXPECT_EQ(ubx::portRefusal(r, c.name, at), c.refusal);
  }
}

/* Holders by their descriptors in the tree's /proc; the master of the same
** pty is the device's side, not a holder; the caller is left out. */
TEST_F(Tree, HoldersAndTheDeviceSideOfAPty)
{
  uartbox_test::PtyPair pty;
  ASSERT_TRUE(uartbox_test::openPtyPair(&pty, true, false));
  struct stat st;
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  const long index = ubx::ptyNumber(st.st_rdev);
  ASSERT_EQ("/dev/pts/" + std::to_string(index), pty.slavePath);
  dev_t usb = device("ttyUSB0", "/dev/zero", "tty");

  auto proc = [&](const std::string &pid, std::initializer_list<std::pair<const char *, std::string>> fds) {
    file("proc/" + pid + "/comm", "x\n");
    dirs("proc/" + pid + "/fd");
    for (const auto &f : fds) link(f.second, "proc/" + pid + "/fd/" + f.first);
  };
  proc("4242", {{"3", root + "/dev/ttyUSB0"}, {"4", "pipe:[77]"}});
  proc("4243", {{"0", "/dev/zero"}});
  proc("555", {{"3", "/dev/ptmx"}, {"4", pty.slavePath}});
  file("proc/555/fdinfo/3", "pos:\t0\nflags:\t0104002\ntty-index:\t" + std::to_string(index) + "\n");
  proc("556", {{"3", "/dev/ptmx"}});
  file("proc/556/fdinfo/3", "tty-index:\t" + std::to_string(index + 1) + "\n");
  proc("600", {{"0", pty.slavePath}});
  dirs("proc/700");
  dirs("proc/self/fd");

  const char *r = root.c_str();
  ubx::Holders h;
  ubx::findHolders(r, usb, 0, 0, &h);
  ASSERT_EQ(h.count, 2);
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
  ubx::findHolders(r, st.st_rdev, 600, 0, &h);
  EXPECT_EQ(h.count, 0);
  (void)close(pty.master);
}

} // namespace
