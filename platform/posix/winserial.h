/*
** POSIX stand-in for the Windows serial-port services that the extension
** core calls. Names, types, records and constants are those of the Windows
** API so that the core compiles unchanged on both platforms; the behaviour
** is that of a Windows serial driver, built on termios, ioctl and pthreads.
**
** Every function sets the thread's last-error code (GetLastError) when it
** fails. Handles are opaque pointers; INVALID_HANDLE_VALUE and NULL are
** never valid handles, and a call on a handle of the wrong kind fails with
** ERROR_INVALID_HANDLE.
*/
#ifndef UBX_WINSERIAL_H
#define UBX_WINSERIAL_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef uintptr_t ULONG_PTR;

#define WINAPI
#ifndef TRUE
#  define TRUE 1
#endif
#ifndef FALSE
#  define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAXDWORD             0xFFFFFFFFu
#define STILL_ACTIVE         259u
#define WAIT_OBJECT_0        0u
#define WAIT_TIMEOUT         258u
#define WAIT_FAILED          0xFFFFFFFFu

/* Last-error codes this layer reports. */
#define ERROR_SUCCESS             0u
#define ERROR_INVALID_FUNCTION    1u
#define ERROR_FILE_NOT_FOUND      2u
#define ERROR_PATH_NOT_FOUND      3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED       5u
#define ERROR_INVALID_HANDLE      6u
#define ERROR_NOT_ENOUGH_MEMORY   8u
#define ERROR_BAD_COMMAND         22u
#define ERROR_GEN_FAILURE         31u
#define ERROR_INVALID_PARAMETER   87u
#define ERROR_OPERATION_ABORTED   995u
#define ERROR_IO_INCOMPLETE       996u
#define ERROR_IO_PENDING          997u
#define ERROR_TIMEOUT             1460u

/* CreateFileA */
#define GENERIC_READ            0x80000000u
#define GENERIC_WRITE           0x40000000u
#define OPEN_EXISTING           3u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED    0x40000000u
#define FILE_FLAG_NO_BUFFERING  0x20000000u

/* PurgeComm */
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

/* SetCommMask */
#define EV_RXCHAR 0x0001u

/* EscapeCommFunction */
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u

/* GetCommModemStatus */
#define MS_CTS_ON  0x0010u
#define MS_DSR_ON  0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

/* ClearCommError error word */
#define CE_RXOVER   0x0001u
#define CE_OVERRUN  0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME    0x0008u
#define CE_BREAK    0x0010u

/* DCB values */
#define NOPARITY              0
#define ODDPARITY             1
#define EVENPARITY            2
#define MARKPARITY            3
#define SPACEPARITY           4
#define ONESTOPBIT            0
#define ONE5STOPBITS          1
#define TWOSTOPBITS           2
#define DTR_CONTROL_DISABLE   0
#define DTR_CONTROL_ENABLE    1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE   0
#define RTS_CONTROL_ENABLE    1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE    3

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
} DCB, *LPDCB;

typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

/* Internal holds the completion status (STATUS_PENDING while under way),
** InternalHigh the byte count once complete. */
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* A recursive lock, as a Windows critical section is. */
typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

/*
** The calling thread's last-error code, as the last failing call set it.
*/
DWORD GetLastError(void);
void SetLastError(DWORD code);

/*
** The calling process. A process made by fork has another one; a handle
** it inherited is its copy: CloseHandle then releases the copy alone and
** leaves the port, its lock and its line to the process that opened it.
*/
DWORD GetCurrentProcessId(void);

/*
** Opens a serial port. The name is "COMn" or "\\.\COMn" (n from 1 to 99,
** no leading zero). If the environment variable UARTBOX_PORTS is set, COMn
** is the entry of that name in the folder it names (usually a symbolic link
** to a tty or a pseudo-terminal) and nothing else; only when it is not set
** is COMn /dev/ttyS<n-1>. Only the arguments the extension passes are
** supported: read and write access, share mode 0, OPEN_EXISTING. The open
** is exclusive both ways: while one handle is open, any other open of the
** same device, from this process or another, fails with
** ERROR_ACCESS_DENIED; and the open itself fails so if another process
** already has the device open (as far as /proc shows it: every process to
** root, only the caller's own user's otherwise; a process holding the
** master of the same pseudo-terminal is its device, not a user). Returns
** INVALID_HANDLE_VALUE on failure: ERROR_PATH_NOT_FOUND when UARTBOX_PORTS
** names no folder, ERROR_FILE_NOT_FOUND for a name that maps to nothing,
** ERROR_ACCESS_DENIED for a busy port or missing permission,
** ERROR_TOO_MANY_OPEN_FILES when the process or the system has no
** descriptor left (an open takes two: the device and a wake-up), 170 (the
** resource is in use) for a COM name that reaches the kernel's console
** (its path opens it), ERROR_INVALID_FUNCTION for what is no serial line,
** a built-in port with no UART behind it among them. The port is put in
** raw mode; closing it puts back the settings the open found.
** An open that follows a probe of the same device by this process (an
** open, GetCommState and nothing else, CloseHandle) within half a second
** takes over the probe's descriptor, which its close kept, held and raw:
** the device is opened once, and DTR and RTS rise once. Unclaimed, it is
** put back as found and released after that time.
*/
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

/*
** Closes a port, event or thread handle. Closing a port puts back the line
** settings its open found (rate, framing, flags: the device is left as it
** was found; a device that has gone has nothing to put back), releases its
** exclusive claim and its input queue, and ends a read, write, flush or
** WaitCommEvent under way on it in another thread
** (ERROR_OPERATION_ABORTED); closing a
** thread handle does not stop the thread. A probe's close keeps the
** device for the open that follows (see CreateFileA).
*/
BOOL CloseHandle(HANDLE h);

/*
** Reads the driver's settings into *dcb: speed, framing, flow control and
** the DTR/RTS control modes last applied. The record read is one that
** SetCommState accepts unchanged.
*/
BOOL GetCommState(HANDLE port, LPDCB dcb);

/*
** Applies *dcb. Fails with ERROR_INVALID_PARAMETER, changing nothing, for
** a byte size outside 5 to 8, a parity above 4, a stop-bit code above 2,
** 1.5 stop bits with other than 5 data bits, 2 stop bits with 5 data bits,
** a speed of 0 or above 0x7FFFFFFF, or one the driver cannot make within
** 1% (the old settings are then put back). Also refused, as a tty cannot
** honour them: DSR flow control or sensitivity, DTR_CONTROL_HANDSHAKE,
** RTS_CONTROL_TOGGLE, fNull, fErrorChar, and XON/XOFF flow control with
** XonChar equal to XoffChar. fOutxCtsFlow and RTS_CONTROL_HANDSHAKE are one
** switch on a tty (CRTSCTS): either turns both on. DTR and RTS follow the
** control modes where the device has modem lines; a device without them is
** not an error here. A pseudo-terminal keeps no character size or parity;
** GetCommState then reports the ones last applied.
*/
BOOL SetCommState(HANDLE port, LPDCB dcb);

/*
** Sets the read and write timeouts used by ReadFile, WriteFile and
** FlushFileBuffers. A write may take WriteTotalTimeoutMultiplier ms per
** byte plus WriteTotalTimeoutConstant ms; zero for both means no limit.
*/
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);

/*
** Sizes the driver's input queue (bytes held between reads; 4096 from
** the open). 0 keeps the current size; more than 16 MiB is refused with
** ERROR_INVALID_PARAMETER; bytes already queued are kept. The output size
** is accepted and otherwise left to the kernel.
*/
BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue);

/*
** PURGE_RXCLEAR / PURGE_TXCLEAR discard queued input / output (on a
** pseudo-terminal no output is held back: what was written is already the
** device's input, and stays); PURGE_RXABORT / PURGE_TXABORT end a read
** (or WaitCommEvent) / write (or flush) in progress on another thread,
** which then completes with the bytes transferred so far and fails with
** ERROR_OPERATION_ABORTED.
*/
BOOL PurgeComm(HANDLE port, DWORD flags);

/*
** Sets the events WaitCommEvent waits for (EV_RXCHAR is the only one this
** layer knows). A WaitCommEvent under way on the port in another thread
** ends at once, TRUE with no event, as on Windows.
*/
BOOL SetCommMask(HANDLE port, DWORD mask);

/*
** Waits for an event of the mask SetCommMask set: TRUE with *evtMask
** EV_RXCHAR as soon as input is queued (in the port's queue or the
** kernel's), at once if some already is. A hang-up or error the kernel
** reports on the device also ends it so, TRUE with EV_RXCHAR: the
** ClearCommError or ReadFile that follows learns the device has gone.
** Ends early, TRUE with *evtMask 0, when another thread calls SetCommMask
** on the port; fails with ERROR_OPERATION_ABORTED on PurgeComm's
** PURGE_RXABORT and when the handle is closed from another thread (the
** close does not wait for the wait's timeouts: it wakes it). Fails at
** once, changing nothing (the record included), with ERROR_BAD_COMMAND
** once the device is known to have gone and nothing is queued (queued
** bytes are offered first, as EV_RXCHAR); with ERROR_INVALID_PARAMETER
** for a null evtMask, a mask without EV_RXCHAR (0 included), or while
** another WaitCommEvent is under way on the same port (one waiter per
** port; ports wait independently, in any number of threads); with
** ERROR_INVALID_HANDLE for a record whose event is no event. The wait has
** no time limit and blocks in the kernel on the device and a wake-up
** descriptor of the port, so an idle port costs nothing (it looks again
** on its own once a second). With an OVERLAPPED record the wait also runs
** inside the call and is reported as a write is: *evtMask set, the
** outcome stored in the record (GetOverlappedResult's count is 0), its
** event set, and FALSE with ERROR_IO_PENDING returned; a caller should
** also take TRUE (done at once, as some drivers report it).
*/
BOOL WaitCommEvent(HANDLE port, LPDWORD evtMask, LPOVERLAPPED ov);

/*
** Returns and clears the error word (CE_* bits, may be NULL) and fills
** *stat (may be NULL): cbInQue is the number of bytes that a read can take
** at once, cbOutQue the bytes not yet sent (0 where the device does not
** count them, as on a pseudo-terminal). Once the device has gone (end of
** file: the other side of a pty closed, a USB adapter removed) and the
** queue is empty, fails with ERROR_BAD_COMMAND.
*/
BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT stat);

/*
** SETRTS, CLRRTS, SETDTR, CLRDTR (anything else: ERROR_INVALID_PARAMETER).
** Fails with ERROR_INVALID_FUNCTION on a device without modem lines (a
** pseudo-terminal has none), ERROR_BAD_COMMAND once the device has gone.
*/
BOOL EscapeCommFunction(HANDLE port, DWORD func);

/*
** SetCommBreak holds the line in the break state (the output stops) until
** ClearCommBreak ends it. The kernel starts a break only after the output
** the driver counts has left: SetCommBreak waits for that as
** FlushFileBuffers does (same limits; ERROR_TIMEOUT if the line is held
** beyond them, ERROR_OPERATION_ABORTED on PURGE_TXABORT, CloseHandle from
** another thread or a host interrupt; the output is kept, and no break
** set). A pseudo-terminal accepts both and passes nothing on: the other
** side sees no break. Fails with ERROR_BAD_COMMAND once the device has
** gone, ERROR_INVALID_FUNCTION on a device the kernel gives no break.
*/
BOOL SetCommBreak(HANDLE port);
BOOL ClearCommBreak(HANDLE port);

/*
** The modem input lines as MS_* bits. Fails (with *status set to 0) on a
** device without modem lines, with the errors of EscapeCommFunction.
*/
BOOL GetCommModemStatus(HANDLE port, LPDWORD status);

/*
** Reads up to count bytes. Returns what is queued without waiting when
** the read timeouts ask for that (ReadIntervalTimeout MAXDWORD), never
** waits beyond the total read timeout, and never blocks in the kernel: with
** all read timeouts 0 it waits, as Windows does, until count bytes are in,
** ended early by PURGE_RXABORT, CloseHandle or end of file.
** With an OVERLAPPED record the outcome is also stored there for
** GetOverlappedResult and its event is set on completion. *done (may be
** NULL with an OVERLAPPED record) is set to 0 before the read starts.
** Queued bytes come first, in order. At end of file (the device has gone)
** returns at once with what was read, or fails with ERROR_BAD_COMMAND if
** nothing was.
*/
BOOL ReadFile(HANDLE port, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov);

/*
** Writes count bytes, waiting at most the write timeouts. With an
** OVERLAPPED record the write is reported as started: FALSE with
** ERROR_IO_PENDING, after which GetOverlappedResult gives the outcome. A
** write that runs out of time completes with the bytes sent by then. A
** write that gives up (out of time, or aborted) leaves behind only what
** its driver cannot drop: the output it still holds is flushed, and the
** bytes a driver keeps anyway (a USB serial driver keeps them all) go out
** once the line frees up and are counted as sent. The count is thus the
** bytes that leave, on every driver. A write to a device that has gone
** fails with ERROR_BAD_COMMAND.
*/
BOOL WriteFile(HANDLE port, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov);

/*
** The outcome of an overlapped read, write or WaitCommEvent: the byte
** count in *done; FALSE with the operation's error if it failed. With wait FALSE and the
** operation still running, FALSE with ERROR_IO_INCOMPLETE; also with wait
** TRUE for a pending record that no operation of this port will complete.
*/
BOOL GetOverlappedResult(HANDLE port, LPOVERLAPPED ov, LPDWORD done, BOOL wait);

/*
** Waits until the output queue has been sent, at most as long as the
** write timeouts allow for the bytes still queued, or as long as the last
** write's own total timeout allows if that is later (at least 100 ms; no
** limit when both write timeouts are 0); fails with ERROR_TIMEOUT if the
** line is held beyond that. A pseudo-terminal counts no unsent bytes:
** there the output is sent once the pty takes more, that is, the other
** side reads. Ends with ERROR_OPERATION_ABORTED on PurgeComm's
** PURGE_TXABORT, on CloseHandle from another thread, and when the host has
** an interrupt waiting (as does a write). A flush that fails so drops the
** output the driver holds, as a write that gives up does; what the driver
** keeps anyway (a USB serial driver) still goes out later.
*/
BOOL FlushFileBuffers(HANDLE port);

/* An event: manual or automatic reset, unnamed only. */
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
/* Waits up to ms for an event: WAIT_OBJECT_0 once it is signalled (an
** automatic one is then reset), WAIT_TIMEOUT, or WAIT_FAILED for a handle
** that is no event. Only events can be waited for here. */
DWORD WaitForSingleObject(HANDLE event, DWORD ms);

/*
** Starts a thread running start(arg); returns its handle (0 on failure,
** with errno set) and its identifier in *id. stackSize 0 is the default;
** initFlag must be 0 (run at once).
*/
uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg,
                         unsigned initFlag, unsigned *id);

/* STILL_ACTIVE while the thread runs, then its return value. */
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);

/* Sleeps ms milliseconds; 0 gives up the rest of the time slice. */
void Sleep(DWORD ms);

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

/* printf-like, at most 1024 bytes with the terminator; returns the length. */
int wsprintfA(LPSTR out, LPCSTR format, ...);

#ifdef __cplusplus
}
#endif

#endif
