/*
** The receive path: a reader thread polls the driver's input queue and
** appends what it reads to a ring that keeps the newest bytes, or, where
** the line's flow control can hold the sender, stops taking while the ring
** is full; Getc takes everything stored since the previous Getc. How long
** the reader pauses between two passes, and how much a pass takes when the
** ring is full, is schedule.cpp's.
**
** rxLock guards the ring, its count, each read with its copy, and the
** reader's pending diagnostics. The reader never calls the host: its
** diagnostics wait in fixed storage until the host's thread prints them.
*/
#include <string.h>

#include <atomic>

#include "porthandle.h"
#include "portsettings.h"
#include "reader.h"
#include "receive.h"
#include "schedule.h"

/* The receive storage. */
std::atomic<int> readerRunning(1);
unsigned char rxRing[RING_BYTES];
int32_t rxCount = 0;
unsigned char rxChunk[RING_BYTES];
DWORD rxBytesRead = 0;
OVERLAPPED rxOverlapped;

static unsigned char rxDrained[RING_KEPT_BYTES]; /* host's thread only */
static char rxNotes[NOTE_SLOTS][NOTE_BYTES]; /* under rxLock */
static int rxNoteCount = 0;
static unsigned rxNotesDropped = 0;
static int rxQueryFailing = 0;          /* reader only */
static DWORD rxPause = 0;               /* reader only: its last pause, 0 if woken */
static DWORD rxLeftQueued = 0;          /* reader only: what its last pass left queued */
static int rxLineWaits = 0;             /* set at start: the line holds the sender */
static HANDLE rxWake = NULL;            /* ends the reader's pause early */
static std::atomic<int> readerEnded(0); /* the reader's last step */

static unsigned WINAPI readerThreadMain(void *unused);

void initReaderLock(void)
{
  InitializeCriticalSection(&rxLock);
}

/* Armed afresh at every start: a host may run the at-exit handler and keep
** the module, and the next Init's reader must not find the last one's stop. */
void startReader(void)
{
  readerRunning = 1;
  readerEnded = 0;
  /* Taken here, not by the reader: the at-exit handler resets the mode
  ** before it stops the reader, which may not have started yet. */
  rxLineWaits = flowCtl == 1 || flowCtl == 2;
  /* Without it the reader just sleeps its pauses out. */
  rxWake = CreateEventA(NULL, FALSE, FALSE, NULL);
  unsigned id = 0;
  readerThread = (HANDLE)_beginthreadex(NULL, 0, readerThreadMain, NULL, 0, &id);
  readerThreadId = id;
}

/*
** The whole stop: the reader's flag is cleared, a read still in flight is
** aborted so that it cannot hold the wait, and its pause is ended; then
** the reader is waited for. A reader that never started (no handle, so no
** exit code) ends the wait at once.
*/
void stopReader(void)
{
  readerRunning = 0;
  (void)PurgeComm(portHandle, PURGE_RXABORT);
  wakeReader();
  DWORD code = STILL_ACTIVE;
  int ownMark = 0;
  do {
    Sleep(500);
    if (GetExitCodeThread(readerThread, &code))
      continue;
    if (readerThread == NULL)
      break;
    /* No exit code to be had: the reader's own mark serves, so that the
    ** module never goes while the reader still runs in it. */
    ownMark = 1;
    code = readerEnded ? 0 : STILL_ACTIVE;
  } while (code == STILL_ACTIVE);
  if (ownMark)
    Sleep(50); /* the few steps after its mark */
  if (readerThread != NULL)
    (void)CloseHandle(readerThread);
  readerThread = NULL;
  if (rxWake != NULL)
    (void)CloseHandle(rxWake);
  rxWake = NULL;
}

/* Host's thread: a write usually brings an answer, and a stop should not
** wait out a long pause. */
void wakeReader(void)
{
  if (rxWake != NULL)
    (void)SetEvent(rxWake);
}

void deleteReaderLock(void)
{
  DeleteCriticalSection(&rxLock);
}

/* Caller holds rxLock. */
static void noteReadError(DWORD error)
{
  if (rxNoteCount < NOTE_SLOTS)
    (void)wsprintfA(rxNotes[rxNoteCount++], "[%s]%d lasterror=%d\n", SOURCE_TAG,
                    SITE_READ_NOTE, (int)error);
  else
    rxNotesDropped++;
}

/* Host's thread: prints and forgets the reader's pending diagnostics. */
void printReaderNotes(void)
{
  char notes[NOTE_SLOTS][NOTE_BYTES];
  int count;
  unsigned dropped;

  EnterCriticalSection(&rxLock);
  count = rxNoteCount;
  dropped = rxNotesDropped;
  memcpy(notes, rxNotes, sizeof notes);
  rxNoteCount = 0;
  rxNotesDropped = 0;
  LeaveCriticalSection(&rxLock);

  for (int i = 0; i < count; i++)
    mexPrintf("%s", notes[i]);
  if (dropped > 0)
    mexPrintf("[%s]%d %u more read errors not shown\n", SOURCE_TAG, SITE_READ_NOTE,
              dropped);
}

/*
** Caller holds rxLock. Byte j since the last drain goes to j & RING_MASK.
** Once past two rings the count steps back by one ring: that keeps both
** the index and the "ring has wrapped" state, and the count never overflows.
*/
static void storeChunk(const unsigned char *src, DWORD len)
{
  while (len > 0) {
    DWORD at = (DWORD)rxCount & RING_MASK;
    DWORD take = RING_BYTES - at;
    if (take > len)
      take = len;
    memcpy(rxRing + at, src, take);
    src += take;
    len -= take;
    rxCount += (int32_t)take;
    if (rxCount >= 2 * RING_BYTES)
      rxCount -= RING_BYTES;
  }
}

/* A pause that a write or the stop may end early. Returns 1 if it was. */
static int readerWait(DWORD ms)
{
  /* Sleep 0 gives up the time slice; a wait of 0 would not. */
  if (rxWake == NULL || ms == 0) {
    Sleep(ms);
    return 0;
  }
  return WaitForSingleObject(rxWake, ms) == WAIT_OBJECT_0;
}

/* Returns what the line brought since the pass before. */
static DWORD readerPass(void)
{
  DWORD errors = 0;
  COMSTAT stat;
  memset(&stat, 0, sizeof stat);
  /* A failed query gives no count: treat it as an empty queue. A device
  ** that has gone fails every query, so a run of failures is told once. */
  DWORD n = 0;
  if (ClearCommError(portHandle, &errors, &stat)) {
    n = stat.cbInQue;
    rxQueryFailing = 0;
  } else if (!rxQueryFailing) {
    DWORD error = GetLastError();
    rxQueryFailing = 1;
    EnterCriticalSection(&rxLock);
    noteReadError(error);
    LeaveCriticalSection(&rxLock);
  }

  DWORD arrived = n > rxLeftQueued ? n - rxLeftQueued : 0;
  rxLeftQueued = n;

  if (n == 0 || rxOverlapped.hEvent == NULL) {
    if (rxOverlapped.hEvent != NULL)
      (void)ResetEvent(rxOverlapped.hEvent);
    else
      rxOverlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    return arrived;
  }
  if (n > QUEUE_BYTES)
    n = READ_CAP;

  EnterCriticalSection(&rxLock);
  DWORD room = rxCount < RING_KEPT_BYTES ? (DWORD)(RING_KEPT_BYTES - rxCount) : 0;
  n = bytesToTake(n, room, rxCount > RING_KEPT_BYTES, rxLineWaits);
  if (n == 0) {
    LeaveCriticalSection(&rxLock);
    return arrived;
  }
  rxBytesRead = 0;
  if (!ReadFile(portHandle, rxChunk, n, &rxBytesRead, &rxOverlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
      (void)GetOverlappedResult(portHandle, &rxOverlapped, &rxBytesRead, TRUE);
    else if (error != 0)
      noteReadError(error);
  }
  if (rxBytesRead > n)
    rxBytesRead = n;
  storeChunk(rxChunk, rxBytesRead);
  rxLeftQueued -= rxBytesRead;
  LeaveCriticalSection(&rxLock);

  (void)ResetEvent(rxOverlapped.hEvent);
  return arrived;
}

static unsigned WINAPI readerThreadMain(void *unused)
{
  (void)unused;
  memset(&rxOverlapped, 0, sizeof rxOverlapped);
  /* Without its own event a read cannot be waited for safely; a pass
  ** then tries again to make one before it reads. */
  rxOverlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  (void)SetCommMask(portHandle, EV_RXCHAR);

  EnterCriticalSection(&rxLock);
  rxCount = 0;
  LeaveCriticalSection(&rxLock);
  rxQueryFailing = 0;
  rxLeftQueued = 0;
  DWORD interval = pollInterval(pollIntervalMs);
  rxPause = interval;

  while (readerRunning) {
    rxPause = pauseAfterPass(rxPause, readerPass(), interval);
    if (readerWait(rxPause))
      rxPause = pauseAfterWake();
  }

  if (rxOverlapped.hEvent != NULL)
    (void)CloseHandle(rxOverlapped.hEvent);
  rxOverlapped.hEvent = NULL;
  readerEnded = 1;
  return 0;
}

/*
** The ring is copied out under the lock and the lock left before the host
** makes the result: the host's array creation may not return here.
*/
void handleGetc(mxArray *plhs[])
{
  size_t k;

  EnterCriticalSection(&rxLock);
  if (rxCount <= RING_KEPT_BYTES) {
    k = (size_t)rxCount;
    memcpy(rxDrained, rxRing, k);
  } else {
    /* The newest bytes in arrival order: the oldest one held is dropped. */
    size_t start = ((size_t)rxCount + 1) & RING_MASK;
    size_t first = RING_BYTES - start;
    k = RING_KEPT_BYTES;
    if (first > k)
      first = k;
    memcpy(rxDrained, rxRing + start, first);
    memcpy(rxDrained + first, rxRing, k - first);
  }
  rxCount = 0;
  LeaveCriticalSection(&rxLock);
  /* A full ring may have left bytes queued: they can come in now. */
  if (k == RING_KEPT_BYTES)
    wakeReader();

  mxArray *out = mxCreateDoubleMatrix(1, k, mxREAL);
  double *values = mxGetPr(out);
  for (size_t i = 0; i < k; i++)
    values[i] = (double)rxDrained[i];
  plhs[0] = out;
}
