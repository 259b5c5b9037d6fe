/*
** The transmit path and the modem lines (transmit.cpp).
*/
#ifndef UARTBOX_TRANSMIT_H
#define UARTBOX_TRANSMIT_H

#include "uartbox.h"

/* count: the data argument's elements. */
void handlePutc(const mxArray *data, size_t count);
void handleGetflag(mxArray *plhs[]);

#endif
