/*
** The port record: everything the extension keeps for one open port. The
** call forms' gateway (uartbox.cpp) holds one for the life of the module;
** the object's engine (engine.cpp) holds one for each port it has open.
** Every part takes the record it works on.
**
** Who writes what: the line settings and the open fill the settings group
** while no reader exists; the receive group is the receive path's
** (receive.cpp), shared with its reader thread under rxLock as marked.
*/
#ifndef UARTBOX_RECORD_H
#define UARTBOX_RECORD_H

#include <atomic>

#include "uartbox.h"

/* The received bytes: the oldest at head, len of them, at most kept. */
struct ReceiveRing {
  unsigned char *bytes; /* storage of mask + 1 bytes, a power of two */
  DWORD mask;
  DWORD kept;           /* the most it holds: mask */
  DWORD head;
  DWORD len;
  int overwritten;      /* bytes were lost to newer ones since the last take */
};

struct ReceiveState {
  std::atomic<int> readerRunning; /* the reader's only stop signal */
  ReceiveRing ring;               /* under rxLock */
  unsigned char *chunk;           /* reader only: one read's bytes, RING_BYTES */
  DWORD bytesRead;                /* reader only */
  OVERLAPPED overlapped;          /* reader only: its reads and waits */
  unsigned char *drained;         /* host's thread only: Getc's copy */
  char notes[NOTE_SLOTS][NOTE_BYTES]; /* under rxLock, until printed */
  int noteCount;
  unsigned notesDropped;
  int queryFailing;               /* reader only */
  DWORD pause;                    /* reader only: its last pause, 0 if woken */
  DWORD leftQueued;               /* reader only: what its last pass left queued */
  int lineWaits;                  /* set at start: a full ring never overwrites */
  HANDLE wake;                    /* ends the reader's pause early */
  HANDLE arrived;                 /* set by the reader when bytes come or the device goes */
  std::atomic<int> readerEnded;   /* the reader's last step */
  std::atomic<DWORD> goneError;   /* the device's last error once it has gone, else 0 */
};

struct PortRecord {
  int portOpen;           /* 1 from a successful open until the close */
  int pollIntervalMs;     /* Init's Sleep: the clock the call forms' reader keeps */
  int waitsOnDevice;      /* the reader waits for received bytes instead */
  int flowCtl;
  HANDLE portHandle;
  DCB portDcb;
  COMMTIMEOUTS portTimeouts;
  OVERLAPPED txOverlapped;
  CRITICAL_SECTION rxLock;
  HANDLE readerThread;
  unsigned readerThreadId;
  /* The process whose open this is: a copy made by fork inherits the
  ** record but neither the reader nor the right to the line. */
  DWORD initProcessId;
  ReceiveState rx;
};

/* A closed record with no storage; the owner then gives it its ring,
** chunk and drain buffers (receive.h's sizes). */
void initRecord(PortRecord *p);

#endif
