/*
** The receive path (receive.cpp): the reader thread's start and stop for
** the port lifecycle, its wake for the transmit path, Getc for the call
** forms, and the takes the object's engine reads with.
*/
#ifndef UARTBOX_RECEIVE_H
#define UARTBOX_RECEIVE_H

#include "record.h"

/* Empty storage: the owner gives it a ring, a chunk and a drain buffer. */
void initReceiveState(ReceiveState *rx);
void initReaderLock(PortRecord *p);
void startReader(PortRecord *p);
void stopReader(PortRecord *p);
void deleteReaderLock(PortRecord *p);
void printReaderNotes(PortRecord *p);
void wakeReader(PortRecord *p);
void handleGetc(PortRecord *p, mxArray *plhs[]);

/* The engine's takes, on the host's thread: up to max of the oldest
** received bytes into dst, and how many are held. A take that makes room
** in a full ring lets the reader go on. */
DWORD takeReceived(PortRecord *p, unsigned char *dst, DWORD max);
DWORD receivedCount(PortRecord *p);
/* Drops everything received. */
void dropReceived(PortRecord *p);

#endif
