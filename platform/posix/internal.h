/*
** Internals shared by the files of the POSIX layer. Not part of the contract
** with the core; the platform tests include it to reach a few helpers.
**
** The files call one another in one direction, each only those before it:
** testhooks.cpp (the test builds' table of seams), objects.cpp, devices.cpp
** and holders.cpp, line.cpp, comm.cpp, io.cpp, and in the test builds
** testctl.cpp, whose controls look at the objects of the layer.
*/
#ifndef UBX_INTERNAL_H
#define UBX_INTERNAL_H

#include "hostlink.h"
#include "testhooks.h"
#include "winserial.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <sys/types.h>

namespace ubx {

enum class Kind : uint32_t { Port = 1, Event, Thread };

/* Handles are pointers to these. A handle is checked against the registry
** of live objects before it is dereferenced, so a stale handle is refused
** rather than read after free; the magic is a second line of defence. */
struct Object {
  static constexpr uint32_t kMagic = 0x55424f58u;
  explicit Object(Kind k);
  virtual ~Object() { magic = 0; }
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  uint32_t magic = kMagic;
  const Kind kind;
  /* The process that made it. In a copy made by fork the descriptor is
  ** shared with the parent and the threads do not exist: closing such a
  ** copy touches nothing the parent still uses. */
  const long owner;
  bool forkedCopy() const;
  /* CloseHandle's work for the kind, once the handle is off the registry
  ** and before the handle's own reference goes. */
  virtual void closed() = 0;
  /* Guarded by the registry lock: the references (the handle's own is
  ** one) and the links of the list of live objects. */
  int refs = 1;
  Object *prev = nullptr, *next = nullptr;
};

/* Registers a new object and returns it as a handle. */
HANDLE publish(Object *o);
/* Takes a reference on a live handle of that kind, or sets
** ERROR_INVALID_HANDLE and returns null. */
Object *acquire(HANDLE h, Kind k);
void release(Object *o);
/* Waits until the caller (holding one reference besides the handle's own)
** is the only user left. */
void waitSoleUser(Object *o);

/* Takes a reference for the life of a scope. */
template <class T> class Ref {
public:
  explicit Ref(HANDLE h) : p_(static_cast<T *>(acquire(h, T::kKind))) {}
  /* The opening of a service call on a handle: the test table may fail the
  ** call (op) before the handle is looked up. Empty if either refused it,
  ** with the last error set. */
  Ref(UbxOp op, HANDLE h) : p_(faulted(op) ? nullptr : static_cast<T *>(acquire(h, T::kKind))) {}
  ~Ref()
  {
    if (p_) release(p_);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  T *operator->() const { return p_; }
  T *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T *p_;
};

struct Port final : Object {
  static constexpr Kind kKind = Kind::Port;
  Port() : Object(kKind) {}
  ~Port() override;
  void closed() override;

  int fd = -1;
  /* A pseudo-terminal, where tests play the device: a few calls make it
  ** answer as a UART driver does (framing read back, purge and drop of
  ** output that has in fact left already). */
  bool pty = false;
  std::atomic<bool> closing{false};
  /* The device hung up (a USB adapter pulled, a pty's master closed) and
  ** was let go: fd no longer reaches it. */
  std::atomic<bool> gone{false};
  std::atomic<unsigned> rxAbort{0}, txAbort{0};
  /* When the last write's own total timeout runs out (Deadline::when; 0,
  ** long passed, when it had none). A flush after it may wait as long as
  ** that write could. */
  std::atomic<uint64_t> writeDeadline{0};
  std::atomic<int> inflight{0}; /* reads, writes and waits under way */
  /* Wakes a WaitCommEvent blocked in poll: SetCommMask, PurgeComm's
  ** PURGE_RXABORT and CloseHandle signal it (an eventfd, made at open). The
  ** wait learns why from the counts below and from closing. */
  int wakeFd = -1;
  std::atomic<unsigned> maskChanges{0};
  std::atomic<bool> waiting{false}; /* a WaitCommEvent is under way */

  /* The input queue, its fill, the timeouts and error state. Held only
  ** for non-blocking work. */
  std::mutex lock;
  uint8_t *q = nullptr;
  size_t qcap = 0, qhead = 0, qlen = 0;
  COMMTIMEOUTS timeouts{};
  DWORD mask = 0;
  DWORD errors = 0;
  uint32_t icount[4] = {}; /* overrun, parity, frame, break at last look */

  /* What termios cannot hold, as last applied on this handle. Guarded by
  ** cfgLock, which also serialises the state calls. */
  std::mutex cfgLock;
  uint8_t dtrControl = DTR_CONTROL_ENABLE, rtsControl = RTS_CONTROL_ENABLE;
  bool txContinueOnXoff = false, abortOnError = false;
  WORD xonLim = 2048, xoffLim = 512;
  char errorChar = 0, eofChar = 0, evtChar = 0;
  /* Character size and parity as applied: a pseudo-terminal drops them. */
  uint32_t framing = 0;
  /* The device's termios as the first open found it, put back at close:
  ** the device is left as it was found, whatever was applied on it. */
  alignas(8) unsigned char foundTermios[64];
  bool foundKept = false;
  /* GetCommState read the settings, and any other call was made. A handle
  ** that only looked (a probe) keeps its descriptor at close for the open
  ** that follows: see park. */
  std::atomic<bool> looked{false}, used{false};
};

/* A port for a call that uses it beyond a look at its settings. */
class UsePort : public Ref<Port> {
public:
  UsePort(UbxOp op, HANDLE h) : Ref<Port>(op, h)
  {
    if (get()) get()->used.store(true);
  }
};

struct Event final : Object {
  static constexpr Kind kKind = Kind::Event;
  Event(bool manualReset, bool initialState)
      : Object(kKind), manual(manualReset), state(initialState)
  {
  }
  void closed() override;
  std::mutex m;
  std::condition_variable cv;
  bool manual, state;
};

/* Ends a WaitCommEvent under way on the port (see wakeFd). */
void portWake(Port *p);

/* Milliseconds on the monotonic clock. */
uint64_t nowMs();

/* How long a wait may go before it looks again for aborts and close. */
const uint64_t kSliceMs = 10;
/* WaitCommEvent is woken by what it waits for, so it looks again on its
** own only this seldom: an idle port costs nothing. */
const int kEventRecheckMs = 1000;

/* When a wait gives up, on nowMs, or never. Every wait of the layer goes
** in slices toward one, so that it sees an abort or a close in between. */
class Deadline {
public:
  static Deadline never() { return Deadline(UINT64_MAX); }
  static Deadline at(uint64_t when) { return Deadline(when); }
  /* ms after start; a sum past the clock's range is never. */
  static Deadline after(uint64_t start, uint64_t ms)
  {
    return Deadline(ms > UINT64_MAX - start ? UINT64_MAX : start + ms);
  }
  uint64_t when() const { return when_; }
  bool passed(uint64_t now) const { return now >= when_; }
  /* How long to wait at now: what is left, at most a slice. */
  uint64_t slice(uint64_t now) const
  {
    return passed(now) ? 0 : when_ - now < kSliceMs ? when_ - now : kSliceMs;
  }
  Deadline earlier(Deadline o) const { return o.when_ < when_ ? o : *this; }
  Deadline later(Deadline o) const { return o.when_ > when_ ? o : *this; }

private:
  explicit Deadline(uint64_t when) : when_(when) {}
  uint64_t when_;
};

/* Signals the event (if h is a valid event handle). */
void eventSet(HANDLE h);
void eventReset(HANDLE h);
/* Waits up to ms for the event; true if it was signalled (and, for an
** automatic event, consumed). */
bool eventWait(HANDLE h, DWORD ms);

/*
** One open per Init. A probe (an open, a look at the settings, a close)
** and the open that follows are one open of the device: its close keeps
** the descriptor, still held exclusively and raw, and the next open of the
** same device by this process within kParkMs takes it over, so DTR and RTS
** rise once and nothing echoes in between. Unclaimed by then, it is put
** back as found and let go. park takes the port's fd (and sets it to -1);
** takeParked returns the descriptor kept for dev, with the found termios
** copied into p, or -1.
*/
const uint64_t kParkMs = 500;
void park(Port *p);
int takeParked(dev_t dev, Port *p);
/* The descriptor kept, or -1. */
int parkedFd();

/* termios side, in line.cpp (the only file that sees the kernel's termios
** definitions). Return 0 or a Windows error code. */
DWORD lineOpen(Port *p);
/* Takes on the settings of a descriptor a probe kept (lineOpen ran on it). */
DWORD lineAdopt(Port *p);
/* Puts found termios (the bytes of foundTermios) back on fd; 0 or errno. */
int lineRestoreFound(int fd, const unsigned char *found);
DWORD lineGetState(Port *p, DCB *dcb);
DWORD lineSetState(Port *p, const DCB *dcb);
/* Puts back the termios lineOpen found. */
void lineRestore(Port *p);
int lineFlush(int fd, bool input, bool output);

/* Raises or lowers DTR/RTS (TIOCM_* bits); 0 or a Windows error code. */
DWORD modemSet(Port *p, int tiocmBits, bool on);

/* Windows error code for a failed call on an open port, and for a failed
** open (errnoToError's table in objects.cpp says where the two differ). */
DWORD errnoToError(int e);
DWORD openErrnoToError(int e);

/* Lets go of a device that hung up, at once rather than at CloseHandle, so
** that a USB adapter plugged in again gets its old name (a held node makes
** the kernel give it a new one). fd stays open, on an empty pipe whose
** writer is closed: a call that still uses it reads end of file and fails
** to write, and never touches a descriptor reused by someone else. */
void portGone(Port *p);
/* Whether the device has gone; if so, the last error says so
** (ERROR_BAD_COMMAND), as for every call on it from then on. */
bool portIsGone(Port *p);

/* Whether the host has an interrupt waiting: asks the check a host adapter
** registered (hostlink.h); false without one. */
bool hostInterruptPending();

/* CloseHandle's end of a port no other call uses any more: gives up the
** exclusive claim and closes the fd. */
void portShutdown(Port *p);

/* Up to max live handles of this layer, newest first; returns how many. */
int liveObjects(HANDLE *out, int max);

} // namespace ubx

#define UBX_EXPORT extern "C" __attribute__((visibility("default")))

#endif
