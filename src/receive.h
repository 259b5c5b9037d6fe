/*
** The receive path (receive.cpp): the reader thread's start and stop for
** the port lifecycle, its wake for the transmit path, and Getc.
*/
#ifndef UARTBOX_RECEIVE_H
#define UARTBOX_RECEIVE_H

#include "uartbox.h"

void initReaderLock(void);
void startReader(void);
void stopReader(void);
void deleteReaderLock(void);
void printReaderNotes(void);
void wakeReader(void);
void handleGetc(mxArray *plhs[]);

#endif
