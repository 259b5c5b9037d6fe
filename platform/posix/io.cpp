/*
** Reading, writing and the state of the queues. The kernel shows a reader
** at most about 4 KB at a time, so each port keeps its own input queue of
** the size SetupComm asked for and ClearCommError tops it up.
*/
#include "internal.h"

#include <cerrno>
#include <cstring>

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ubx {

namespace {

const ULONG_PTR kStatusPending = 0x103;
/* A UART takes at most a page per write anyway; in small pieces a pty
** holds about 20 KB before it stalls, in one piece only about 13 KB. */
const size_t kWriteChunk = 1024;

enum class Rx { More, Eof, Error };

/* Moves what the kernel has ready into dst without blocking. Sets *err to
** the errno of a failure. */
Rx readReady(int fd, uint8_t *dst, size_t max, size_t *got, int *err)
{
  *got = 0;
  while (*got < max) {
    ssize_t n = read(fd, dst + *got, max - *got);
    if (n > 0) *got += size_t(n);
    else if (n == 0) return Rx::Eof;
    else if (errno == EINTR) continue;
    else if (errno == EAGAIN) return Rx::More;
    else {
      *err = errno;
      /* A hung-up tty reports EIO where a pty reports end of file. */
      return errno == EIO ? Rx::Eof : Rx::Error;
    }
  }
  return Rx::More;
}

/* Moves what the kernel has into the queue. Caller holds p->lock. */
Rx takeFromKernel(Port *p, int *err)
{
  while (p->qlen < p->qcap) {
    size_t tail = (p->qhead + p->qlen) % p->qcap;
    size_t room = p->qcap - p->qlen;
    if (room > p->qcap - tail) room = p->qcap - tail;
    size_t got;
    Rx r = readReady(p->fd, p->q + tail, room, &got, err);
    p->qlen += got;
    if (r == Rx::Eof) portGone(p);
    if (r != Rx::More) return r;
    if (got < room) break; /* drained */
  }
  return Rx::More;
}

/* Tops the queue up from the kernel. Caller holds p->lock. Bytes it takes
** leave the descriptor, whose poll no longer shows them: a WaitCommEvent
** under way in another thread is woken to look at the queue instead. */
Rx fillQueue(Port *p, int *err)
{
  const size_t before = p->qlen;
  Rx r = takeFromKernel(p, err);
  if (p->qlen > before && p->waiting.load()) portWake(p);
  return r;
}

/* Takes up to max queued bytes. Caller holds p->lock. */
size_t takeQueue(Port *p, uint8_t *dst, size_t max)
{
  size_t n = 0;
  while (n < max && p->qlen) {
    size_t run = p->qcap - p->qhead;
    if (run > p->qlen) run = p->qlen;
    if (run > max - n) run = max - n;
    std::memcpy(dst + n, p->q + p->qhead, run);
    n += run;
    p->qhead = (p->qhead + run) % p->qcap;
    p->qlen -= run;
  }
  if (!p->qlen) p->qhead = 0;
  return n;
}

/* Line errors the driver counted since the last look, as CE_* bits. */
DWORD lineErrors(Port *p)
{
  serial_icounter_struct ic;
  if (ioctl(p->fd, TIOCGICOUNT, &ic) != 0) return 0;
  const uint32_t now[4] = {uint32_t(ic.overrun) + uint32_t(ic.buf_overrun), uint32_t(ic.parity),
                           uint32_t(ic.frame), uint32_t(ic.brk)};
  const DWORD bits[4] = {CE_OVERRUN, CE_RXPARITY, CE_FRAME, CE_BREAK};
  DWORD e = 0;
  for (int i = 0; i < 4; i++) {
    if (now[i] != p->icount[i]) e |= bits[i];
    p->icount[i] = now[i];
  }
  return e;
}

/*
** A write that gives up (its time ran out, or it was aborted) reports the
** bytes it could not send as not sent. A UART driver may still hold some
** of them and send them once the line frees up, so they are dropped here;
** else a resend would double them and the next flush would wait for them.
** Not every driver drops what it holds (a USB serial driver has no output
** flush, so its bytes still leave), so the count is what the flush really
** removed: the driver's queue before it less the queue after it. A pty
** counts no output and so loses none (its output is the device's input
** already). A write passes its count of bytes sent, which the dropped ones
** leave; what the driver still holds counts as sent.
*/
void dropUnsent(Port *p, size_t *sent = nullptr)
{
  int before = 0, after = 0;
  if (seams.outputQueue(p->fd, false, &before) != 0 || before <= 0) return;
  (void)seams.outputQueue(p->fd, true, nullptr);
  if (seams.outputQueue(p->fd, false, &after) != 0 || after < 0) after = 0;
  const size_t removed = after < before ? size_t(before - after) : 0;
  if (sent) *sent = removed < *sent ? *sent - removed : 0;
}

/* Waits for the events on fd, at most ms and at most a slice. */
void waitFd(int fd, short events, uint64_t ms)
{
  pollfd pfd{fd, events, 0};
  (void)poll(&pfd, 1, int(ms < kSliceMs ? ms : kSliceMs));
}

DWORD readFrom(Port *p, uint8_t *buf, DWORD count, size_t *done)
{
  COMMTIMEOUTS to;
  {
    std::lock_guard<std::mutex> g(p->lock);
    to = p->timeouts;
  }
  const unsigned abortGen = p->rxAbort.load();
  const bool anyByte = to.ReadIntervalTimeout == MAXDWORD;
  const bool atOnce =
      anyByte && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
  uint64_t totalMs;
  if (anyByte && to.ReadTotalTimeoutMultiplier == MAXDWORD)
    totalMs = to.ReadTotalTimeoutConstant; /* Windows: wait only for the first byte */
  else totalMs = uint64_t(to.ReadTotalTimeoutMultiplier) * count + to.ReadTotalTimeoutConstant;
  const bool limited = to.ReadTotalTimeoutMultiplier || to.ReadTotalTimeoutConstant;
  const uint64_t interval = to.ReadIntervalTimeout != MAXDWORD ? to.ReadIntervalTimeout : 0;
  const uint64_t start = nowMs();
  const Deadline total = limited ? Deadline::after(start, totalMs) : Deadline::never();
  uint64_t lastByte = start;

  size_t &got = *done;
  for (;;) {
    Rx r = Rx::More;
    int err = 0;
    size_t before = got;
    {
      std::lock_guard<std::mutex> g(p->lock);
      got += takeQueue(p, buf + got, count - got);
      if (got < count) {
        size_t n;
        r = readReady(p->fd, buf + got, count - got, &n, &err);
        got += n;
      }
    }
    uint64_t now = nowMs();
    if (got > before) lastByte = now;
    if (got == count) return 0;
    /* End of file comes at once and for good: return, never wait on it. */
    if (r == Rx::Eof) {
      portGone(p);
      return got ? 0 : ERROR_BAD_COMMAND;
    }
    if (r == Rx::Error) return got ? 0 : errnoToError(err);
    if (atOnce || (anyByte && got)) return 0;
    /* The interval counts from the last byte, once one has come. */
    const Deadline gap = interval && got ? Deadline::after(lastByte, interval) : Deadline::never();
    if (gap.passed(now)) return 0;
    if (p->rxAbort.load() != abortGen || p->closing.load()) return ERROR_OPERATION_ABORTED;
    if (total.passed(now)) return 0;
    waitFd(p->fd, POLLIN, total.earlier(gap).slice(now));
  }
}

DWORD writeTo(Port *p, const uint8_t *buf, DWORD count, size_t *done)
{
  COMMTIMEOUTS to;
  {
    std::lock_guard<std::mutex> g(p->lock);
    to = p->timeouts;
  }
  const unsigned abortGen = p->txAbort.load();
  const bool limited = to.WriteTotalTimeoutMultiplier || to.WriteTotalTimeoutConstant;
  const Deadline deadline =
      limited ? Deadline::after(nowMs(), uint64_t(to.WriteTotalTimeoutMultiplier) * count +
                                             to.WriteTotalTimeoutConstant)
              : Deadline::never();
  p->writeDeadline.store(limited ? deadline.when() : 0);
  size_t &sent = *done;
  while (sent < count) {
    size_t chunk = count - sent < kWriteChunk ? count - sent : kWriteChunk;
    ssize_t n = write(p->fd, buf + sent, chunk);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) portGone(p);
    if (p->gone) return ERROR_BAD_COMMAND;
    if (n < 0 && errno != EAGAIN) return errnoToError(errno);
    if (p->txAbort.load() != abortGen || p->closing.load() || hostInterruptPending()) {
      dropUnsent(p, &sent);
      return ERROR_OPERATION_ABORTED;
    }
    uint64_t now = nowMs();
    if (deadline.passed(now)) { /* as Windows: a short, successful write */
      dropUnsent(p, &sent);
      return 0;
    }
    waitFd(p->fd, POLLOUT, deadline.slice(now));
  }
  return 0;
}

/*
** WaitCommEvent's wait, for EV_RXCHAR, once the mask that asks for it was
** read (maskSeen: the count of SetCommMask calls then). Blocks in poll on
** the device and the port's wake descriptor, so an idle port costs
** nothing; those that end it early signal the descriptor. The wake is
** drained before each look, so a signal is either seen by that look or
** ends the poll that follows. Returns 0 with *what EV_RXCHAR, or 0 for a
** mask changed, or the error.
*/
DWORD waitEvent(Port *p, unsigned maskSeen, DWORD *what)
{
  const unsigned abortGen = p->rxAbort.load();
  *what = 0;
  for (;;) {
    uint64_t signals;
    while (read(p->wakeFd, &signals, sizeof signals) > 0) {}
    if (p->closing.load() || p->rxAbort.load() != abortGen) return ERROR_OPERATION_ABORTED;
    if (p->maskChanges.load() != maskSeen) return 0;
    {
      std::lock_guard<std::mutex> g(p->lock);
      if (p->qlen) {
        *what = EV_RXCHAR;
        return 0;
      }
    }
    if (p->gone.load()) return ERROR_BAD_COMMAND;
    pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->wakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, kEventRecheckMs);
    /* A hang-up is reported as input: the read or ClearCommError that
    ** follows meets the end of file and says the device has gone. */
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      *what = EV_RXCHAR;
      return 0;
    }
  }
}

/* How long the output may take to leave, from now: what the queue needs at
** the write timeouts, but no less than the last write's own total timeout
** allows, since a driver that counts no queued output (a pty, some USB
** adapters) may still be draining that write; and never less than 100 ms.
** No limit when both write timeouts are 0. */
Deadline outputBudget(Port *p, int queued)
{
  COMMTIMEOUTS to;
  {
    std::lock_guard<std::mutex> g(p->lock);
    to = p->timeouts;
  }
  if (!to.WriteTotalTimeoutMultiplier && !to.WriteTotalTimeoutConstant) return Deadline::never();
  const uint64_t needs =
      uint64_t(to.WriteTotalTimeoutMultiplier) * uint64_t(queued > 0 ? queued : 0) +
      to.WriteTotalTimeoutConstant;
  return Deadline::after(nowMs(), needs < 100 ? 100 : needs)
      .later(Deadline::at(p->writeDeadline.load()));
}

/* The arguments of a read or write, and the record's event, checked
** before any I/O is done. */
bool transferArgsOk(LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
  if ((!buffer && count) || (!done && !ov)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!ov || !ov->hEvent) return true;
  Ref<Event> e(ov->hEvent);
  return bool(e);
}

void begin(LPOVERLAPPED ov)
{
  if (!ov) return;
  eventReset(ov->hEvent);
  __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, kStatusPending, __ATOMIC_RELEASE);
}

void complete(LPOVERLAPPED ov, DWORD err, size_t count)
{
  if (!ov) return;
  __atomic_store_n(&ov->InternalHigh, ULONG_PTR(count), __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, ULONG_PTR(err), __ATOMIC_RELEASE);
  eventSet(ov->hEvent);
}

/* Counts reads and writes under way, so GetOverlappedResult can tell a
** record that no operation will complete. */
struct InFlight {
  explicit InFlight(Port *p) : p_(p) { (void)p_->inflight.fetch_add(1); }
  ~InFlight() { (void)p_->inflight.fetch_sub(1); }
  Port *p_;
};

} // namespace

} // namespace ubx

using namespace ubx;

BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT stat)
{
  UsePort p(UBX_OP_ClearCommError, port);
  if (!p) return FALSE;
  int err = 0;
  Rx r;
  size_t fill;
  DWORD word;
  {
    std::lock_guard<std::mutex> g(p->lock);
    r = fillQueue(p.get(), &err);
    fill = p->qlen;
    word = p->errors | lineErrors(p.get());
    p->errors = 0;
  }
  int outq = 0;
  if (seams.outputQueue(p->fd, false, &outq) != 0 || outq < 0) outq = 0;
  if (errors) *errors = word;
  if (stat) {
    std::memset(stat, 0, sizeof *stat);
    stat->cbInQue = DWORD(fill);
    stat->cbOutQue = DWORD(outq);
  }
  /* Once the queue is empty, a device that has gone is reported, so a
  ** reader that only reads what cbInQue offers still learns of it. */
  if (r != Rx::More && fill == 0) {
    SetLastError(r == Rx::Eof ? ERROR_BAD_COMMAND : errnoToError(err));
    return FALSE;
  }
  return TRUE;
}

BOOL ReadFile(HANDLE port, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
  if (done) *done = 0;
  UsePort p(UBX_OP_ReadFile, port);
  if (!p) return FALSE;
  if (!transferArgsOk(buffer, count, done, ov)) return FALSE;
  seams.seeRead(count);
  InFlight busy(p.get());
  begin(ov);
  size_t got = 0;
  DWORD e = readFrom(p.get(), static_cast<uint8_t *>(buffer), count, &got);
  complete(ov, e, got);
  if (done) *done = DWORD(got);
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL WriteFile(HANDLE port, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
  if (done) *done = 0;
  UsePort p(UBX_OP_WriteFile, port);
  if (!p) return FALSE;
  if (!transferArgsOk(buffer, count, done, ov)) return FALSE;
  InFlight busy(p.get());
  begin(ov);
  size_t sent = 0;
  DWORD e = writeTo(p.get(), static_cast<const uint8_t *>(buffer), count, &sent);
  if (ov) {
    /* The write has finished by now and ov holds its outcome. It is still
    ** reported pending, as a serial driver usually reports a write, so the
    ** caller's wait runs and GetOverlappedResult returns at once. A driver
    ** may also report a write done (writeDoneAtOnce in test builds). */
    complete(ov, e, sent);
    if (!e && seams.writeDoneAtOnce()) {
      if (done) *done = DWORD(sent);
      return TRUE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (done) *done = DWORD(sent);
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL WaitCommEvent(HANDLE port, LPDWORD evtMask, LPOVERLAPPED ov)
{
  UsePort p(UBX_OP_WaitCommEvent, port);
  if (!p) return FALSE;
  if (!evtMask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!transferArgsOk(evtMask, 0, evtMask, ov)) return FALSE;
  DWORD mask;
  unsigned maskSeen;
  bool queued;
  {
    std::lock_guard<std::mutex> g(p->lock);
    mask = p->mask;
    maskSeen = p->maskChanges.load();
    queued = p->qlen != 0;
  }
  if (!(mask & EV_RXCHAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!queued && portIsGone(p.get())) return FALSE;
  /* One wait per port, as a serial driver allows: the wake descriptor
  ** serves one waiter. */
  if (p->waiting.exchange(true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  InFlight busy(p.get());
  begin(ov);
  DWORD what = 0;
  const DWORD e = waitEvent(p.get(), maskSeen, &what);
  p->waiting.store(false);
  *evtMask = what;
  if (ov) {
    /* Done by now, and reported as a write is: pending, the outcome in ov
    ** (or done at once, as waitDoneAtOnce makes it in test builds). */
    complete(ov, e, 0);
    if (!e && seams.waitDoneAtOnce()) return TRUE;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (e) SetLastError(e);
  return e ? FALSE : TRUE;
}

BOOL GetOverlappedResult(HANDLE port, LPOVERLAPPED ov, LPDWORD done, BOOL wait)
{
  UsePort p(UBX_OP_GetOverlappedResult, port);
  if (!p) return FALSE;
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  while (status == kStatusPending) {
    /* Operations of this layer complete before they return, so a pending
    ** record with nothing in flight will never complete. */
    if (!wait || p->inflight.load() == 0) {
      status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
      if (status != kStatusPending) break;
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (ov->hEvent) (void)eventWait(ov->hEvent, DWORD(kSliceMs));
    else Sleep(1);
    status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  }
  if (done) *done = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
  if (status != 0) {
    SetLastError(DWORD(status));
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE port)
{
  UsePort p(UBX_OP_FlushFileBuffers, port);
  if (!p) return FALSE;
  if (portIsGone(p.get())) return FALSE;
  const unsigned abortGen = p->txAbort.load();
  int queued = 0;
  if (seams.outputQueue(p->fd, false, &queued) != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  const Deadline deadline = outputBudget(p.get(), queued);
  for (;;) {
    if (seams.outputQueue(p->fd, false, &queued) != 0) {
      SetLastError(errnoToError(errno));
      return FALSE;
    }
    /* A UART driver counts the output it still holds; a pty counts none,
    ** and there output the other side has not taken shows as a device
    ** that accepts no more. */
    pollfd pfd{p->fd, POLLOUT, 0};
    bool writable = poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT);
    if (queued == 0 && writable) return TRUE;
    if (p->txAbort.load() != abortGen || p->closing.load() || hostInterruptPending()) {
      dropUnsent(p.get());
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    const uint64_t now = nowMs();
    if (deadline.passed(now)) {
      dropUnsent(p.get());
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    if (writable) Sleep(2); /* bytes still leaving the UART */
    else waitFd(p->fd, POLLOUT, deadline.slice(now));
  }
}

namespace {

/* TIOCSBRK and TIOCCBRK; a pty accepts both and passes nothing on. */
BOOL setBreak(HANDLE port, UbxOp op, bool on)
{
  UsePort p(op, port);
  if (!p) return FALSE;
  if (portIsGone(p.get())) return FALSE;
  if (on) {
    /* The kernel sets a break only once the output it counts has left,
    ** and waits for that without limit: the wait is made here, with a
    ** flush's limits, so the kernel's finds nothing left. */
    const unsigned abortGen = p->txAbort.load();
    int queued = 0;
    if (seams.outputQueue(p->fd, false, &queued) != 0) queued = 0;
    const Deadline deadline = outputBudget(p.get(), queued);
    while (queued > 0) {
      if (p->txAbort.load() != abortGen || p->closing.load() || hostInterruptPending()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }
      const uint64_t now = nowMs();
      if (deadline.passed(now)) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
      }
      waitFd(p->fd, POLLOUT, deadline.slice(now));
      if (seams.outputQueue(p->fd, false, &queued) != 0) queued = 0;
    }
  }
  if (ioctl(p->fd, on ? TIOCSBRK : TIOCCBRK) != 0) {
    const int e = errno;
    /* A device without a line to hold (ENOTTY, EINVAL) has no break. */
    SetLastError(errnoToError(e));
    return FALSE;
  }
  return TRUE;
}

} // namespace

BOOL SetCommBreak(HANDLE port) { return setBreak(port, UBX_OP_SetCommBreak, true); }

BOOL ClearCommBreak(HANDLE port) { return setBreak(port, UBX_OP_ClearCommBreak, false); }
