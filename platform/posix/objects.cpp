/*
** Handles, events, threads, locks, last-error, the errno table and the
** small services of the POSIX layer.
*/
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace ubx {

namespace {

/* Live objects on an intrusive list: nothing on the heap, so that an
** unloaded module leaves nothing behind. Never destroyed: a detached thread
** may release its handle while the process runs its exit handlers. */
struct Registry {
  std::mutex lock;
  std::condition_variable released;
  Object *head = nullptr;

  bool contains(const Object *o) const
  {
    for (const Object *i = head; i; i = i->next)
      if (i == o) return true;
    return false;
  }
  void add(Object *o)
  {
    o->prev = nullptr;
    o->next = head;
    if (head) head->prev = o;
    head = o;
  }
  bool remove(Object *o)
  {
    if (!contains(o)) return false;
    if (o->prev) o->prev->next = o->next;
    else head = o->next;
    if (o->next) o->next->prev = o->prev;
    o->prev = o->next = nullptr;
    return true;
  }
};
void lockForFork();
void unlockAfterFork();

Registry &reg()
{
  alignas(Registry) static unsigned char mem[sizeof(Registry)];
  static Registry *r = [] {
    Registry *made = new (mem) Registry;
    /* A fork taken while another thread holds the lock would leave the
    ** child's copy locked for good. */
    (void)pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
    return made;
  }();
  return *r;
}

void lockForFork() { reg().lock.lock(); }
void unlockAfterFork() { reg().lock.unlock(); }

thread_local DWORD lastError = 0;

struct Thread final : Object {
  static constexpr Kind kKind = Kind::Thread;
  Thread() : Object(kKind) {}
  void closed() override;
  pthread_t tid{};
  unsigned (*start)(void *) = nullptr;
  void *arg = nullptr;
  std::atomic<bool> finished{false};
  std::atomic<DWORD> code{STILL_ACTIVE};
};

void *threadMain(void *raw)
{
  Thread *t = static_cast<Thread *>(raw);
  t->code.store(t->start(t->arg));
  t->finished.store(true);
  release(t);
  return nullptr;
}

Object *acquireAny(HANDLE h)
{
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  Object *o = static_cast<Object *>(h);
  if (!o || !r.contains(o) || o->magic != Object::kMagic) return nullptr;
  o->refs++;
  return o;
}

/*
** errno to Windows error code, for a call on an open port and for an open.
** An errno means another thing at each: on an open port ENXIO, ENODEV and
** EIO are the device gone away; at open ENXIO and ENODEV are a node with
** no device behind it, reported as nothing there like ENOENT, and EIO a
** device there that would not open (an 8250 port with no UART answering).
** Running out of descriptors has its own code at both: it is no busy port,
** and no missing one.
*/
struct ErrnoRow {
  int e;
  DWORD onPort, atOpen;
};
const ErrnoRow kErrnos[] = {
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
    {EIO, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_BAD_COMMAND, ERROR_FILE_NOT_FOUND},
    {ENODEV, ERROR_BAD_COMMAND, ERROR_FILE_NOT_FOUND},
    {ENOTTY, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND},
    {EINVAL, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND},
};
/* Any other errno. */
const ErrnoRow kOtherErrno = {0, ERROR_GEN_FAILURE, ERROR_FILE_NOT_FOUND};

const ErrnoRow &errnoRow(int e)
{
  for (const ErrnoRow &row : kErrnos)
    if (row.e == e) return row;
  return kOtherErrno;
}

} // namespace

Object::Object(Kind k) : kind(k), owner(long(getpid())) {}

bool Object::forkedCopy() const { return owner != long(getpid()); }

void Event::closed() { seams.live(Live::Events, -1); }

/* A finished thread is joined now so nothing of it lingers; a running one
** cleans up after itself. */
void Thread::closed()
{
  if (forkedCopy()) return; /* the thread is the parent's */
  if (finished.load()) (void)pthread_join(tid, nullptr);
  else (void)pthread_detach(tid);
  seams.live(Live::Threads, -1);
}

DWORD errnoToError(int e) { return errnoRow(e).onPort; }

DWORD openErrnoToError(int e) { return errnoRow(e).atOpen; }

namespace {
std::atomic<bool (*)()> interruptCheck{nullptr};
} // namespace

void setInterruptCheck(bool (*pending)()) { interruptCheck.store(pending); }

bool hostInterruptPending()
{
  bool (*pending)() = interruptCheck.load();
  return pending && pending();
}

uint64_t nowMs()
{
  timespec ts;
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

HANDLE publish(Object *o)
{
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.add(o);
  return o;
}

Object *acquire(HANDLE h, Kind k)
{
  Object *o = acquireAny(h);
  if (o && o->kind != k) {
    release(o);
    o = nullptr;
  }
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

void release(Object *o)
{
  Registry &r = reg();
  bool last;
  {
    std::lock_guard<std::mutex> g(r.lock);
    last = --o->refs == 0;
  }
  r.released.notify_all();
  if (last) delete o;
}

/* Users of a closing port leave within a poll slice. */
void waitSoleUser(Object *o)
{
  Registry &r = reg();
  std::unique_lock<std::mutex> g(r.lock);
  r.released.wait(g, [o] { return o->refs <= 2; });
}

void eventSet(HANDLE h)
{
  Object *o = acquireAny(h);
  if (!o) return;
  if (o->kind == Kind::Event) {
    Event *e = static_cast<Event *>(o);
    {
      std::lock_guard<std::mutex> g(e->m);
      e->state = true;
    }
    if (e->manual) e->cv.notify_all();
    else e->cv.notify_one();
  }
  release(o);
}

void eventReset(HANDLE h)
{
  Object *o = acquireAny(h);
  if (!o) return;
  if (o->kind == Kind::Event) {
    Event *e = static_cast<Event *>(o);
    std::lock_guard<std::mutex> g(e->m);
    e->state = false;
  }
  release(o);
}

bool eventWait(HANDLE h, DWORD ms)
{
  Ref<Event> e(h);
  if (!e) return false;
  std::unique_lock<std::mutex> g(e->m);
  bool got = e->cv.wait_for(g, std::chrono::milliseconds(ms), [&e] { return e->state; });
  if (got && !e->manual) e->state = false;
  return got;
}

} // namespace ubx

using namespace ubx;

DWORD GetLastError(void) { return lastError; }
DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }
void SetLastError(DWORD code) { lastError = code; }

BOOL CloseHandle(HANDLE h)
{
  if (faulted(UBX_OP_CloseHandle)) return FALSE;
  Object *o = acquireAny(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool mine;
  {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    mine = r.remove(o);
  }
  if (!mine) { /* another thread closed it first */
    release(o);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->closed();
  release(o); /* ours */
  release(o); /* the handle's */
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
  if (faulted(UBX_OP_CreateEventA)) return nullptr;
  if (name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Event *e = new (std::nothrow) Event(manualReset != 0, initialState != 0);
  if (!e) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  seams.live(Live::Events, 1);
  return publish(e);
}

BOOL SetEvent(HANDLE event)
{
  Ref<Event> e(UBX_OP_SetEvent, event);
  if (!e) return FALSE;
  eventSet(event);
  return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
  Ref<Event> e(UBX_OP_ResetEvent, event);
  if (!e) return FALSE;
  eventReset(event);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE event, DWORD ms)
{
  Ref<Event> e(event);
  if (!e) return WAIT_FAILED;
  return eventWait(event, ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

uintptr_t _beginthreadex(void *, unsigned stackSize, unsigned (*start)(void *), void *arg,
                         unsigned initFlag, unsigned *id)
{
  if (faulted(UBX_OP_beginthreadex)) {
    errno = EAGAIN;
    return 0;
  }
  if (!start || initFlag != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Thread *t = new (std::nothrow) Thread;
  if (!t) {
    errno = ENOMEM;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  t->start = start;
  t->arg = arg;
  HANDLE h = publish(t);
  {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    t->refs++; /* the thread's own, dropped when it ends */
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0 && stackSize)
    rc = pthread_attr_setstacksize(&attr,
                                   stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
  if (rc == 0) rc = pthread_create(&t->tid, &attr, threadMain, t);
  (void)pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      Registry &r = reg();
      std::lock_guard<std::mutex> g(r.lock);
      (void)r.remove(t);
    }
    delete t;
    errno = rc;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  static std::atomic<unsigned> nextId{1};
  if (id) *id = nextId.fetch_add(1);
  seams.live(Live::Threads, 1);
  return reinterpret_cast<uintptr_t>(h);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD code)
{
  Ref<Thread> t(UBX_OP_GetExitCodeThread, thread);
  if (!t) return FALSE;
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *code = t->finished.load() ? t->code.load() : STILL_ACTIVE;
  return TRUE;
}

void Sleep(DWORD ms)
{
  if (ms == 0) {
    (void)sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
  pthread_mutexattr_t a;
  (void)pthread_mutexattr_init(&a);
  (void)pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  (void)pthread_mutex_init(&cs->mutex, &a);
  (void)pthread_mutexattr_destroy(&a);
  seams.live(Live::Locks, 1);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { (void)pthread_mutex_lock(&cs->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { (void)pthread_mutex_unlock(&cs->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
  (void)pthread_mutex_destroy(&cs->mutex);
  seams.live(Live::Locks, -1);
}

int wsprintfA(LPSTR out, LPCSTR format, ...)
{
  enum { kMax = 1024 }; /* what Windows allows */
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, kMax, format, ap);
  va_end(ap);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return n < kMax ? n : kMax - 1;
}

namespace ubx {

int liveObjects(HANDLE *out, int max)
{
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  int n = 0;
  for (Object *o = r.head; o && n < max; o = o->next) out[n++] = o;
  return n;
}

} // namespace ubx
