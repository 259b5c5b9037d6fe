/*
** The receive path: a reader thread takes what the driver's input queue
** holds and appends it to the record's ring, which keeps the newest bytes,
** or, where the sender can be held (the line's flow control, or always for
** the engine's ports), stops taking while the ring is full.
**
** Two readers share the pass that moves the bytes. The call forms' reader
** keeps a clock: Init's Sleep, as schedule.cpp paces it. The engine's
** reader waits on the device (the communications event for received
** bytes), so a reply is in the ring as soon as the driver has it and an
** idle port costs nothing; a close ends that wait by setting the event
** mask again, and a take that makes room in a full ring wakes it.
**
** rxLock guards the ring, each read with its copy, and the reader's pending
** diagnostics. The reader never calls the host: the call forms' diagnostics
** wait in the record until the host's thread prints them, and the engine
** keeps the device's end as a state of the record.
*/
#include <string.h>

#include "receive.h"
#include "schedule.h"

static unsigned WINAPI readerThreadMain(void *arg);

void initReceiveState(ReceiveState *rx)
{
  rx->readerRunning = 1;
  memset(&rx->ring, 0, sizeof rx->ring);
  rx->chunk = NULL;
  rx->bytesRead = 0;
  memset(&rx->overlapped, 0, sizeof rx->overlapped);
  rx->drained = NULL;
  rx->noteCount = 0;
  rx->notesDropped = 0;
  rx->queryFailing = 0;
  rx->pause = 0;
  rx->leftQueued = 0;
  rx->lineWaits = 0;
  rx->wake = NULL;
  rx->arrived = NULL;
  rx->readerEnded = 0;
  rx->goneError = 0;
}

void initReaderLock(PortRecord *p)
{
  InitializeCriticalSection(&p->rxLock);
}

/* Armed afresh at every start: a host may run the at-exit handler and keep
** the module, and the next Init's reader must not find the last one's stop. */
void startReader(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  rx->readerRunning = 1;
  rx->readerEnded = 0;
  rx->goneError = 0;
  /* Taken here, not by the reader: the release resets the mode before it
  ** stops the reader, which may not have started yet. */
  rx->lineWaits = p->waitsOnDevice || p->flowCtl == 1 || p->flowCtl == 2;
  /* Without it the reader just sleeps its pauses out. */
  rx->wake = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (p->waitsOnDevice)
    rx->arrived = CreateEventA(NULL, FALSE, FALSE, NULL);
  unsigned id = 0;
  p->readerThread = (HANDLE)_beginthreadex(NULL, 0, readerThreadMain, p, 0, &id);
  p->readerThreadId = id;
}

/* Whether the reader has ended; a reader with no exit code to be had is
** judged by its own mark, so that the module never goes while it still
** runs in it. */
static int readerGone(PortRecord *p, int *ownMark)
{
  DWORD code = STILL_ACTIVE;
  if (GetExitCodeThread(p->readerThread, &code))
    return code != STILL_ACTIVE;
  if (p->readerThread == NULL)
    return 1;
  *ownMark = 1;
  return p->rx.readerEnded != 0;
}

/*
** The whole stop: the reader's flag is cleared, a read still in flight is
** aborted so that it cannot hold the wait, and its pause is ended; then
** the reader is waited for. The call forms' reader is looked at every half
** second, as it always has been. The engine's reader may be about to wait
** on the device when the mask is set, which would not end that wait: the
** mask is set again at each look, every millisecond, until it has ended.
*/
void stopReader(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  rx->readerRunning = 0;
  (void)PurgeComm(p->portHandle, PURGE_RXABORT);
  wakeReader(p);
  int ownMark = 0;
  if (p->waitsOnDevice) {
    do {
      (void)SetCommMask(p->portHandle, EV_RXCHAR);
      wakeReader(p);
      Sleep(1);
    } while (!readerGone(p, &ownMark));
  } else {
    do {
      Sleep(500);
    } while (!readerGone(p, &ownMark));
  }
  if (ownMark)
    Sleep(50); /* the few steps after its mark */
  if (p->readerThread != NULL)
    (void)CloseHandle(p->readerThread);
  p->readerThread = NULL;
  if (rx->wake != NULL)
    (void)CloseHandle(rx->wake);
  rx->wake = NULL;
  if (rx->arrived != NULL)
    (void)CloseHandle(rx->arrived);
  rx->arrived = NULL;
}

/* Host's thread: a write usually brings an answer, a take may have made
** room, and a stop should not wait out a long pause. */
void wakeReader(PortRecord *p)
{
  if (p->rx.wake != NULL)
    (void)SetEvent(p->rx.wake);
}

void deleteReaderLock(PortRecord *p)
{
  DeleteCriticalSection(&p->rxLock);
}

/* Caller holds rxLock. */
static void noteReadError(ReceiveState *rx, DWORD error)
{
  if (rx->noteCount < NOTE_SLOTS)
    (void)wsprintfA(rx->notes[rx->noteCount++], "[%s]%d lasterror=%d\n", SOURCE_TAG,
                    SITE_READ_NOTE, (int)error);
  else
    rx->notesDropped++;
}

/* Host's thread: prints and forgets the reader's pending diagnostics. */
void printReaderNotes(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  char notes[NOTE_SLOTS][NOTE_BYTES];
  int count;
  unsigned dropped;

  EnterCriticalSection(&p->rxLock);
  count = rx->noteCount;
  dropped = rx->notesDropped;
  memcpy(notes, rx->notes, sizeof notes);
  rx->noteCount = 0;
  rx->notesDropped = 0;
  LeaveCriticalSection(&p->rxLock);

  for (int i = 0; i < count; i++)
    mexPrintf("%s", notes[i]);
  if (dropped > 0)
    mexPrintf("[%s]%d %u more read errors not shown\n", SOURCE_TAG, SITE_READ_NOTE,
              dropped);
}

/* Caller holds rxLock. Past the ring's size the oldest bytes give way. */
static void storeChunk(ReceiveRing *r, const unsigned char *src, DWORD len)
{
  while (len > 0) {
    DWORD tail = (r->head + r->len) & r->mask;
    DWORD take = r->mask + 1 - tail;
    if (take > len)
      take = len;
    memcpy(r->bytes + tail, src, take);
    src += take;
    len -= take;
    r->len += take;
    if (r->len > r->kept) {
      r->head = (r->head + (r->len - r->kept)) & r->mask;
      r->len = r->kept;
      r->overwritten = 1;
    }
  }
}

/* Caller holds rxLock: the oldest max bytes, in order. */
static DWORD takeChunk(ReceiveRing *r, unsigned char *dst, DWORD max)
{
  DWORD k = r->len < max ? r->len : max;
  DWORD first = r->mask + 1 - r->head;
  if (first > k)
    first = k;
  memcpy(dst, r->bytes + r->head, first);
  memcpy(dst + first, r->bytes, k - first);
  r->head = (r->head + k) & r->mask;
  r->len -= k;
  if (r->len == 0) {
    r->head = 0;
    r->overwritten = 0;
  }
  return k;
}

/* A pause that a write or the stop may end early. Returns 1 if it was. */
static int readerWait(ReceiveState *rx, DWORD ms)
{
  /* Sleep 0 gives up the time slice; a wait of 0 would not. */
  if (rx->wake == NULL || ms == 0) {
    Sleep(ms);
    return 0;
  }
  return WaitForSingleObject(rx->wake, ms) == WAIT_OBJECT_0;
}

/* The engine's reader: the device has gone (a failed query or read), and
** the host's thread is told at once. */
static void noteGone(PortRecord *p, DWORD error)
{
  if (!p->waitsOnDevice || p->rx.goneError != 0)
    return;
  p->rx.goneError = error != 0 ? error : ERROR_BAD_COMMAND;
  if (p->rx.arrived != NULL)
    (void)SetEvent(p->rx.arrived);
}

/* Returns what the line brought since the pass before. */
static DWORD readerPass(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  DWORD errors = 0;
  COMSTAT stat;
  memset(&stat, 0, sizeof stat);
  /* A failed query gives no count: treat it as an empty queue. A device
  ** that has gone fails every query, so a run of failures is told once. */
  DWORD n = 0;
  if (ClearCommError(p->portHandle, &errors, &stat)) {
    n = stat.cbInQue;
    rx->queryFailing = 0;
  } else if (!rx->queryFailing) {
    DWORD error = GetLastError();
    rx->queryFailing = 1;
    EnterCriticalSection(&p->rxLock);
    noteReadError(rx, error);
    LeaveCriticalSection(&p->rxLock);
    noteGone(p, error);
  }

  DWORD arrived = n > rx->leftQueued ? n - rx->leftQueued : 0;
  rx->leftQueued = n;

  if (n == 0 || rx->overlapped.hEvent == NULL) {
    if (rx->overlapped.hEvent != NULL)
      (void)ResetEvent(rx->overlapped.hEvent);
    else
      rx->overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    return arrived;
  }
  if (n > QUEUE_BYTES)
    n = READ_CAP;

  EnterCriticalSection(&p->rxLock);
  ReceiveRing *r = &rx->ring;
  DWORD room = r->kept - r->len;
  n = bytesToTake(n, room, r->overwritten, rx->lineWaits);
  if (n == 0) {
    LeaveCriticalSection(&p->rxLock);
    return arrived;
  }
  DWORD readError = 0;
  rx->bytesRead = 0;
  if (!ReadFile(p->portHandle, rx->chunk, n, &rx->bytesRead, &rx->overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
      (void)GetOverlappedResult(p->portHandle, &rx->overlapped, &rx->bytesRead, TRUE);
    else if (error != 0) {
      noteReadError(rx, error);
      readError = error;
    }
  }
  if (rx->bytesRead > n)
    rx->bytesRead = n;
  storeChunk(r, rx->chunk, rx->bytesRead);
  rx->leftQueued -= rx->bytesRead;
  LeaveCriticalSection(&p->rxLock);

  (void)ResetEvent(rx->overlapped.hEvent);
  if (p->waitsOnDevice) {
    if (rx->bytesRead > 0 && rx->arrived != NULL)
      (void)SetEvent(rx->arrived);
    if (readError == ERROR_BAD_COMMAND)
      noteGone(p, readError);
  }
  return arrived;
}

static void runOnClock(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  DWORD interval = pollInterval(p->pollIntervalMs);
  rx->pause = interval;
  while (rx->readerRunning) {
    rx->pause = pauseAfterPass(rx->pause, readerPass(p), interval);
    if (readerWait(rx, rx->pause))
      rx->pause = pauseAfterWake();
  }
}

/* How long the engine's reader waits before it looks again when the
** device cannot be waited on: the ring is full, the device has gone, or
** the system refused the wait. A take, a close or a flush wakes it. */
static const DWORD IDLE_LOOK_MS = 1000;
static const DWORD REFUSED_WAIT_MS = 10;

static void runOnDevice(PortRecord *p)
{
  ReceiveState *rx = &p->rx;
  OVERLAPPED waitOverlapped;
  memset(&waitOverlapped, 0, sizeof waitOverlapped);
  waitOverlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

  while (rx->readerRunning) {
    (void)readerPass(p);
    if (!rx->readerRunning)
      break;
    if (rx->goneError != 0 || rx->leftQueued > 0) {
      (void)readerWait(rx, rx->goneError != 0 || rx->ring.len >= rx->ring.kept
                             ? IDLE_LOOK_MS : 0);
      continue;
    }
    DWORD mask = 0;
    if (waitOverlapped.hEvent != NULL)
      (void)ResetEvent(waitOverlapped.hEvent);
    if (WaitCommEvent(p->portHandle, &mask,
                      waitOverlapped.hEvent != NULL ? &waitOverlapped : NULL))
      continue;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD unused = 0;
      (void)GetOverlappedResult(p->portHandle, &waitOverlapped, &unused, TRUE);
    } else {
      (void)readerWait(rx, REFUSED_WAIT_MS);
    }
  }
  if (waitOverlapped.hEvent != NULL)
    (void)CloseHandle(waitOverlapped.hEvent);
}

static unsigned WINAPI readerThreadMain(void *arg)
{
  PortRecord *p = (PortRecord *)arg;
  ReceiveState *rx = &p->rx;
  memset(&rx->overlapped, 0, sizeof rx->overlapped);
  /* Without its own event a read cannot be waited for safely; a pass
  ** then tries again to make one before it reads. */
  rx->overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  (void)SetCommMask(p->portHandle, EV_RXCHAR);

  EnterCriticalSection(&p->rxLock);
  rx->ring.head = 0;
  rx->ring.len = 0;
  rx->ring.overwritten = 0;
  LeaveCriticalSection(&p->rxLock);
  rx->queryFailing = 0;
  rx->leftQueued = 0;

  if (p->waitsOnDevice)
    runOnDevice(p);
  else
    runOnClock(p);

  if (rx->overlapped.hEvent != NULL)
    (void)CloseHandle(rx->overlapped.hEvent);
  rx->overlapped.hEvent = NULL;
  rx->readerEnded = 1;
  return 0;
}

/*
** The ring is copied out under the lock and the lock left before the host
** makes the result: the host's array creation may not return here.
*/
void handleGetc(PortRecord *p, mxArray *plhs[])
{
  ReceiveState *rx = &p->rx;
  EnterCriticalSection(&p->rxLock);
  size_t k = takeChunk(&rx->ring, rx->drained, rx->ring.kept);
  LeaveCriticalSection(&p->rxLock);
  /* A full ring may have left bytes queued: they can come in now. */
  if (k == rx->ring.kept)
    wakeReader(p);

  mxArray *out = mxCreateDoubleMatrix(1, k, mxREAL);
  double *values = mxGetPr(out);
  for (size_t i = 0; i < k; i++)
    values[i] = (double)rx->drained[i];
  plhs[0] = out;
}

DWORD takeReceived(PortRecord *p, unsigned char *dst, DWORD max)
{
  ReceiveRing *r = &p->rx.ring;
  EnterCriticalSection(&p->rxLock);
  int wasFull = r->len >= r->kept;
  DWORD k = takeChunk(r, dst, max);
  LeaveCriticalSection(&p->rxLock);
  if (wasFull && k > 0)
    wakeReader(p);
  return k;
}

DWORD receivedCount(PortRecord *p)
{
  EnterCriticalSection(&p->rxLock);
  DWORD n = p->rx.ring.len;
  LeaveCriticalSection(&p->rxLock);
  return n;
}

void dropReceived(PortRecord *p)
{
  ReceiveRing *r = &p->rx.ring;
  EnterCriticalSection(&p->rxLock);
  int wasFull = r->len >= r->kept;
  r->head = 0;
  r->len = 0;
  r->overwritten = 0;
  LeaveCriticalSection(&p->rxLock);
  if (wasFull)
    wakeReader(p);
}
