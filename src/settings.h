/*
** The line settings of Init (settings.cpp). A refusal returns the site
** code of the usage error exit for the gateway to take, 0 otherwise.
*/
#ifndef UARTBOX_SETTINGS_H
#define UARTBOX_SETTINGS_H

#include "uartbox.h"

void readSleepArgument(const mxArray *sleep);
/* count: the port argument's elements. */
int makeDevicePath(const mxArray *port, size_t count, char path[DEVICE_PATH_BYTES]);
int parseLineSettings(const mxArray *prhs[]);

#endif
