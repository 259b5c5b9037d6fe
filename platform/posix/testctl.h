/*
** Test builds only (UARTBOX_TESTING): the controls of the POSIX layer's
** test hooks (testhooks.cpp): fault injection, resource accounting and
** stand-ins for what a pseudo-terminal lacks. Shipped builds contain none
** of this.
**
** Faults work like a countdown: uartboxFaultSet(op, n, err, persist) makes
** the n-th call of op from now on (n = 1: the next one) fail with last-error
** err, returning what that call returns on failure, and with persist every
** later call of op too. Calls of other operations are unaffected.
*/
#ifndef UARTBOX_POSIX_TESTCTL_H
#define UARTBOX_POSIX_TESTCTL_H

#include "winserial.h"

#ifdef __cplusplus
extern "C" {
#endif

enum UartboxOp {
  UARTBOX_OP_CreateFileA,
  UARTBOX_OP_CloseHandle,
  UARTBOX_OP_GetCommState,
  UARTBOX_OP_SetCommState,
  UARTBOX_OP_SetCommTimeouts,
  UARTBOX_OP_SetupComm,
  UARTBOX_OP_PurgeComm,
  UARTBOX_OP_SetCommMask,
  UARTBOX_OP_ClearCommError,
  UARTBOX_OP_EscapeCommFunction,
  UARTBOX_OP_GetCommModemStatus,
  UARTBOX_OP_ReadFile,
  UARTBOX_OP_WriteFile,
  UARTBOX_OP_GetOverlappedResult,
  UARTBOX_OP_FlushFileBuffers,
  UARTBOX_OP_CreateEventA,
  UARTBOX_OP_SetEvent,
  UARTBOX_OP_ResetEvent,
  UARTBOX_OP_beginthreadex,
  UARTBOX_OP_GetExitCodeThread,
  UARTBOX_OP_COUNT
};

void uartboxFaultSet(int op, int countdown, DWORD error, int persist);
void uartboxFaultClear(void);
/* How many calls of op have been made since load (failed ones included). */
int uartboxCallCount(int op);

/* Live objects of this layer: open ports, events, thread handles, and
** critical sections initialised and not yet deleted. */
typedef struct UartboxLive {
  int ports;
  int events;
  int threads;
  int locks;
} UartboxLive;
void uartboxLiveCounts(UartboxLive *out);
/* Closes every object still live, as what a refused CloseHandle left
** behind; returns how many there were. */
int uartboxCloseLeftovers(void);

/*
** Modem-line emulation for devices that have none (pseudo-terminals):
** while on, the modem-line ioctls act on levels in memory, so
** EscapeCommFunction sets DTR and RTS there and GetCommModemStatus
** returns the given MS_* bits.
*/
void uartboxModemEmulate(int on, DWORD statusBits);
/* The emulated output levels: bit 0 DTR, bit 1 RTS. */
DWORD uartboxModemOutputs(void);

/* Makes SetupComm size the input queue at least this large (0: off), as a
** driver that keeps a larger queue than asked would. */
void uartboxForceInQueue(DWORD bytes);

/* While on, an overlapped WriteFile that succeeds reports itself done
** (TRUE) instead of pending, as some drivers do. */
void uartboxWriteAtOnce(int on);

/* The counts asked of the last ReadFile calls, oldest first; returns how
** many were copied (at most max, the most recent ones). */
int uartboxReadLog(DWORD *counts, int max);

/* The record passed to the last SetCommState call on any port since load,
** whether the driver took it or not; FALSE (and *out untouched) if none. */
BOOL uartboxLastCommState(DCB *out);

#ifdef __cplusplus
}
#endif

#endif
