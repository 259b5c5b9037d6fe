/*
** The serial, event, thread and lock services the extension core calls, by
** their Windows names. A Windows build takes the system's own headers; every
** other build takes our POSIX stand-in, which implements just this subset.
*/
#ifndef UARTBOX_WINAPI_H
#define UARTBOX_WINAPI_H

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <process.h>
#else
#  include "posix/winserial.h"
#endif

#endif
