/*
** The port lifecycle (port.cpp): the probe, the open and the last steps of
** an open, and the release, each on the record it is given.
*/
#ifndef UARTBOX_PORT_H
#define UARTBOX_PORT_H

#include "record.h"

/* The steps of configuring an opened port that may refuse it. */
enum ConfigureStep { CONFIGURED = 0, STEP_SETUP_QUEUES, STEP_SET_TIMEOUTS, STEP_SET_STATE };

/* The call forms' probe and open: they print their failures. */
int probePort(PortRecord *p, const char *devicePath);
int openPort(PortRecord *p, const char *devicePath);

/* The open without a word: the port's handle, or INVALID_HANDLE_VALUE with
** the last error set. */
HANDLE openDevice(const char *devicePath);
/* The read and write timeouts and the settings every open starts from. */
void prepareSettings(PortRecord *p);
/* Queues, purge, timeouts, events and line settings on the record's open
** handle, and DTR up. CONFIGURED, or the step the port refused with the
** last error set. */
int configurePort(PortRecord *p);
/* The fixed RTS and DTR levels of FlowCtl 4 to 7; 0 for other modes, else
** the levels as 2 * RTS + DTR + 1 for the caller's report. */
int applyFixedLevels(PortRecord *p);

/* The last steps of an open; the port is open from here on. atExit, if
** given, is registered with the host first. */
void completeInit(PortRecord *p, void (*atExit)(void));
/* Stops the reader and releases the port. Returns 1 when it did, 0 when
** the record held no port or only a forked copy of one. */
int releasePort(PortRecord *p);

#endif
