/*
** Opening and closing a port, and the settings calls that need no termios.
*/
#include "internal.h"

#include "devices.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>

#include <pthread.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ubx {

namespace {

const DWORD kDefaultInQueue = 4096;
const DWORD kMaxInQueue = 16u << 20;

void dropClaim(int fd)
{
  (void)ioctl(fd, TIOCNXCL);
  (void)flock(fd, LOCK_UN);
  (void)close(fd);
}

} // namespace

Port::~Port()
{
  delete[] q;
  if (wakeFd >= 0) (void)close(wakeFd); /* an open that failed */
}

void Port::closed()
{
  if (forkedCopy()) {
    /* The lock and exclusive mode belong to the parent's open file;
    ** threads that used the port here did not come along. */
    (void)close(fd);
    fd = -1;
  } else {
    closing.store(true);
    portWake(this); /* a WaitCommEvent blocks until told */
    waitSoleUser(this);
    portShutdown(this);
  }
  seams.live(Live::Ports, -1);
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

void portWake(Port *p)
{
  const uint64_t one = 1;
  /* Only a full counter refuses, and then a wake is pending anyway. */
  (void)!write(p->wakeFd, &one, sizeof one);
}

bool portIsGone(Port *p)
{
  if (!p->gone) return false;
  SetLastError(ERROR_BAD_COMMAND);
  return true;
}

void portShutdown(Port *p)
{
  if (p->wakeFd >= 0) (void)close(p->wakeFd);
  p->wakeFd = -1;
  if (p->fd < 0) return;
  if (p->looked && !p->used && !p->gone && p->foundKept) {
    park(p);
    return;
  }
  lineRestore(p);
  dropClaim(p->fd);
  p->fd = -1;
}

namespace {

/* The descriptor a probe's close kept. Never destroyed, as the registry
** is not: the timer may still run while the process exits. */
struct Parked {
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;
  dev_t dev = 0;
  long owner = 0;
  uint64_t until = 0;
  alignas(8) unsigned char found[sizeof Port::foundTermios];
  /* The thread that lets an unclaimed descriptor go: whether it runs, and
  ** whether one of this process is there to join. */
  bool timing = false, joinable = false;
  pthread_t timer{};
};
void lockParked();
void unlockParked();
void afterForkInChild();

std::atomic<bool> parkedMade{false};

Parked &parked()
{
  alignas(Parked) static unsigned char mem[sizeof(Parked)];
  static Parked *k = [] {
    Parked *made = new (mem) Parked;
    (void)pthread_atfork(lockParked, unlockParked, afterForkInChild);
    parkedMade.store(true);
    return made;
  }();
  return *k;
}

void lockParked() { parked().m.lock(); }
void unlockParked() { parked().m.unlock(); }

/* A copy made by fork has no timer, and the descriptor is the parent's
** (its lock and settings too): the copy's own is closed, nothing else. */
void afterForkInChild()
{
  Parked &k = parked();
  if (k.fd >= 0) (void)close(k.fd);
  k.fd = -1;
  k.timing = k.joinable = false;
  k.m.unlock();
}

/* With k.m held. */
void letGo(Parked &k)
{
  if (k.fd < 0) return;
  (void)lineRestoreFound(k.fd, k.found);
  dropClaim(k.fd);
  k.fd = -1;
}

void *parkTimer(void *)
{
  Parked &k = parked();
  std::unique_lock<std::mutex> g(k.m);
  while (k.fd >= 0) {
    const uint64_t now = nowMs();
    if (now >= k.until) {
      letGo(k);
      break;
    }
    (void)k.cv.wait_for(g, std::chrono::milliseconds(k.until - now));
  }
  k.timing = false;
  return nullptr;
}

/* At unload (or exit) nothing of the module may run on: a kept descriptor
** goes back as found, and the timer ends. */
__attribute__((destructor)) void letGoAtUnload()
{
  if (!parkedMade.load()) return; /* nothing was ever kept */
  Parked &k = parked();
  bool join;
  pthread_t timer;
  {
    std::lock_guard<std::mutex> g(k.m);
    letGo(k);
    join = k.joinable;
    k.joinable = false;
    timer = k.timer;
  }
  k.cv.notify_all();
  if (join) (void)pthread_join(timer, nullptr);
}

} // namespace

void park(Port *p)
{
  Parked &k = parked();
  std::lock_guard<std::mutex> g(k.m);
  letGo(k); /* an earlier one nobody claimed */
  struct stat st;
  if (fstat(p->fd, &st) != 0) {
    lineRestore(p);
    dropClaim(p->fd);
    p->fd = -1;
    return;
  }
  k.fd = p->fd;
  p->fd = -1;
  k.dev = st.st_rdev;
  k.owner = long(getpid());
  k.until = nowMs() + kParkMs;
  std::memcpy(k.found, p->foundTermios, sizeof k.found);
  /* A timer that runs reads the new time when it wakes; one that ended
  ** (timing off) is joined before the next starts. */
  if (k.timing) return;
  if (k.joinable) (void)pthread_join(k.timer, nullptr);
  k.joinable = false;
  /* Signals stay with the host's threads (Ctrl-C among them). */
  sigset_t all, old;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&k.timer, nullptr, parkTimer, nullptr);
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    letGo(k); /* no timer, no keeping: the open that follows opens again */
    return;
  }
  k.timing = k.joinable = true;
}

int takeParked(dev_t dev, Port *p)
{
  Parked &k = parked();
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(k.m);
    if (k.fd < 0 || k.dev != dev || k.owner != long(getpid()) || nowMs() >= k.until) return -1;
    fd = k.fd;
    k.fd = -1;
    std::memcpy(p->foundTermios, k.found, sizeof k.found);
    p->foundKept = true;
  }
  parked().cv.notify_all();
  return fd;
}

int parkedFd()
{
  Parked &k = parked();
  std::lock_guard<std::mutex> g(k.m);
  return k.fd;
}

} // namespace ubx

using namespace ubx;

namespace {

/* The last steps of an open: the line-error counts it starts from. */
HANDLE publishPort(Port *p, dev_t dev)
{
  p->pty = ptySlave(dev);
  serial_icounter_struct ic;
  if (ioctl(p->fd, TIOCGICOUNT, &ic) == 0) {
    p->icount[0] = uint32_t(ic.overrun) + uint32_t(ic.buf_overrun);
    p->icount[1] = uint32_t(ic.parity);
    p->icount[2] = uint32_t(ic.frame);
    p->icount[3] = uint32_t(ic.brk);
  }
  seams.live(Live::Ports, 1);
  return publish(p);
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE templateFile)
{
  if (faulted(UBX_OP_CreateFileA)) return INVALID_HANDLE_VALUE;
  if (!name || !(access & (GENERIC_READ | GENERIC_WRITE)) || shareMode != 0 ||
      disposition != OPEN_EXISTING || templateFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  struct stat st;
  DWORD found = portFile("", name, path, sizeof path);
  if (!found) found = deviceFile("", path, &st);
  if (!found) found = portRefusal("", name, st);
  if (found) {
    SetLastError(found);
    return INVALID_HANDLE_VALUE;
  }
  Port *p = new (std::nothrow) Port;
  const DWORD qsize = seams.inQueueSize(kDefaultInQueue);
  if (p) p->q = new (std::nothrow) uint8_t[qsize];
  if (!p || !p->q) {
    delete p;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  p->qcap = qsize;
  p->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wakeFd < 0) {
    const int e = errno;
    delete p;
    SetLastError(openErrnoToError(e));
    return INVALID_HANDLE_VALUE;
  }
  /* The probe's descriptor, held since: the device is opened once. One
  ** that went with its device in between is let go, and the open below
  ** says what is there now. */
  const int kept = takeParked(st.st_rdev, p);
  if (kept >= 0) {
    p->fd = kept;
    struct stat now;
    if (fstat(kept, &now) == 0 && now.st_rdev == st.st_rdev && lineAdopt(p) == 0)
      return publishPort(p, st.st_rdev);
    lineRestore(p);
    dropClaim(kept);
    p->fd = -1;
    p->foundKept = false;
  }
  /* A port someone holds is refused before it is opened: an open raises
  ** DTR and RTS, and the holder's settings are not ours to touch. */
  Holders others;
  findHolders("", st.st_rdev, long(getpid()), 1, &others);
  if (others.count > 0) {
    delete p;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = seams.openDevice(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    delete p;
    SetLastError(openErrnoToError(errno));
    return INVALID_HANDLE_VALUE;
  }
  /* TIOCEXCL alone does not stop root, the lock does; the lock comes first
  ** so a losing open never clears the winner's TIOCEXCL or its settings. */
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    (void)close(fd);
    delete p;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  p->fd = fd;
  /* Raw at once, before anything slower: in the settings a tty starts with
  ** (a re-plugged adapter's are the kernel's defaults) the driver echoes
  ** what the device sends straight back to it. */
  DWORD e = isatty(fd) ? lineOpen(p) : DWORD(UBX_ERROR_NOT_SERIAL);
  /* What was opened, not what the name showed a moment before. */
  if (!e && (fstat(fd, &st) != 0 || !serialDevice("", st))) e = UBX_ERROR_NOT_SERIAL;
  if (e) {
    lineRestore(p);
    dropClaim(fd);
    delete p;
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  (void)ioctl(fd, TIOCEXCL);
  /* The lock and TIOCEXCL keep later openers out; this finds any that
  ** opened since the first look. */
  findHolders("", st.st_rdev, long(getpid()), 1, &others);
  if (others.count > 0) {
    lineRestore(p);
    dropClaim(fd);
    delete p;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return publishPort(p, st.st_rdev);
}

BOOL GetCommState(HANDLE port, LPDCB dcb)
{
  Ref<Port> p(UBX_OP_GetCommState, port); /* a look: see park */
  if (!p) return FALSE;
  if (portIsGone(p.get())) return FALSE;
  DWORD e = dcb ? lineGetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  else p->looked.store(true);
  return e ? FALSE : TRUE;
}

BOOL SetCommState(HANDLE port, LPDCB dcb)
{
  if (dcb) seams.seeCommState(*dcb);
  UsePort p(UBX_OP_SetCommState, port);
  if (!p) return FALSE;
  if (portIsGone(p.get())) return FALSE;
  DWORD e = dcb ? lineSetState(p.get(), dcb) : ERROR_INVALID_PARAMETER;
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
  UsePort p(UBX_OP_SetCommTimeouts, port);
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
  UsePort p(UBX_OP_SetupComm, port);
  if (!p) return FALSE;
  inQueue = seams.inQueueSize(inQueue);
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
  UsePort p(UBX_OP_PurgeComm, port);
  if (!p) return FALSE;
  if (flags & ~DWORD(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & PURGE_TXABORT) (void)p->txAbort.fetch_add(1);
  if (flags & PURGE_RXABORT) {
    (void)p->rxAbort.fetch_add(1);
    portWake(p.get());
  }
  if (flags & PURGE_RXCLEAR) {
    /* Under the lock, so no reader moves kernel bytes in between. */
    std::lock_guard<std::mutex> g(p->lock);
    p->qhead = p->qlen = 0;
    (void)lineFlush(p->fd, true, false);
  }
  /* A UART driver's output queue holds bytes not yet on the wire, which
  ** TXCLEAR drops; a pty's buffer toward the master is the device's input
  ** already: what a write put there has left, as bytes on a wire have. */
  if ((flags & PURGE_TXCLEAR) && !p->pty) (void)lineFlush(p->fd, false, true);
  return TRUE;
}

BOOL SetCommMask(HANDLE port, DWORD mask)
{
  UsePort p(UBX_OP_SetCommMask, port);
  if (!p) return FALSE;
  {
    std::lock_guard<std::mutex> g(p->lock);
    p->mask = mask;
    (void)p->maskChanges.fetch_add(1);
  }
  portWake(p.get()); /* as Windows ends a wait under way */
  return TRUE;
}

BOOL EscapeCommFunction(HANDLE port, DWORD func)
{
  UsePort p(UBX_OP_EscapeCommFunction, port);
  if (!p) return FALSE;
  if (portIsGone(p.get())) return FALSE;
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
  UsePort p(UBX_OP_GetCommModemStatus, port);
  if (!p) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int bits = 0;
  if (portIsGone(p.get())) return FALSE;
  if (seams.modemIoctl(p->fd, TIOCMGET, &bits) != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  *status = ((bits & TIOCM_CTS) ? MS_CTS_ON : 0) | ((bits & TIOCM_DSR) ? MS_DSR_ON : 0) |
            ((bits & TIOCM_RNG) ? MS_RING_ON : 0) | ((bits & TIOCM_CAR) ? MS_RLSD_ON : 0);
  return TRUE;
}
