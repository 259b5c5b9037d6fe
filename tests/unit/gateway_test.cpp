/* Dispatch before Init, the error exit and the usage banner. */
#include <gtest/gtest.h>

#include "ext_fixture.h"

#include <fstream>

using namespace testhost;

/* The banner as tests/e2e/banner.txt has it, the one copy. Its build line
** is a regular expression there; here it is this build's own text. */
std::string usageBanner()
{
  static const std::string text = [] {
    std::ifstream in(UARTBOX_BANNER_FILE);
    std::string all, line;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '~') {
        std::string plain;
        for (size_t i = 1; i < line.size(); i++) {
          if (line.compare(i, 6, "@DATE@") == 0) {
            plain += __DATE__;
            i += 5;
          } else if (line[i] != '\\') {
            plain += line[i];
          }
        }
        line = plain;
      }
      all += line + "\n";
    }
    return all;
  }();
  return text;
}

class Gateway : public ExtensionTest {};

TEST_F(Gateway, WrongArgumentCountBeforeInitIsErrorExit315WithBanner)
{
  for (int nrhs : {0, 1, 2, 3, 4, 5, 8, 9}) {
    for (int nlhs : {0, 1, 4}) {
      Args args;
      for (int i = 0; i < nrhs; i++) args.arrays.push_back(makeScalar(1));
      CallResult r = call(nlhs, args);
      EXPECT_TRUE(r.raised) << nrhs;
      EXPECT_EQ(r.errorText, " ");
      EXPECT_EQ(r.output, "Error in uartbox[315]\n" + usageBanner()) << nrhs;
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
  EXPECT_EQ(callCount("CreateFileA"), 0);
}

TEST_F(Gateway, MissingPortFailsInTheProbeBeforeLineArgumentsAreLookedAt)
{
  setPortsDir(tempDir());
  for (const char *name : {"COM9", "COM12"}) {
    Args args{makeChar(name), makeChar("bad"), makeScalar(99),
              makeScalar(77), makeScalar(1),   makeScalar(0)};
    CallResult r = call(0, args);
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
  EXPECT_EQ(unloadOutput(), "");
}
