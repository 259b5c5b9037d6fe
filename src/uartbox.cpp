/*
** The gateway: the one entry point the host calls, the dispatch of the four
** call forms, the Init sequence and the error exit.
*/
#include "banner.h"
#include "port.h"
#include "receive.h"
#include "settings.h"
#include "transmit.h"

/* The call forms' one port, with the receive storage of the ring's size. */
static PortRecord modulePort;
static unsigned char moduleRing[RING_BYTES];
static unsigned char moduleChunk[RING_BYTES];
static unsigned char moduleDrained[RING_KEPT_BYTES];

/* Gives the record its storage as the module loads. */
static struct ModulePortAtLoad {
  ModulePortAtLoad()
  {
    initRecord(&modulePort);
    modulePort.rx.ring.bytes = moduleRing;
    modulePort.rx.ring.mask = RING_MASK;
    modulePort.rx.ring.kept = RING_KEPT_BYTES;
    modulePort.rx.chunk = moduleChunk;
    modulePort.rx.drained = moduleDrained;
  }
} modulePortAtLoad;

/* The at-exit handler the Init tail registers: runs when the extension is
** cleared. */
static void shutdownPort(void)
{
  if (releasePort(&modulePort))
    printUsage();
}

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
    readSleepArgument(&modulePort, prhs[6]);
  int site = makeDevicePath(prhs[0], elementCount(prhs[0]), devicePath);
  if (site != 0) {
    failWithUsage(site);
    return;
  }
  mexPrintf("[Port=%s,", devicePath);
  if (probePort(&modulePort, devicePath) != 0) {
    failWithUsage(SITE_PROBE_EXIT);
    return;
  }
  site = parseLineSettings(&modulePort, prhs);
  if (site != 0) {
    failWithUsage(site);
    return;
  }
  if (openPort(&modulePort, devicePath) != 0) {
    failWithUsage(SITE_OPEN_EXIT);
    return;
  }
  completeInit(&modulePort, shutdownPort);
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (!modulePort.portOpen) {
    if (nrhs == 6 || nrhs == 7)
      handleInit(nrhs, prhs);
    else
      failWithUsage(SITE_ARGC_EXIT);
    return;
  }

  printReaderNotes(&modulePort);
  if (nlhs == 0 && nrhs == 0) {
    failWithUsage(SITE_NO_ARGS_EXIT);
    return;
  }
  if (nlhs == 4) {
    handleGetflag(&modulePort, plhs);
    return;
  }
  /* x = uartbox, with no argument to look at, reads like Getc. */
  size_t count = nrhs == 0 ? 0 : elementCount(prhs[0]);
  if (count == 0) {
    handleGetc(&modulePort, plhs);
    return;
  }
  handlePutc(&modulePort, prhs[0], count);
}
