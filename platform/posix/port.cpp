/*
** Opening and closing a port, and the settings calls that need no termios.
*/
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ubx {

namespace {

const DWORD kDefaultInQueue = 4096;
const DWORD kMaxInQueue = 16u << 20;

/* "COMn" or "\\.\COMn", n from 1 to 99 without a leading zero. */
bool portNumber(const char *name, int *n) {
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  if (strncasecmp(name, "COM", 3) != 0) return false;
  name += 3;
  if (name[0] < '1' || name[0] > '9') return false;
  int v = name[0] - '0';
  if (name[1]) {
    if (name[1] < '0' || name[1] > '9' || name[2]) return false;
    v = v * 10 + (name[1] - '0');
  }
  *n = v;
  return true;
}

bool portPath(const char *name, char *path, size_t size) {
  int n;
  if (!portNumber(name, &n)) return false;
  const char *dir = std::getenv("UARTBOX_PORTS");
  struct stat st;
  int len;
  if (dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
    len = std::snprintf(path, size, "%s/COM%d", dir, n);
  else
    len = std::snprintf(path, size, "/dev/ttyS%d", n - 1);
  return len > 0 && size_t(len) < size;
}

bool isPtySlave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143; /* UNIX98 pty slaves */
}

void dropClaim(int fd) {
  (void)ioctl(fd, TIOCNXCL);
  (void)flock(fd, LOCK_UN);
  (void)close(fd);
}

} // namespace

Port::~Port() { delete[] q; }

DWORD errnoToError(int e) {
  switch (e) {
  case ENOTTY:
  case EINVAL: return ERROR_INVALID_FUNCTION;
  case EIO:
  case ENXIO:
  case ENODEV: return ERROR_BAD_COMMAND; /* the device went away */
  case EACCES:
  case EPERM:
  case EBUSY: return ERROR_ACCESS_DENIED;
  case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
  default: return ERROR_GEN_FAILURE;
  }
}

void portShutdown(Port *p) {
  if (p->fd >= 0) dropClaim(p->fd);
  p->fd = -1;
}

DWORD modemSet(Port *p, int bits, bool on) {
#ifdef UARTBOX_TESTING
  if (modemEmulated(nullptr)) {
    modemEmulatedSet(((bits & TIOCM_DTR) ? 1u : 0u) | ((bits & TIOCM_RTS) ? 2u : 0u), on);
    return 0;
  }
#endif
  if (ioctl(p->fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errnoToError(errno);
  return 0;
}

} // namespace ubx

using namespace ubx;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE templateFile) {
  UBX_FAULT(CreateFileA, INVALID_HANDLE_VALUE);
  if (!name || !(access & (GENERIC_READ | GENERIC_WRITE)) || shareMode != 0 ||
      disposition != OPEN_EXISTING || templateFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  if (!portPath(name, path, sizeof path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    SetLastError(e == EACCES || e == EPERM || e == EBUSY ? ERROR_ACCESS_DENIED
                 : e == ENOMEM                           ? ERROR_NOT_ENOUGH_MEMORY
                 : e == EIO                              ? ERROR_GEN_FAILURE
                                                         : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!isatty(fd)) {
    (void)close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  /* TIOCEXCL alone does not stop root, the lock does; the lock comes first
  ** so a losing open never clears the winner's TIOCEXCL. */
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    (void)close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  (void)ioctl(fd, TIOCEXCL);

  Port *p = new (std::nothrow) Port;
  DWORD qsize = kDefaultInQueue;
#ifdef UARTBOX_TESTING
  if (forcedInQueue() > qsize) qsize = forcedInQueue();
#endif
  if (p) p->q = new (std::nothrow) uint8_t[qsize];
  if (!p || !p->q) {
    delete p;
    dropClaim(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  p->qcap = qsize;
  p->fd = fd;
  p->pty = isPtySlave(fd);
  if (DWORD e = lineOpen(p)) {
    dropClaim(fd);
    delete p;
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  serial_icounter_struct ic;
  if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
    p->icount[0] = uint32_t(ic.overrun) + uint32_t(ic.buf_overrun);
    p->icount[1] = uint32_t(ic.parity);
    p->icount[2] = uint32_t(ic.frame);
    p->icount[3] = uint32_t(ic.brk);
  }
  UBX_LIVE(ports, 1);
  return publish(p);
}

BOOL GetCommState(HANDLE port, LPDCB dcb) {
  UBX_FAULT(GetCommState, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  DWORD e = dcb ? lineGetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL SetCommState(HANDLE port, LPDCB dcb) {
#ifdef UARTBOX_TESTING
  if (dcb) lastCommStateSet(*dcb);
#endif
  UBX_FAULT(SetCommState, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  DWORD e = dcb ? lineSetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
  UBX_FAULT(SetCommTimeouts, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (!timeouts) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(p->lock);
  p->timeouts = *timeouts;
  return TRUE;
}

BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD) {
  UBX_FAULT(SetupComm, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
#ifdef UARTBOX_TESTING
  if (forcedInQueue() > inQueue) inQueue = forcedInQueue();
#endif
  if (inQueue > kMaxInQueue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(p->lock);
  /* 0 keeps the queue; a smaller queue keeps what is already in it. */
  size_t cap = inQueue > p->qlen ? inQueue : p->qlen;
  if (inQueue == 0 || cap == p->qcap) return TRUE;
  uint8_t *q = new (std::nothrow) uint8_t[cap];
  if (!q) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (size_t i = 0; i < p->qlen; i++) q[i] = p->q[(p->qhead + i) % p->qcap];
  delete[] p->q;
  p->q = q;
  p->qcap = cap;
  p->qhead = 0;
  return TRUE;
}

BOOL PurgeComm(HANDLE port, DWORD flags) {
  UBX_FAULT(PurgeComm, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (flags & ~DWORD(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & PURGE_TXABORT) (void)p->txAbort.fetch_add(1);
  if (flags & PURGE_RXABORT) (void)p->rxAbort.fetch_add(1);
  if (flags & PURGE_RXCLEAR) {
    /* Under the lock, so no reader moves kernel bytes in between. */
    std::lock_guard<std::mutex> g(p->lock);
    p->qhead = p->qlen = 0;
    (void)lineFlush(p->fd, true, false);
  }
  if (flags & PURGE_TXCLEAR) (void)lineFlush(p->fd, false, true);
  return TRUE;
}

BOOL SetCommMask(HANDLE port, DWORD mask) {
  UBX_FAULT(SetCommMask, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  std::lock_guard<std::mutex> g(p->lock);
  p->mask = mask;
  return TRUE;
}

BOOL EscapeCommFunction(HANDLE port, DWORD func) {
  UBX_FAULT(EscapeCommFunction, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  DWORD e;
  switch (func) {
  case SETRTS: e = modemSet(p.get(), TIOCM_RTS, true); break;
  case CLRRTS: e = modemSet(p.get(), TIOCM_RTS, false); break;
  case SETDTR: e = modemSet(p.get(), TIOCM_DTR, true); break;
  case CLRDTR: e = modemSet(p.get(), TIOCM_DTR, false); break;
  default: e = ERROR_INVALID_PARAMETER; break;
  }
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL GetCommModemStatus(HANDLE port, LPDWORD status) {
  if (status) *status = 0;
  UBX_FAULT(GetCommModemStatus, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
#ifdef UARTBOX_TESTING
  DWORD emulated;
  if (modemEmulated(&emulated)) {
    *status = emulated;
    return TRUE;
  }
#endif
  int bits = 0;
  if (ioctl(p->fd, TIOCMGET, &bits) != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  *status = ((bits & TIOCM_CTS) ? MS_CTS_ON : 0) | ((bits & TIOCM_DSR) ? MS_DSR_ON : 0) |
            ((bits & TIOCM_RNG) ? MS_RING_ON : 0) | ((bits & TIOCM_CAR) ? MS_RLSD_ON : 0);
  return TRUE;
}
