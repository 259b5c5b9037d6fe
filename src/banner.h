/*
** The usage banner (banner.cpp), the one text both the gateway's error exit
** and the port's at-exit handler print.
*/
#ifndef UARTBOX_BANNER_H
#define UARTBOX_BANNER_H

#include "uartbox.h"

void printUsage(void);

#endif
