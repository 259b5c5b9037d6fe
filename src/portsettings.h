/*
** Init's settings in the port lifecycle's record (port.cpp): the line
** settings fill them, the open and the reader use them.
*/
#ifndef UARTBOX_PORTSETTINGS_H
#define UARTBOX_PORTSETTINGS_H

#include "uartbox.h"

extern int pollIntervalMs; /* Init's Sleep */
extern int flowCtl;
extern DCB portDcb;

#endif
