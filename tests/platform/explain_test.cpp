/* Why an open failed, told from a made-up /dev, /sys and /proc (tree.h). */
#include "common.h"
#include "tree.h"

#include "devices.h"
#include "explain.h"

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char *name;
  const char *ports; /* UARTBOX_PORTS, "@" for the tree; nullptr: unset */
  DWORD error;
  const char *cause;
  std::vector<const char *> says; /* "@" for the tree */
  const char *never;
};

class Explain : public Tree {
protected:
  void TearDown() override
  {
    (void)unsetenv("UARTBOX_PORTS");
    Tree::TearDown();
  }
  std::string at(const char *text) const
  {
    std::string s = text;
    for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + root.size()))
      s.replace(i, 1, root);
    return s;
  }
  void check(const Case &c)
  {
    SCOPED_TRACE(std::string(c.name) + " error " + std::to_string(c.error));
    if (c.ports) {
      ASSERT_EQ(setenv("UARTBOX_PORTS", at(c.ports).c_str(), 1), 0);
    } else {
      (void)unsetenv("UARTBOX_PORTS");
    }
    std::string cause, message;
    ubx::explainOpenFailure(root.c_str(), at(c.name).c_str(), c.error, cause, message);
    EXPECT_EQ(cause, c.cause) << message;
    for (const char *s : c.says) EXPECT_NE(message.find(at(s)), std::string::npos) << message;
    if (c.never) {
      EXPECT_EQ(message.find(c.never), std::string::npos) << message;
    }
  }
};

/* Each cause as the open meets it: COM1 is the console, COM2 a port with
** no UART, COM3 held by another process, COM4 by this one, COM5 missing,
** COM6 refused with nothing to show why; its device, ttyS5, is a UART that
** the open found no tty. */
TEST_F(Explain, EachCauseFromTheRules)
{
  dev_t s0 = device("ttyS0", "/dev/null", "tty");
  device("ttyS1", "/dev/zero", "tty");
  device("ttyS2", "/dev/random", "tty");
  device("ttyS3", "/dev/urandom", "tty");
  device("ttyS5", "/dev/full", "tty");
  for (const char *s : {"ttyS0", "ttyS2", "ttyS3", "ttyS5"})
    file(std::string("sys/class/tty/") + s + "/type", "4\n");
  file("sys/class/tty/ttyS1/type", "0\n");
  file("proc/consoles", "ttyS0                -W- (EC p a)    " + std::to_string(major(s0)) + ":" +
                            std::to_string(minor(s0)) + "\n");
  file("proc/4242/comm", "picocom\n");
  link(root + "/dev/ttyS2", "proc/4242/fd/3");
  const std::string self = "proc/" + std::to_string(getpid());
  file(self + "/comm", "octave\n");
  link(root + "/dev/ttyS3", self + "/fd/5");
  file("notes.txt", "not a device\n");
  link("../dev/ttyUSB9", "ports/COM7");

  const Case cases[] = {
      {"COM1",
       nullptr,
       UBX_ERROR_CONSOLE,
       "console",
       {"COM1 (@/dev/ttyS0) is the kernel's console", "path"},
       nullptr},
      {"COM2",
       nullptr,
       ERROR_INVALID_FUNCTION,
       "noUart",
       {"COM2 (@/dev/ttyS1)", "no UART"},
       nullptr},
      {"@/notes.txt",
       nullptr,
       ERROR_INVALID_FUNCTION,
       "notSerial",
       {"@/notes.txt is no serial device"},
       nullptr},
      {"@/dev/ttyS5",
       nullptr,
       ERROR_INVALID_FUNCTION,
       "notSerial",
       {"is no serial device"},
       nullptr},
      {"COM3",
       nullptr,
       ERROR_ACCESS_DENIED,
       "held",
       {"another program (4242 picocom)"},
       "this program"},
      {"COM4",
       nullptr,
       ERROR_ACCESS_DENIED,
       "held",
       {"COM4 is already open in this program", "Delete that object"},
       "another program"},
      {"COM6",
       nullptr,
       ERROR_ACCESS_DENIED,
       "held",
       {"COM6 (@/dev/ttyS5) is held"},
       "this program"},
      {"COM5",
       nullptr,
       ERROR_FILE_NOT_FOUND,
       "notFound",
       {"COM5 does not exist (it is looked up as @/dev/ttyS4)"},
       nullptr},
      {"COM7",
       "@/ports",
       ERROR_FILE_NOT_FOUND,
       "notFound",
       {"looked up as @/ports/COM7, a link to ../dev/ttyUSB9)"},
       nullptr},
      {"ttyS0", nullptr, ERROR_FILE_NOT_FOUND, "notFound", {"ttyS0 is no port name"}, nullptr},
      {"COM1",
       "@/none",
       ERROR_PATH_NOT_FOUND,
       "notFound",
       {"UARTBOX_PORTS names no folder (@/none)"},
       nullptr},
      {"COM1", "", ERROR_PATH_NOT_FOUND, "notFound", {"(it is set but empty)"}, nullptr},
      {"COM3",
       nullptr,
       4,
       "tooManyFiles",
       {"no file descriptors left to open COM3", "ulimit -n"},
       "held"},
  };
  for (const Case &c : cases) check(c);

  /* The report says the same: a held port needs no permission fix. */
  (void)unsetenv("UARTBOX_PORTS");
  const std::string report = ubx::describeDevice(root.c_str(), "COM3");
  EXPECT_NE(report.find("holders\t4242 picocom\n"), std::string::npos) << report;
  EXPECT_NE(report.find("state\theld\nadvice\t\n"), std::string::npos) << report;
}

/* Effective ids of another user (nobody), put back at scope's end: root
** passes every permission check. */
class AsUser {
public:
  AsUser(uid_t uid, gid_t gid)
  {
    count = getgroups(int(sizeof groups / sizeof groups[0]), groups);
    ok = count >= 0 && setgroups(0, nullptr) == 0 && setegid(gid) == 0 && seteuid(uid) == 0;
  }
  ~AsUser()
  {
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
    if (count >= 0) {
      EXPECT_EQ(setgroups(size_t(count), groups), 0);
    }
  }
  bool ok;

private:
  gid_t groups[256];
  int count;
};

/* Each fix for a device closed to the user: chmod for the user's own,
** joining a group that may read and write it, else a udev rule. Made-up
** device nodes with their owners need root; the rules run as nobody. */
TEST_F(Explain, NoPermissionGivesTheFix)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and to be nobody";
  const struct passwd *nobody = getpwnam("nobody");
  const struct group *dialout = getgrgid(20);
  if (!nobody || !dialout) GTEST_SKIP() << "no user nobody or group 20 here";
  const std::string user = nobody->pw_name, group = dialout->gr_name;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  struct Node {
    const char *name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string says;
  } nodes[] = {
      {"ttyUSB0", uid, 0, 0000,
       "@/dev/ttyUSB0 is yours, closed to you: run  chmod u+rw @/dev/ttyUSB0"},
      {"ttyUSB1", 0, 20, 0660,
       "@/dev/ttyUSB1 belongs to group " + group + ": run  sudo usermod -aG " + group + " " + user +
           "  then log out"},
      {"ttyUSB2", 0, 0, 0660,
       "@/dev/ttyUSB2 is root's (group root, no access for the group): joining a group does not "
       "help"},
      {"ttyUSB3", 0, 20, 0600, "KERNEL==\"ttyUSB3\", GROUP=\"dialout\", MODE=\"0660\""},
  };
  for (const Node &n : nodes) {
    const std::string path = root + "/dev/" + n.name;
    dirs("dev");
    const dev_t dev = makedev(188, unsigned(&n - nodes));
    if (mknod(path.c_str(), S_IFCHR | 0600, dev) != 0) GTEST_SKIP() << "no mknod here";
    ASSERT_EQ(chown(path.c_str(), n.uid, n.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), n.mode), 0);
    sysfs(n.name, dev, "tty");
  }
  /* The open's message and uartboxdevice's report give the one fix. */
  for (const Node &n : nodes) {
    const std::string path = root + "/dev/" + n.name;
    std::string cause, message, report;
    {
      AsUser as(uid, gid);
      ASSERT_TRUE(as.ok);
      ubx::explainOpenFailure(root.c_str(), path.c_str(), ERROR_ACCESS_DENIED, cause, message);
      report = ubx::describeDevice(root.c_str(), path.c_str());
    }
    SCOPED_TRACE(message);
    EXPECT_EQ(cause, "noPermission");
    EXPECT_EQ(message.find("This user (" + user + ") may not open " + path + ": "), 0u);
    const size_t from = report.find("state\tno permission\nadvice\t");
    ASSERT_NE(from, std::string::npos) << report;
    const size_t start = report.find("advice\t", from) + 7;
    const std::string advice = report.substr(start, report.find('\n', start) - start);
    EXPECT_EQ(advice.find(path + " "), 0u) << advice;
    EXPECT_NE(advice.find(at(n.says.c_str())), std::string::npos) << advice;
    EXPECT_NE(message.find(advice), std::string::npos);
  }
}

} // namespace
