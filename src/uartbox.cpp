/*
** The gateway: the one entry point the host calls, the dispatch of the four
** call forms, the Init sequence, the error exit and the usage banner.
*/
#include "port.h"
#include "receive.h"
#include "settings.h"
#include "transmit.h"

/* BUILD_LINE, the line of the banner that names this build, comes from
** the table of builds the build system keeps (cmake/facts.cmake). */
#include "uartbox_build.h"

#define HOME_PAGE "https://uartbox.org/"
#define DASHES    "-------------------------------------------------------\n"

static size_t elementCount(const mxArray *a)
{
  return (size_t)mxGetM(a) * (size_t)mxGetN(a);
}

/* Spelled as users have long seen it, "defalut" and "status =" included: kept. */
static void printUsage(void)
{
  mexPrintf(DASHES);
  mexPrintf("uartbox(Port,BaudRate,ByteSize,Parity,StopBits,FlowCtl,Sleep)\n");
  mexPrintf("Example:   >>uartbox('COM1' ,9600,8,0,1,0);\n");
  mexPrintf("For   Gyro:>>uartbox('COM1' ,9600,8,1,1,0);\n");
  mexPrintf("For   KHR1:>>uartbox('COM1' ,9600,8,0,1,4);\n");
  mexPrintf("For Hokuyo:>>uartbox('COM1' ,19200,8,0,1,0,50);\n");
  mexPrintf("For   SICK:>>uartbox('COM1' ,500000,8,0,1,0);\n");
  mexPrintf(DASHES);
  mexPrintf("Port    : 'COM1','COM2',...,'COM10',... up to 'COM99'\n");
  mexPrintf("BaudRate: 600,1200,2400,4800,9600,14400,19200,38400,57600,115200\n");
  mexPrintf("ByteSize: 8,7\n");
  mexPrintf("Parity  : 0(none),1(odd),2(even),3(mark),4(space)\n");
  mexPrintf("StopBits: 1(1bit),1.5(1.5bit),2(2bit)\n");
  mexPrintf("FlowCtl : 0(none),1(Xon/Xoff),2(hardware),3(disable)\n");
  mexPrintf("        : 4(RTS=0,DTR=0),5(RTS=0,DTR=1),6(RTS=1,DTR=0),7(RTS=1,DTR=1)\n");
  mexPrintf("Sleep   : 0-32767[mS]\n");
  mexPrintf("            0(no sleep interval consumes high cpu power)\n");
  mexPrintf("          100(100mS sleep interval requires less cpu power)defalut\n");
  mexPrintf("Ring buffer size = %d bytes\n", (int)RING_KEPT_BYTES);
  mexPrintf(DASHES);
  mexPrintf("Init    : uartbox('COM1',BaudRate,ByteSize,Parity,StopBits,Flwctl,Sleep)\n");
  mexPrintf("Getc    : uint8_data = uartbox([]);\n");
  mexPrintf("Putc    : status = uartbox(uint8_data);\n");
  mexPrintf("Getflag : [CTS,DSR,RING,CD] = uartbox;\n");
  mexPrintf(DASHES);
  mexPrintf("RS232C asynchronous communication program by Karvo\n");
  mexPrintf(BUILD_LINE "\n");
  mexPrintf("\n");
  mexPrintf("[%s] Build %s " HOME_PAGE "\n", SOURCE_TAG, BUILD_DATE);
  mexPrintf(DASHES);
}

/*
** Ends the call in the host's error. The host does not return from
** mexErrMsgTxt; callers still return straight after, so that a host that
** did would not run on into the step that failed.
*/
static void failWithUsage(int site)
{
  mexPrintf("Error in %s[%d]\n", SOURCE_TAG, site);
  printUsage();
  mexErrMsgTxt(" ");
}

/* Registered with the host at Init; runs when the extension is cleared. */
static void closeAtExit(void)
{
  if (shutdownPort())
    printUsage();
}

static void handleInit(int nrhs, const mxArray *prhs[])
{
  char devicePath[DEVICE_PATH_BYTES] = {0};

  if (nrhs == 7)
    readSleepArgument(prhs[6]);
  int site = makeDevicePath(prhs[0], elementCount(prhs[0]), devicePath);
  if (site != 0) {
    failWithUsage(site);
    return;
  }
  mexPrintf("[Port=%s,", devicePath);
  if (probePort(devicePath) != 0) {
    failWithUsage(SITE_PROBE_EXIT);
    return;
  }
  site = parseLineSettings(prhs);
  if (site != 0) {
    failWithUsage(site);
    return;
  }
  if (openPort(devicePath) != 0) {
    failWithUsage(SITE_OPEN_EXIT);
    return;
  }
  (void)mexAtExit(closeAtExit);
  completeInit();
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (!portOpen) {
    if (nrhs == 6 || nrhs == 7)
      handleInit(nrhs, prhs);
    else
      failWithUsage(SITE_ARGC_EXIT);
    return;
  }

  printReaderNotes();
  if (nlhs == 0 && nrhs == 0) {
    failWithUsage(SITE_NO_ARGS_EXIT);
    return;
  }
  if (nlhs == 4) {
    handleGetflag(plhs);
    return;
  }
  /* x = uartbox, with no argument to look at, reads like Getc. */
  size_t count = nrhs == 0 ? 0 : elementCount(prhs[0]);
  if (count == 0) {
    handleGetc(plhs);
    return;
  }
  handlePutc(prhs[0], count);
}
