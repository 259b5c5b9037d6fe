/*
** The gateway: the one entry point the host calls, the dispatch of the four
** call forms, the Init sequence and the error exit.
*/
#include "banner.h"
#include "port.h"
#include "receive.h"
#include "settings.h"
#include "transmit.h"

static size_t elementCount(const mxArray *a)
{
  return (size_t)mxGetM(a) * (size_t)mxGetN(a);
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
