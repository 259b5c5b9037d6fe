/*
** Test builds only (UARTBOX_TESTING): the controls of the POSIX layer's
** test hooks (testhooks.cpp, and testctl.cpp for those that look at the
** layer's objects): fault injection, resource accounting and stand-ins
** for what a pseudo-terminal lacks. Shipped builds contain none
** of this.
**
** Faults work like a countdown: ubxFaultSet(op, n, err, persist) makes
** the n-th call of op from now on (n = 1: the next one) fail with last-error
** err, returning what that call returns on failure, and with persist every
** later call of op too. Calls of other operations are unaffected.
*/
#ifndef UBX_TESTCTL_H
#define UBX_TESTCTL_H

#include "testhooks.h" /* the operations, UBX_OP_* */

#ifdef __cplusplus
extern "C" {
#endif

void ubxFaultSet(int op, int countdown, DWORD error, int persist);
void ubxFaultClear(void);
/* How many calls of op have been made since load (failed ones included). */
int ubxCallCount(int op);

/* Live objects of this layer: open ports, events, thread handles, and
** critical sections initialised and not yet deleted. */
typedef struct UbxLive {
  int ports;
  int events;
  int threads;
  int locks;
} UbxLive;
void ubxLiveCounts(UbxLive *out);
/* Closes every object still live, as what a refused CloseHandle left
** behind; returns how many there were. */
int ubxCloseLeftovers(void);

/*
** Modem-line emulation for devices that have none (pseudo-terminals):
** while on, the modem-line ioctls act on levels in memory, so
** EscapeCommFunction sets DTR and RTS there and GetCommModemStatus
** returns the given MS_* bits.
*/
void ubxModemEmulate(int on, DWORD statusBits);
/* The emulated output levels: bit 0 DTR, bit 1 RTS. */
DWORD ubxModemOutputs(void);

/* Makes SetupComm size the input queue at least this large (0: off), as a
** driver that keeps a larger queue than asked would. */
void ubxForceInQueue(DWORD bytes);

/* Makes the driver read back readBack after it was set to speed, as one
** that rounds that speed would (speed 0: off). */
void ubxRoundSpeed(DWORD speed, DWORD readBack);

/* While on, an overlapped WriteFile that succeeds reports itself done
** (TRUE) instead of pending, as some drivers do. */
void ubxWriteAtOnce(int on);
/* While on, an overlapped WaitCommEvent that succeeds reports itself done
** (TRUE) instead of pending. */
void ubxWaitAtOnce(int on);

/* While on, the driver counts held bytes of output as not yet sent (what
** a pty never counts), until an output flush leaves keptByFlush of them:
** 0 as a UART driver drops all it holds, held as a USB serial driver,
** which has no output flush, drops none. */
void ubxHeldOutput(int on, DWORD held, DWORD keptByFlush);

/* The counts asked of the last ReadFile calls, oldest first; returns how
** many were copied (at most max, the most recent ones). */
int ubxReadLog(DWORD *counts, int max);
/* The sum of the counts asked of ReadFile since load (wrapping): what the
** reader has taken, as long as its reads succeed in full. */
DWORD ubxReadAsked(void);

/* The record passed to the last SetCommState call on any port since load,
** whether the driver took it or not; FALSE (and *out untouched) if none. */
BOOL ubxLastCommState(DCB *out);

/* How many times a device was opened (open(2)) since load. */
int ubxDeviceOpens(void);
/* The descriptor a probe's close keeps for the open that follows, or -1. */
int ubxParkedFd(void);

#ifdef __cplusplus
}
#endif

#endif
