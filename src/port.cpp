/*
** A port's life: the probe that reads the port's settings, the open that
** applies them, the last steps of the open, and the release that lets
** everything go again. Each works on the record it is given.
*/
#include <string.h>

#include "port.h"
#include "receive.h"

static const DWORD OPEN_FLAGS =
  FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;
static const DWORD PURGE_ALL =
  PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

void initRecord(PortRecord *p)
{
  p->portOpen = 0;
  p->pollIntervalMs = 100;
  p->waitsOnDevice = 0;
  p->flowCtl = 0;
  p->portHandle = INVALID_HANDLE_VALUE;
  memset(&p->portDcb, 0, sizeof p->portDcb);
  memset(&p->portTimeouts, 0, sizeof p->portTimeouts);
  memset(&p->txOverlapped, 0, sizeof p->txOverlapped);
  p->readerThread = NULL;
  p->readerThreadId = 0;
  p->initProcessId = 0;
  initReceiveState(&p->rx);
}

HANDLE openDevice(const char *devicePath)
{
  return CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     OPEN_FLAGS, NULL);
}

/* Reads the last error first, before any other call can replace it. */
static void printStepFailure(const char *step, int site)
{
  char text[256];
  (void)wsprintfA(text, "%s Failed GetLastError = %d", step, (int)GetLastError());
  mexPrintf("%s %s line %d %s\n", text, SOURCE_TAG, site, BUILD_DATE);
}

static void printOpenFailure(int site)
{
  printStepFailure("CreateFile", site);
}

void prepareSettings(PortRecord *p)
{
  p->portDcb.fBinary = 1;
  p->portDcb.fAbortOnError = 0;
  p->portDcb.EvtChar = 0x0D;
  p->portTimeouts.ReadIntervalTimeout = MAXDWORD;
  p->portTimeouts.ReadTotalTimeoutMultiplier = 50;
  p->portTimeouts.ReadTotalTimeoutConstant = 0;
  p->portTimeouts.WriteTotalTimeoutMultiplier = 50;
  p->portTimeouts.WriteTotalTimeoutConstant = 0;
}

int probePort(PortRecord *p, const char *devicePath)
{
  p->portHandle = openDevice(devicePath);
  if (p->portHandle == INVALID_HANDLE_VALUE) {
    printOpenFailure(SITE_PROBE_NOTE);
    return -1;
  }
  /* Cleared first so that nothing of an earlier probe survives a failed read. */
  memset(&p->portDcb, 0, sizeof p->portDcb);
  p->portDcb.DCBlength = sizeof p->portDcb;
  (void)GetCommState(p->portHandle, &p->portDcb);
  (void)CloseHandle(p->portHandle);
  p->portHandle = INVALID_HANDLE_VALUE;
  prepareSettings(p);
  return 0;
}

/*
** A refused queue size, timeout or line setting fails the open: the port
** would otherwise run on settings other than those asked for.
*/
int configurePort(PortRecord *p)
{
  DWORD errors = 0;
  (void)ClearCommError(p->portHandle, &errors, NULL);
  if (!SetupComm(p->portHandle, QUEUE_BYTES, QUEUE_BYTES))
    return STEP_SETUP_QUEUES;
  (void)PurgeComm(p->portHandle, PURGE_ALL);
  if (!SetCommTimeouts(p->portHandle, &p->portTimeouts))
    return STEP_SET_TIMEOUTS;
  (void)SetCommMask(p->portHandle, 0);
  (void)SetCommMask(p->portHandle, EV_RXCHAR);
  if (!SetCommState(p->portHandle, &p->portDcb))
    return STEP_SET_STATE;
  /* DTR goes up in every mode, mode 3 included. */
  (void)EscapeCommFunction(p->portHandle, SETDTR);
  return CONFIGURED;
}

int applyFixedLevels(PortRecord *p)
{
  if (p->flowCtl < 4 || p->flowCtl > 7)
    return 0;
  int rts = (p->flowCtl - 4) >> 1;
  int dtr = (p->flowCtl - 4) & 1;
  (void)EscapeCommFunction(p->portHandle, rts ? SETRTS : CLRRTS);
  (void)EscapeCommFunction(p->portHandle, dtr ? SETDTR : CLRDTR);
  return 2 * rts + dtr + 1;
}

int openPort(PortRecord *p, const char *devicePath)
{
  static const char *const STEP_NAME[] = {"", "SetupComm", "SetCommTimeouts", "SetCommState"};
  static const int STEP_SITE[] = {0, SITE_SETUP_QUEUES_NOTE, SITE_SET_TIMEOUTS_NOTE,
                                  SITE_SET_STATE_NOTE};
  if (p->portOpen)
    return 0;
  p->portHandle = openDevice(devicePath);
  if (p->portHandle == INVALID_HANDLE_VALUE) {
    printOpenFailure(SITE_OPEN_NOTE);
    return -1;
  }
  int step = configurePort(p);
  if (step != CONFIGURED) {
    /* A port that will not take its settings is let go again at once. */
    printStepFailure(STEP_NAME[step], STEP_SITE[step]);
    (void)CloseHandle(p->portHandle);
    p->portHandle = INVALID_HANDLE_VALUE;
    return -1;
  }
  int levels = applyFixedLevels(p);
  if (levels != 0)
    mexPrintf("Set[RTS=%d,DTR=%d]\n", (levels - 1) >> 1, (levels - 1) & 1);
  return 0;
}

void completeInit(PortRecord *p, void (*atExit)(void))
{
  p->initProcessId = GetCurrentProcessId();
  initReaderLock(p);
  if (atExit != NULL)
    (void)mexAtExit(atExit);
  p->portOpen = 1;
  startReader(p);

  DWORD errors = 0;
  COMSTAT stat;
  memset(&stat, 0, sizeof stat);
  (void)ClearCommError(p->portHandle, &errors, &stat);

  memset(&p->txOverlapped, 0, sizeof p->txOverlapped);
  p->txOverlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (p->txOverlapped.hEvent == NULL && !p->waitsOnDevice)
    mexPrintf("Event Err %s line %d %s\n", SOURCE_TAG, SITE_EVENT_NOTE, BUILD_DATE);
}

/*
** A forked copy's release: the parent still reads and writes the port, so
** no wait for a reader that is not here, no line change, no purge, and no
** lock that the reader may have held at the fork. Only the copies of the
** handles go.
*/
static void releaseForkedCopy(PortRecord *p)
{
  p->portOpen = 0;
  if (p->txOverlapped.hEvent != NULL)
    (void)CloseHandle(p->txOverlapped.hEvent);
  p->txOverlapped.hEvent = NULL;
  if (p->readerThread != NULL)
    (void)CloseHandle(p->readerThread);
  p->readerThread = NULL;
  (void)CloseHandle(p->portHandle);
  p->portHandle = INVALID_HANDLE_VALUE;
}

int releasePort(PortRecord *p)
{
  if (p->portOpen != 1)
    return 0;
  if (GetCurrentProcessId() != p->initProcessId) {
    releaseForkedCopy(p);
    return 0;
  }
  p->portOpen = 0;
  p->flowCtl = 0;
  stopReader(p);
  if (!p->waitsOnDevice)
    printReaderNotes(p);

  (void)EscapeCommFunction(p->portHandle, CLRDTR);
  (void)SetCommMask(p->portHandle, 0);
  if (p->txOverlapped.hEvent != NULL) {
    (void)CloseHandle(p->txOverlapped.hEvent);
    p->txOverlapped.hEvent = NULL;
  }
  (void)PurgeComm(p->portHandle, PURGE_ALL);
  (void)CloseHandle(p->portHandle);
  p->portHandle = INVALID_HANDLE_VALUE;
  deleteReaderLock(p);
  /* As a fresh load has it, for a host that keeps the module. */
  p->pollIntervalMs = 100;
  return 1;
}
