/* Dispatch before Init, the error exit and the usage banner. */
#include <gtest/gtest.h>

#include "ext_fixture.h"

using namespace testhost;

namespace {

const char *const BANNER[30] = {
  "-------------------------------------------------------\n",
  "uartbox(Port,BaudRate,ByteSize,Parity,StopBits,FlowCtl,Sleep)\n",
  "Example:   >>uartbox('COM1' ,9600,8,0,1,0);\n",
  "For   Gyro:>>uartbox('COM1' ,9600,8,1,1,0);\n",
  "For   KHR1:>>uartbox('COM1' ,9600,8,0,1,4);\n",
  "For Hokuyo:>>uartbox('COM1' ,19200,8,0,1,0,50);\n",
  "For   SICK:>>uartbox('COM1' ,500000,8,0,1,0);\n",
  "-------------------------------------------------------\n",
  "Port    : 'COM1','COM2',...,'COM10',... up to 'COM99'\n",
  "BaudRate: 600,1200,2400,4800,9600,14400,19200,38400,57600,115200\n",
  "ByteSize: 8,7\n",
  "Parity  : 0(none),1(odd),2(even),3(mark),4(space)\n",
  "StopBits: 1(1bit),1.5(1.5bit),2(2bit)\n",
  "FlowCtl : 0(none),1(Xon/Xoff),2(hardware),3(disable)\n",
  "        : 4(RTS=0,DTR=0),5(RTS=0,DTR=1),6(RTS=1,DTR=0),7(RTS=1,DTR=1)\n",
  "Sleep   : 0-32767[mS]\n",
  "            0(no sleep interval consumes high cpu power)\n",
  "          100(100mS sleep interval requires less cpu power)defalut\n",
  "Ring buffer size = 16383 bytes\n",
  "-------------------------------------------------------\n",
  "Init    : uartbox('COM1',BaudRate,ByteSize,Parity,StopBits,Flwctl,Sleep)\n",
  "Getc    : uint8_data = uartbox([]);\n",
  "Putc    : status = uartbox(uint8_data);\n",
  "Getflag : [CTS,DSR,RING,CD] = uartbox;\n",
  "-------------------------------------------------------\n",
  "RS232C asynchronous communication program by Karvo\n",
  "Linux with GNU Octave\n",
  "\n",
  "[uartbox] Build " __DATE__ " https://uartbox.org/\n",
  "-------------------------------------------------------\n",
};

}  // namespace

std::string usageBanner()
{
  std::string all;
  for (const char *line : BANNER)
    all += line;
  return all;
}

class Gateway : public ExtensionTest {};

TEST_F(Gateway, WrongArgumentCountBeforeInitIsErrorExit315WithBanner)
{
  for (int nrhs : {0, 1, 2, 3, 4, 5, 8, 9}) {
    for (int nlhs : {0, 1, 4}) {
      Args args;
      for (int i = 0; i < nrhs; i++)
        args.arrays.push_back(makeScalar(1));
      CallResult r = call(nlhs, args);
      EXPECT_TRUE(r.raised) << nrhs;
      EXPECT_EQ(r.errorText, " ");
      EXPECT_EQ(r.output, "Error in uartbox[315]\n" + usageBanner()) << nrhs;
      for (mxArray *out : r.outputs)
        EXPECT_EQ(out, nullptr);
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
    Args args{c.port, makeScalar(9600), makeScalar(8), makeScalar(0),
              makeScalar(1), makeScalar(0)};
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
    Args args{makeChar(name), makeChar("bad"), makeScalar(99), makeScalar(77),
              makeScalar(1), makeScalar(0)};
    CallResult r = call(0, args);
    std::string path = std::string(name).size() == 5 ? std::string("\\\\.\\") + name : name;
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.output, "[Port=" + path + ",CreateFile Failed GetLastError = 2 uartbox line 84 "
                          __DATE__ "\nError in uartbox[336]\n" + usageBanner());
  }
}

TEST_F(Gateway, FailedInitsRegisterNothingAndShutdownPrintsNothing)
{
  setPortsDir(tempDir());
  Args args{makeChar("COM9"), makeScalar(9600), makeScalar(8), makeScalar(0),
            makeScalar(1), makeScalar(0)};
  EXPECT_TRUE(call(0, args).raised);
  EXPECT_EQ(unloadOutput(), "");
}
