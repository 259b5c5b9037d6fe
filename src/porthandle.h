/*
** The open port in the port lifecycle's record (port.cpp), which the
** receive and transmit paths read and write through.
*/
#ifndef UARTBOX_PORTHANDLE_H
#define UARTBOX_PORTHANDLE_H

#include "uartbox.h"

extern HANDLE portHandle;
extern OVERLAPPED txOverlapped;

#endif
