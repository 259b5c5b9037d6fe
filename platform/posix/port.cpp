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

#include <dirent.h>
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
bool portNumber(const char *name, int *n)
{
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

/* UARTBOX_PORTS, when set at all, is the only place names are looked up:
** a mistyped folder must not fall through to the machine's own ports. */
DWORD portPath(const char *name, char *path, size_t size)
{
  int n;
  if (!portNumber(name, &n)) return ERROR_FILE_NOT_FOUND;
  const char *dir = std::getenv("UARTBOX_PORTS");
  int len;
  if (dir) {
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    len = std::snprintf(path, size, "%s/COM%d", dir, n);
  } else {
    len = std::snprintf(path, size, "/dev/ttyS%d", n - 1);
  }
  return len > 0 && size_t(len) < size ? 0 : ERROR_FILE_NOT_FOUND;
}

bool isPtySlave(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143; /* UNIX98 pty slaves */
}

/* The pty number of a slave descriptor (N of /dev/pts/N), or -1. */
long ptyIndex(int fd)
{
  char link[32], target[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  if (std::strncmp(target, "/dev/pts/", 9) != 0) return -1;
  char *end;
  long v = std::strtol(target + 9, &end, 10);
  return *end == '\0' ? v : -1;
}

/* Whether descriptor `name` of process pid is the master of pty number
** index: a master's fdinfo says which pty it serves. */
bool isMasterOf(long pid, const char *name, long index)
{
  char path[320], line[128];
  std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%s", pid, name);
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  bool match = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "tty-index:", 10) == 0) {
      match = std::strtol(line + 10, nullptr, 10) == index;
      break;
    }
  }
  std::fclose(f);
  return match;
}

/*
** Whether another process has the device of fd open. The kernel tells an
** opener nothing of earlier ones, so this looks through the descriptors of
** every process it may read: all of them as root, otherwise those of its
** own user. A process that also holds the master of the same pty is the
** device at the other end, not a second user of the port.
*/
bool heldElsewhere(int fd)
{
  struct stat mine;
  if (fstat(fd, &mine) != 0) return false;
  const long index = isPtySlave(fd) ? ptyIndex(fd) : -1;
  const dev_t ptmx = makedev(5, 2);
  DIR *proc = opendir("/proc");
  if (!proc) return false;
  const long self = long(getpid());
  bool held = false;
  while (!held) {
    dirent *p = readdir(proc);
    if (!p) break;
    char *end;
    long pid = std::strtol(p->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "%ld/fd", pid);
    /* Relative to /proc: a few thousand processes are looked at in tens of
    ** milliseconds, and every path walk saved counts. */
    int fdDir = openat(dirfd(proc), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) continue;
    DIR *fds = fdopendir(fdDir);
    if (!fds) {
      (void)close(fdDir);
      continue;
    }
    bool holds = false, device = false;
    while (dirent *f = readdir(fds)) {
      struct stat st;
      if (f->d_name[0] == '.' || fstatat(dirfd(fds), f->d_name, &st, 0) != 0 ||
          !S_ISCHR(st.st_mode))
        continue;
      if (st.st_rdev == mine.st_rdev) holds = true;
      else if (index >= 0 && st.st_rdev == ptmx && isMasterOf(pid, f->d_name, index)) device = true;
    }
    closedir(fds);
    held = holds && !device;
  }
  closedir(proc);
  return held;
}

void dropClaim(int fd)
{
  (void)ioctl(fd, TIOCNXCL);
  (void)flock(fd, LOCK_UN);
  (void)close(fd);
}

} // namespace

Port::~Port() { delete[] q; }

DWORD errnoToError(int e)
{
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

void portGone(Port *p)
{
  if (p->gone.exchange(true)) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  (void)dup2(ends[0], p->fd);
  (void)close(ends[0]);
  (void)close(ends[1]);
}

void portShutdown(Port *p)
{
  if (p->fd < 0) return;
  lineRestore(p);
  dropClaim(p->fd);
  p->fd = -1;
}

DWORD modemSet(Port *p, int bits, bool on)
{
  if (modemIoctl(p->fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errnoToError(errno);
  return 0;
}

} // namespace ubx

using namespace ubx;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE templateFile)
{
  UBX_FAULT(CreateFileA, INVALID_HANDLE_VALUE);
  if (!name || !(access & (GENERIC_READ | GENERIC_WRITE)) || shareMode != 0 ||
      disposition != OPEN_EXISTING || templateFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  if (DWORD e = portPath(name, path, sizeof path)) {
    SetLastError(e);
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
  /* The lock and TIOCEXCL keep later openers out; this finds earlier ones. */
  if (heldElsewhere(fd)) {
    dropClaim(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  Port *p = new (std::nothrow) Port;
  const DWORD qsize = inQueueSize(kDefaultInQueue);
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

BOOL GetCommState(HANDLE port, LPDCB dcb)
{
  UBX_FAULT(GetCommState, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (p->gone) {
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
  }
  DWORD e = dcb ? lineGetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL SetCommState(HANDLE port, LPDCB dcb)
{
  if (dcb) seeCommState(*dcb);
  UBX_FAULT(SetCommState, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (p->gone) {
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
  }
  DWORD e = dcb ? lineSetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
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

BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD)
{
  UBX_FAULT(SetupComm, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  inQueue = inQueueSize(inQueue);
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

BOOL PurgeComm(HANDLE port, DWORD flags)
{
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
  /* A pty's buffer toward the master is already the device's input:
  ** what a write put there has left, as bytes on a wire have. */
  if ((flags & PURGE_TXCLEAR) && !p->pty) (void)lineFlush(p->fd, false, true);
  return TRUE;
}

BOOL SetCommMask(HANDLE port, DWORD mask)
{
  UBX_FAULT(SetCommMask, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  std::lock_guard<std::mutex> g(p->lock);
  p->mask = mask;
  return TRUE;
}

BOOL EscapeCommFunction(HANDLE port, DWORD func)
{
  UBX_FAULT(EscapeCommFunction, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (p->gone) {
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
  }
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

BOOL GetCommModemStatus(HANDLE port, LPDWORD status)
{
  if (status) *status = 0;
  UBX_FAULT(GetCommModemStatus, FALSE);
  Ref<Port> p(port);
  if (!p) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int bits = 0;
  if (p->gone) {
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
  }
  if (modemIoctl(p->fd, TIOCMGET, &bits) != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  *status = ((bits & TIOCM_CTS) ? MS_CTS_ON : 0) | ((bits & TIOCM_DSR) ? MS_DSR_ON : 0) |
            ((bits & TIOCM_RNG) ? MS_RING_ON : 0) | ((bits & TIOCM_CAR) ? MS_RLSD_ON : 0);
  return TRUE;
}
