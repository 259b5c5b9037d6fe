/*
** The reader's thread and lock in the port lifecycle's record (port.cpp),
** which the receive path starts, stops and runs.
*/
#ifndef UARTBOX_READER_H
#define UARTBOX_READER_H

#include "uartbox.h"

extern CRITICAL_SECTION rxLock;
extern HANDLE readerThread;
extern unsigned readerThreadId;

#endif
