/*
** The port lifecycle's record, as far as the parts that work on the port
** share it: the line settings fill the first group, the receive and
** transmit paths use the open port, the receive path runs the reader.
** Defined in port.cpp, with the rest of the record only it uses.
*/
#ifndef UARTBOX_PORTSTATE_H
#define UARTBOX_PORTSTATE_H

#include "uartbox.h"

/* Init's settings. */
extern int pollIntervalMs;
extern int flowCtl;
extern DCB portDcb;

/* The open port. */
extern HANDLE portHandle;
extern OVERLAPPED txOverlapped;

/* The reader. */
extern CRITICAL_SECTION rxLock;
extern HANDLE readerThread;
extern unsigned readerThreadId;

#endif
