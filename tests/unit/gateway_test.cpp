/* Dispatch before Init, the error exit and the usage banner. */
#include <gtest/gtest.h>

#include "ext_fixture.h"

#include <unistd.h>

using namespace testhost;

class Gateway : public ExtensionTest {};

TEST_F(Gateway, WrongArgumentCountBeforeInitIsErrorExit315WithBanner)
{
  // Argument counts 6 and 7 are not tried here; every other count from 0 to 9, whatever nlhs is,
  // must end at error exit 315 before any Init.
  for (int nrhs : {0, 1, 2, 3, 4, 5, 8, 9}) {
    for (int nlhs : {0, 1, 4}) {
      Args args;
      for (int i = 0; i < nrhs; i++) args.arrays.push_back(makeScalar(1));
      CallResult r = call(nlhs, args);
      EXPECT_TRUE(r.raised) << nrhs;
      EXPECT_EQ(r.errorText, " ");
      EXPECT_EQ(r.output, "Error in uartbox[315]\n" + usageBanner()) << nrhs;
      // The error exit leaves every output slot unset.
      for (mxArray *out : r.outputs) EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(Gateway, PortNameLengthAndClassAreCheckedBeforeAnyPortIsTouched)
{
  struct Case {
    mxArray *port;
    int site;
  };
  // Site 331 takes names of the wrong length (3, 6 or 0 characters), and site 334 takes arrays
  // that are not char, even when their values spell a port name.
  const Case cases[] = {
      {makeChar("COM"), 331},
      {makeChar("COM100"), 331},
      {makeChar(""), 331},
      {makeDouble(1, 4, {1, 2, 3, 4}), 334},
      {makeUint8(1, 5, {'C', 'O', 'M', '1', '0'}), 334},
  };
  for (const Case &c : cases) {
    Args args{c.port, makeScalar(9600), makeScalar(8), makeScalar(0), makeScalar(1), makeScalar(0)};
    CallResult r = call(0, args);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.output, "Error in uartbox[" + std::to_string(c.site) + "]\n" + usageBanner());
  }
  // No refused name reaches an open.
  EXPECT_EQ(callCount("CreateFileA"), 0);
}

TEST_F(Gateway, MissingPortFailsInTheProbeBeforeLineArgumentsAreLookedAt)
{
  setPortsDir(tempDir());
  for (const char *name : {"COM9", "COM12"}) {
    // The baud rate, byte size and parity are all invalid, yet the failure shown is the probe's
    // open, so the probe runs before any of them is checked.
    Args args{makeChar(name), makeChar("bad"), makeScalar(99),
              makeScalar(77), makeScalar(1),   makeScalar(0)};
    CallResult r = call(0, args);
    // A five-character name is echoed with the device prefix: "COM12" becomes \\.\COM12, while
    // "COM9" is echoed as given.
    std::string path = std::string(name).size() == 5 ? std::string("\\\\.\\") + name : name;
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.output, "[Port=" + path +
                            ",CreateFile Failed GetLastError = 2 uartbox line 84 " __DATE__
                            "\nError in uartbox[336]\n" +
                            usageBanner());
  }
}

TEST_F(Gateway, FailedInitsRegisterNothingAndShutdownPrintsNothing)
{
  setPortsDir(tempDir());
  Args args{makeChar("COM9"), makeScalar(9600), makeScalar(8),
            makeScalar(0),    makeScalar(1),    makeScalar(0)};
  EXPECT_TRUE(call(0, args).raised);
  // Unloading prints nothing, so the failed Init left no at-exit handler to run.
  EXPECT_EQ(unloadOutput(), "");
}

/* On Linux a name that starts with '/' is the device's path, taken whole
** and echoed as given; its length is checked against the system's limit
** and a NUL inside it is refused before anything is opened. */
TEST_F(Gateway, LinuxDevicePathsAreOpenedAsGiven)
{
  int master = addPty(1);
  const std::string slave = slavePath(master);
  const std::string dir = tempDir();
  // The symlink shows that a path is echoed as given, not as the pty it leads to.
  ASSERT_EQ(symlink(slave.c_str(), (dir + "/adapter").c_str()), 0);
  const std::string tail = "BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,"
                           "Sleep=100(mS)]\n";
  for (const std::string &name : {slave, dir + "/adapter"}) {
    Args args{makeChar(name), makeScalar(9600), makeScalar(8),
              makeScalar(0),  makeScalar(1),    makeScalar(0)};
    CallResult r = call(0, args);
    EXPECT_FALSE(r.raised) << r.output;
    EXPECT_EQ(r.output, "[Port=" + name + "," + tail);
    // Each name gets a fresh load of the extension.
    reload();
  }

  struct Refused {
    std::string name;
    int error; /* the open's last error; 0: no open at all */
    int site;
  } refused[] = {
      {"/" + std::string(4095, 'x'), 0, 331},
      {slave + std::string(1, '\0') + "x", 0, 334},
      {"/" + std::string(4094, 'x'), 206, 336},
      {"/dev", 1, 336},
      {"/a", 2, 336},
      {dir, 1, 336},
  };
  // "/" plus 4095 characters makes 4096 and is refused at 331 without an open; one character fewer
  // reaches the open and fails with 206.
  for (const Refused &c : refused) {
    SCOPED_TRACE(c.name.substr(0, 40));
    int opens = callCount("CreateFileA");
    Args args{makeChar(c.name), makeScalar(9600), makeScalar(8),
              makeScalar(0),    makeScalar(1),    makeScalar(0)};
    CallResult r = call(0, args);
    EXPECT_TRUE(r.raised);
    std::string head = "Error in uartbox[" + std::to_string(c.site) + "]\n";
    // Only rows that reach the open echo the port and the open's failure before the error line.
    if (c.error) {
      head = "[Port=" + c.name + ",CreateFile Failed GetLastError = " + std::to_string(c.error) +
             " uartbox line 84 " __DATE__ "\n" + head;
    }
    EXPECT_EQ(r.output, head + usageBanner());
    EXPECT_EQ(callCount("CreateFileA") - opens, c.error ? 1 : 0);
  }
  // No port stays open after the refused opens.
  EXPECT_EQ(live().ports, 0);
}
