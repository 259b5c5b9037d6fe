/*
** The reader's schedule (schedule.cpp): pauses in milliseconds.
*/
#ifndef UARTBOX_SCHEDULE_H
#define UARTBOX_SCHEDULE_H

#include "uartbox.h"

DWORD pollInterval(int sleepMs);
DWORD pauseAfterPass(DWORD pause, DWORD arrived, DWORD interval);
DWORD pauseAfterWake(void);
DWORD bytesToTake(DWORD queued, DWORD room, int overwritten, int lineWaits);

#endif
