/*
** The port lifecycle (port.cpp) as the gateway drives it: the probe, the
** open and the last steps of Init, and the shutdown when the extension is
** cleared.
*/
#ifndef UARTBOX_PORT_H
#define UARTBOX_PORT_H

#include "uartbox.h"

/* 1 from a successful Init until the shutdown. */
extern int portOpen;

int probePort(const char *devicePath);
int openPort(const char *devicePath);
void completeInit(void);
/* The at-exit handler that completeInit registers. */
void shutdownPort(void);

#endif
