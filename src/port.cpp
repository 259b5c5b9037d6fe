/*
** The port's life within one load of the extension: the probe that reads
** the port's settings, the open that applies them, the last steps of Init,
** and the at-exit handler that releases everything again.
*/
#include <string.h>

#include "banner.h"
#include "port.h"
#include "porthandle.h"
#include "portsettings.h"
#include "reader.h"
#include "receive.h"

/* The port lifecycle's record: port.h, portsettings.h, porthandle.h and
** reader.h give each part the names it uses. */
int portOpen = 0;
int pollIntervalMs = 100;
int flowCtl = 0;
HANDLE portHandle = INVALID_HANDLE_VALUE;
DCB portDcb;
COMMTIMEOUTS portTimeouts;
OVERLAPPED txOverlapped;
CRITICAL_SECTION rxLock;
HANDLE readerThread = NULL;
unsigned readerThreadId = 0;

/* The process whose Init opened the port: a copy made by fork inherits the
** module state but neither the reader nor the right to the line. */
static DWORD initProcessId = 0;

static const DWORD OPEN_FLAGS =
  FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;
static const DWORD PURGE_ALL =
  PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

static HANDLE openDevice(const char *devicePath)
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

/* A port that will not take its settings is let go again at once. */
static int releaseRefusedPort(const char *step, int site)
{
  printStepFailure(step, site);
  (void)CloseHandle(portHandle);
  portHandle = INVALID_HANDLE_VALUE;
  return -1;
}

int probePort(const char *devicePath)
{
  portHandle = openDevice(devicePath);
  if (portHandle == INVALID_HANDLE_VALUE) {
    printOpenFailure(SITE_PROBE_NOTE);
    return -1;
  }
  /* Cleared first so that nothing of an earlier probe survives a failed read. */
  memset(&portDcb, 0, sizeof portDcb);
  portDcb.DCBlength = sizeof portDcb;
  (void)GetCommState(portHandle, &portDcb);
  (void)CloseHandle(portHandle);
  portHandle = INVALID_HANDLE_VALUE;

  portDcb.fBinary = 1;
  portDcb.fAbortOnError = 0;
  portDcb.EvtChar = 0x0D;
  portTimeouts.ReadIntervalTimeout = MAXDWORD;
  portTimeouts.ReadTotalTimeoutMultiplier = 50;
  portTimeouts.ReadTotalTimeoutConstant = 0;
  portTimeouts.WriteTotalTimeoutMultiplier = 50;
  portTimeouts.WriteTotalTimeoutConstant = 0;
  return 0;
}

int openPort(const char *devicePath)
{
  if (portOpen)
    return 0;
  portHandle = openDevice(devicePath);
  if (portHandle == INVALID_HANDLE_VALUE) {
    printOpenFailure(SITE_OPEN_NOTE);
    return -1;
  }

  /* A refused queue size, timeout or line setting fails Init: the port
  ** would otherwise run on settings other than those the echo showed. */
  DWORD errors = 0;
  (void)ClearCommError(portHandle, &errors, NULL);
  if (!SetupComm(portHandle, QUEUE_BYTES, QUEUE_BYTES))
    return releaseRefusedPort("SetupComm", SITE_SETUP_QUEUES_NOTE);
  (void)PurgeComm(portHandle, PURGE_ALL);
  if (!SetCommTimeouts(portHandle, &portTimeouts))
    return releaseRefusedPort("SetCommTimeouts", SITE_SET_TIMEOUTS_NOTE);
  (void)SetCommMask(portHandle, 0);
  (void)SetCommMask(portHandle, EV_RXCHAR);
  if (!SetCommState(portHandle, &portDcb))
    return releaseRefusedPort("SetCommState", SITE_SET_STATE_NOTE);
  /* DTR goes up in every mode, mode 3 included. */
  (void)EscapeCommFunction(portHandle, SETDTR);

  switch (flowCtl) {
  case 4:
    (void)EscapeCommFunction(portHandle, CLRRTS);
    (void)EscapeCommFunction(portHandle, CLRDTR);
    mexPrintf("Set[RTS=0,DTR=0]\n");
    break;
  case 5:
    (void)EscapeCommFunction(portHandle, CLRRTS);
    (void)EscapeCommFunction(portHandle, SETDTR);
    mexPrintf("Set[RTS=0,DTR=1]\n");
    break;
  case 6:
    (void)EscapeCommFunction(portHandle, SETRTS);
    (void)EscapeCommFunction(portHandle, CLRDTR);
    mexPrintf("Set[RTS=1,DTR=0]\n");
    break;
  case 7:
    (void)EscapeCommFunction(portHandle, SETRTS);
    (void)EscapeCommFunction(portHandle, SETDTR);
    mexPrintf("Set[RTS=1,DTR=1]\n");
    break;
  default:
    break;
  }
  return 0;
}

/* The last steps of a successful Init; the port is open from here on. */
void completeInit(void)
{
  initProcessId = GetCurrentProcessId();
  initReaderLock();
  (void)mexAtExit(shutdownPort);
  portOpen = 1;
  startReader();

  DWORD errors = 0;
  COMSTAT stat;
  memset(&stat, 0, sizeof stat);
  (void)ClearCommError(portHandle, &errors, &stat);

  memset(&txOverlapped, 0, sizeof txOverlapped);
  txOverlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (txOverlapped.hEvent == NULL)
    mexPrintf("Event Err %s line %d %s\n", SOURCE_TAG, SITE_EVENT_NOTE, BUILD_DATE);
}

/*
** A forked copy's at-exit handler: the parent still reads and writes the
** port, so no wait for a reader that is not here, no line change, no purge,
** and no lock that the reader may have held at the fork. Only the copies
** of the handles go.
*/
static void releaseForkedCopy(void)
{
  portOpen = 0;
  if (txOverlapped.hEvent != NULL)
    (void)CloseHandle(txOverlapped.hEvent);
  txOverlapped.hEvent = NULL;
  if (readerThread != NULL)
    (void)CloseHandle(readerThread);
  readerThread = NULL;
  (void)CloseHandle(portHandle);
  portHandle = INVALID_HANDLE_VALUE;
}

/* Registered with the host at Init; runs when the extension is cleared. */
void shutdownPort(void)
{
  if (portOpen != 1)
    return;
  if (GetCurrentProcessId() != initProcessId) {
    releaseForkedCopy();
    return;
  }
  portOpen = 0;
  flowCtl = 0;
  stopReader();
  printReaderNotes();

  (void)EscapeCommFunction(portHandle, CLRDTR);
  (void)SetCommMask(portHandle, 0);
  if (txOverlapped.hEvent != NULL) {
    (void)CloseHandle(txOverlapped.hEvent);
    txOverlapped.hEvent = NULL;
  }
  (void)PurgeComm(portHandle, PURGE_ALL);
  (void)CloseHandle(portHandle);
  portHandle = INVALID_HANDLE_VALUE;
  deleteReaderLock();
  /* As a fresh load has it, for a host that keeps the module. */
  pollIntervalMs = 100;
  printUsage();
}
