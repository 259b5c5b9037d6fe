/*
** The line settings (settings.cpp): Init's, parsed from its arguments and
** echoed, and the engine's, given as numbers. A refusal of Init's returns
** the site code of the usage error exit for the gateway to take, 0
** otherwise.
*/
#ifndef UARTBOX_SETTINGS_H
#define UARTBOX_SETTINGS_H

#include "record.h"

void readSleepArgument(PortRecord *p, const mxArray *sleep);
/* count: the port argument's elements. */
int makeDevicePath(const mxArray *port, size_t count, char path[DEVICE_PATH_BYTES]);
int parseLineSettings(PortRecord *p, const mxArray *prhs[]);

/* The flow control flags of a FlowCtl mode (0 to 7). */
void applyFlowControl(DCB *dcb, int flowCtl);
/* Rate, framing and flow control into dcb, the rest of it kept. */
void setLineSettings(DCB *dcb, DWORD baudRate, int byteSize, int parity, double stopBits,
                     int flowCtl);

#endif
