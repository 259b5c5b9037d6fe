/*
** The transmit path and the modem lines: Putc writes a uint8 array and
** returns once it has left the driver; Getflag reads CTS, DSR, RING and CD.
** The engine's write and line query share the same steps without a word on
** the console.
*/
#include <string.h>

#include "receive.h"
#include "transmit.h"

static void printWriteNote(int site, DWORD value)
{
  mexPrintf("[%s]%d lasterror=%d\n", SOURCE_TAG, site, (int)value);
}

/*
** One overlapped write of all the bytes, waited for to its end. Without
** the record's write event a private one serves this write, so that the
** wait is for this write alone; *privateEvent is then that event, for the
** caller to close after its flush. A write that ends short (the write
** timeouts ran out on a stalled line) is a failure, not passed off as
** sent. With report, the call forms' console lines tell what happened.
** Returns 0, or the error; *sent: what the driver took; *started: whether
** the write was made at all (no event could be had otherwise).
*/
static DWORD writeAll(PortRecord *p, const unsigned char *bytes, size_t count, size_t *sent,
                      int report, int *started, HANDLE *privateEvent)
{
  *sent = 0;
  *started = 0;
  *privateEvent = NULL;
  if (p->txOverlapped.hEvent == NULL) {
    *privateEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (*privateEvent == NULL) {
      DWORD error = GetLastError();
      if (report)
        printWriteNote(SITE_WRITE_NOTE, error);
      return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    p->txOverlapped.hEvent = *privateEvent;
  }
  *started = 1;

  DWORD failure = 0;
  while (count > 0) {
    DWORD n = count > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)count;
    DWORD written = 0;
    (void)ResetEvent(p->txOverlapped.hEvent);
    if (WriteFile(p->portHandle, bytes, n, &written, &p->txOverlapped)) {
      if (report)
        printWriteNote(SITE_WRITE_AT_ONCE_NOTE, written);
    } else {
      DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!GetOverlappedResult(p->portHandle, &p->txOverlapped, &written, TRUE))
          failure = GetLastError();
        else if (written < n)
          failure = ERROR_TIMEOUT;
      } else if (error != 0) {
        failure = error;
      }
      if (failure != 0 && report)
        printWriteNote(SITE_WRITE_NOTE, failure);
    }
    *sent += written < n ? written : n;
    if (failure != 0)
      break;
    bytes += n;
    count -= n;
  }
  wakeReader(p);
  return failure;
}

static void dropPrivateEvent(PortRecord *p, HANDLE privateEvent)
{
  if (privateEvent != NULL) {
    p->txOverlapped.hEvent = NULL;
    (void)CloseHandle(privateEvent);
  }
}

void handlePutc(PortRecord *p, const mxArray *data, size_t count)
{
  if (!mxIsUint8(data)) {
    mexPrintf("This program supports only uint8 array data\n");
    return;
  }
  const unsigned char *bytes = (const unsigned char *)mxGetPr(data);
  size_t sent = 0;
  int started = 0;
  HANDLE privateEvent = NULL;
  DWORD failure = writeAll(p, bytes, count, &sent, 1, &started, &privateEvent);
  if (!started)
    return;
  /* A flush that could not empty the output is reported too. */
  if (!FlushFileBuffers(p->portHandle) && failure == 0)
    printWriteNote(SITE_WRITE_NOTE, GetLastError());
  dropPrivateEvent(p, privateEvent);
}

/* What the driver still holds to send; 0 where it does not say. */
static DWORD outputQueued(PortRecord *p)
{
  DWORD errors = 0;
  COMSTAT stat;
  memset(&stat, 0, sizeof stat);
  if (!ClearCommError(p->portHandle, &errors, &stat))
    return 0;
  return stat.cbOutQue;
}

/*
** A flush that gives up drops what the driver lets it drop; what it still
** holds afterwards leaves once the line frees, and so counts as sent.
*/
DWORD sendBytes(PortRecord *p, const unsigned char *bytes, size_t count, size_t *sent)
{
  int started = 0;
  HANDLE privateEvent = NULL;
  DWORD failure = writeAll(p, bytes, count, sent, 0, &started, &privateEvent);
  if (!started)
    return failure;
  DWORD before = outputQueued(p);
  if (!FlushFileBuffers(p->portHandle)) {
    DWORD error = GetLastError();
    DWORD after = outputQueued(p);
    DWORD dropped = before > after ? before - after : 0;
    *sent = *sent > dropped ? *sent - dropped : 0;
    if (failure == 0)
      failure = error;
  }
  dropPrivateEvent(p, privateEvent);
  return failure;
}

DWORD modemLines(PortRecord *p)
{
  DWORD status = 0;
  /* A failed query leaves the word unset: all four lines read as off. */
  if (!GetCommModemStatus(p->portHandle, &status))
    status = 0;
  return status;
}

void handleGetflag(PortRecord *p, mxArray *plhs[])
{
  static const DWORD LINE_BITS[4] = {MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
  DWORD status = modemLines(p);
  for (int i = 0; i < 4; i++) {
    plhs[i] = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(plhs[i]) = (status & LINE_BITS[i]) ? 1.0 : 0.0;
  }
}
