/*
** The transmit path and the modem lines (transmit.cpp).
*/
#ifndef UARTBOX_TRANSMIT_H
#define UARTBOX_TRANSMIT_H

#include "record.h"

/* count: the data argument's elements. */
void handlePutc(PortRecord *p, const mxArray *data, size_t count);
void handleGetflag(PortRecord *p, mxArray *plhs[]);

/*
** The engine's write: all the bytes, waited for until they have left or
** the write's bound ran out, then a flush. Returns 0 or the error that
** ended it (ERROR_TIMEOUT for a held line); *sent counts the bytes that
** left or that the driver still holds and will send.
*/
DWORD sendBytes(PortRecord *p, const unsigned char *bytes, size_t count, size_t *sent);
/* The four modem input lines as MS_* bits; 0 for a failed query. */
DWORD modemLines(PortRecord *p);

#endif
