/*
** The transmit path and the modem lines: Putc writes a uint8 array and
** returns once it has left the driver; Getflag reads CTS, DSR, RING and CD.
*/
#include "porthandle.h"
#include "receive.h"
#include "transmit.h"

static void printWriteNote(int site, DWORD value)
{
  mexPrintf("[%s]%d lasterror=%d\n", SOURCE_TAG, site, (int)value);
}

/*
** One overlapped write of all the bytes, waited for to its end, then a
** flush. Without the write event from Init a private one serves this write,
** so that the wait is for this write alone. A write that ends short (the
** write timeouts ran out on a stalled line) or a flush that could not empty
** the output are reported, not passed off as sent.
*/
void handlePutc(const mxArray *data, size_t count)
{
  if (!mxIsUint8(data)) {
    mexPrintf("This program supports only uint8 array data\n");
    return;
  }
  const unsigned char *bytes = (const unsigned char *)mxGetPr(data);

  HANDLE privateEvent = NULL;
  if (txOverlapped.hEvent == NULL) {
    privateEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (privateEvent == NULL) {
      printWriteNote(SITE_WRITE_NOTE, GetLastError());
      return;
    }
    txOverlapped.hEvent = privateEvent;
  }

  int reported = 0;
  while (count > 0) {
    DWORD n = count > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)count;
    DWORD written = 0;
    (void)ResetEvent(txOverlapped.hEvent);
    if (WriteFile(portHandle, bytes, n, &written, &txOverlapped)) {
      printWriteNote(SITE_WRITE_AT_ONCE_NOTE, written);
    } else {
      DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!GetOverlappedResult(portHandle, &txOverlapped, &written, TRUE)) {
          printWriteNote(SITE_WRITE_NOTE, GetLastError());
          reported = 1;
        } else if (written < n) {
          printWriteNote(SITE_WRITE_NOTE, ERROR_TIMEOUT);
          reported = 1;
        }
      } else if (error != 0) {
        printWriteNote(SITE_WRITE_NOTE, error);
        reported = 1;
      }
    }
    if (reported)
      break;
    bytes += n;
    count -= n;
  }
  wakeReader();

  if (!FlushFileBuffers(portHandle) && !reported)
    printWriteNote(SITE_WRITE_NOTE, GetLastError());

  if (privateEvent != NULL) {
    txOverlapped.hEvent = NULL;
    (void)CloseHandle(privateEvent);
  }
}

void handleGetflag(mxArray *plhs[])
{
  static const DWORD LINE_BITS[4] = {MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
  DWORD status = 0;

  /* A failed query leaves the word unset: all four lines read as off. */
  if (!GetCommModemStatus(portHandle, &status))
    status = 0;
  for (int i = 0; i < 4; i++) {
    plhs[i] = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(plhs[i]) = (status & LINE_BITS[i]) ? 1.0 : 0.0;
  }
}
