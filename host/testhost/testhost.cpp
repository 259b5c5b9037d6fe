/*
 * An in-process host that gives a test the extension's host operations and runs its mexFunction.
 * load opens the library, resolves the entry point and resets the counters, so it must succeed
 * before any call. call hands the arguments to invoke, which clears the console and the set of
 * arrays created during the call, records the calling thread and runs the entry point, catching
 * the HostError that mexErrMsgTxt throws. It then takes the console text, keeps only the arrays
 * left in output slots and destroys the rest as strays. unload runs the at-exit handler, closes
 * the library and checks whether it left the process.
 */
#include "testhost.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace testhost {
namespace {

// Thrown by mexErrMsgTxt and mexErrMsgIdAndTxt through the extension's frames, and caught only in
// invoke.
struct HostError {
  std::string text;
};

typedef void (*EntryPoint)(int, mxArray *[], int, const mxArray *[]);

void *library = nullptr;
std::string libraryPath;
EntryPoint entry = nullptr;
void (*atExitHandler)(void) = nullptr;
bool lastUnloadClean = true;
std::string lastErrorId; /* mexErrMsgIdAndTxt's, for the call it ends */
int locks = 0;           /* mexLock less mexUnlock */

std::mutex consoleMutex;
std::string console;
// Set by invoke and runAtExit; noteThread counts every host operation made on any other thread.
std::thread::id callThread;
std::atomic<int> foreignCalls(0);

std::mutex arraysMutex;
// Filled by hostCreated under arraysMutex and cleared at the start and end of each invoke.
std::set<mxArray *> createdDuringCall;
int strays = 0;

void noteThread()
{
  if (std::this_thread::get_id() != callThread) foreignCalls++;
}

} // namespace

mxArray *makeDouble(size_t m, size_t n, const std::vector<double> &values)
{
  mxArray *a = mxarrays::create(DOUBLE, m, n);
  double *v = (double *)mxarrays::data(a);
  // Copies at most m*n values: makeDouble(2,2,{1,2}) sets the first two elements and leaves the
  // others as create made them.
  for (size_t i = 0; i < values.size() && i < m * n; i++) v[i] = values[i];
  return a;
}

mxArray *makeScalar(double v) { return makeDouble(1, 1, {v}); }

mxArray *makeUint8(size_t m, size_t n, const std::vector<uint8_t> &bytes)
{
  mxArray *a = mxarrays::create(UINT8, m, n);
  size_t count = bytes.size() < m * n ? bytes.size() : m * n;
  if (count > 0) /* an empty vector's data() may be null */
    memcpy(mxarrays::data(a), bytes.data(), count);
  return a;
}

mxArray *makeChar(const std::string &text) { return makeCharMatrix(1, text.size(), text); }

mxArray *makeCharMatrix(size_t m, size_t n, const std::string &columnMajor)
{
  mxArray *a = mxarrays::create(CHAR, m, n);
  // Copies the shorter of the text and m*n, so extra characters are dropped.
  memcpy(mxarrays::data(a), columnMajor.data(),
         columnMajor.size() < m * n ? columnMajor.size() : m * n);
  return a;
}

mxArray *makeEmpty(ArrayClass cls, size_t m, size_t n) { return mxarrays::create(cls, m, n); }

void destroy(mxArray *a) { mxarrays::destroy(a); }

ArrayClass classOf(const mxArray *a) { return mxarrays::classOf(a); }

std::vector<double> doubles(const mxArray *a)
{
  std::vector<double> out;
  if (a && classOf(a) == DOUBLE) {
    const double *v = (const double *)mxarrays::data(a);
    // Column-major, m*n values; a null or non-double array gives an empty vector.
    out.assign(v, v + mxGetM(a) * mxGetN(a));
  }
  return out;
}

Args::~Args()
{
  for (mxArray *a : arrays) destroy(a);
}

CallResult::CallResult(CallResult &&other) noexcept
    : raised(other.raised), errorText(std::move(other.errorText)),
      errorId(std::move(other.errorId)), output(std::move(other.output)),
      outputs(std::move(other.outputs))
{
  // Emptied so the moved-from destructor does not destroy arrays this result now owns.
  other.outputs.clear();
}

CallResult::~CallResult()
{
  for (mxArray *a : outputs) destroy(a);
}

bool load(const char *path)
{
  // A second load first unloads, running the earlier module's at-exit handler.
  if (library) unload();
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "testhost: %s\n", dlerror());
    return false;
  }
  libraryPath = path;
  entry = (EntryPoint)dlsym(library, "mexFunction");
  atExitHandler = nullptr;
  foreignCalls = 0;
  strays = 0;
  locks = 0;
  // False also when the library opened but has no mexFunction; it stays loaded.
  return entry != nullptr;
}

std::string runAtExit()
{
  std::string out;
  if (!atExitHandler) return out;
  {
    std::lock_guard<std::mutex> lock(consoleMutex);
    console.clear();
  }
  callThread = std::this_thread::get_id();
  void (*handler)(void) = atExitHandler;
  // Cleared before the handler runs, so each registration runs at most once.
  atExitHandler = nullptr;
  handler();
  std::lock_guard<std::mutex> lock(consoleMutex);
  out = console;
  console.clear();
  return out;
}

std::string unload()
{
  if (!library) return "";
  std::string out = runAtExit();
  dlclose(library);
  library = nullptr;
  entry = nullptr;
  void *again = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD returns a handle only while the module is still resident, so a non-null result
  // means dlclose did not remove it.
  lastUnloadClean = again == nullptr;
  if (again) dlclose(again);
  return out;
}

bool loaded() { return library != nullptr; }

bool unloadedCleanly() { return lastUnloadClean; }

namespace {

CallResult invoke(int nlhs, const std::vector<const mxArray *> &list)
{
  CallResult result;
  /* A host always offers at least one output slot. */
  std::vector<mxArray *> slots(nlhs > 0 ? (size_t)nlhs : 1, nullptr);
  {
    std::lock_guard<std::mutex> lock(consoleMutex);
    console.clear();
  }
  {
    std::lock_guard<std::mutex> lock(arraysMutex);
    createdDuringCall.clear();
  }
  callThread = std::this_thread::get_id();
  lastErrorId.clear();
  try {
    // The entry point is null unless load succeeded.
    entry(nlhs, slots.data(), (int)list.size(), const_cast<const mxArray **>(list.data()));
  } catch (const HostError &e) {
    result.raised = true;
    result.errorText = e.text;
    result.errorId = lastErrorId;
  }
  {
    std::lock_guard<std::mutex> lock(consoleMutex);
    result.output = console;
    console.clear();
  }
  std::lock_guard<std::mutex> lock(arraysMutex);
  if (result.raised) {
    /* A call that ended in an error hands back nothing, as a host does. */
    for (mxArray *&a : slots) a = nullptr;
  }
  for (mxArray *a : slots) createdDuringCall.erase(a);
  // Only successful calls count strays: an extension that creates three arrays and returns one
  // adds two.
  strays += result.raised ? 0 : (int)createdDuringCall.size();
  for (mxArray *a : createdDuringCall) destroy(a);
  createdDuringCall.clear();
  result.outputs = slots;
  return result;
}

} // namespace

CallResult call(int nlhs, const Args &args)
{
  return invoke(nlhs, std::vector<const mxArray *>(args.arrays.begin(), args.arrays.end()));
}

CallResult call(int nlhs, std::initializer_list<const mxArray *> args)
{
  return invoke(nlhs, std::vector<const mxArray *>(args));
}

void *symbol(const char *name) { return library ? dlsym(library, name) : nullptr; }

int foreignThreadCalls() { return foreignCalls; }

int lockCount() { return locks; }

int strayArrays() { return strays; }

} // namespace testhost

/* The array operations come from the shared model (mxarrays.cpp); this
** host counts the calls made off the calling thread and the arrays the
** extension made and did not hand back. */
void mxarrays::hostCalled() { testhost::noteThread(); }

void mxarrays::hostCreated(mxArray *a)
{
  // Locked because the extension may create arrays on another thread while invoke reads the set.
  std::lock_guard<std::mutex> lock(testhost::arraysMutex);
  testhost::createdDuringCall.insert(a);
}

extern "C" {

int mexPrintf(const char *format, ...)
{
  testhost::noteThread();
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  // The first pass only measures; it consumes ap, so the second pass formats from the copy into
  // the string's buffer, whose terminator slot makes size+1 writable.
  int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) (void)vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  std::lock_guard<std::mutex> lock(testhost::consoleMutex);
  testhost::console += text;
  return n;
}

void mexErrMsgTxt(const char *text)
{
  testhost::noteThread();
  throw testhost::HostError{text};
}

void mexErrMsgIdAndTxt(const char *id, const char *format, ...)
{
  testhost::noteThread();
  va_list ap;
  va_start(ap, format);
  // Formatted text past 4095 characters is cut off.
  char text[4096];
  (void)vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Cleared at the start of each invoke, so an error from mexErrMsgTxt reports an empty
  // identifier.
  testhost::lastErrorId = id;
  throw testhost::HostError{text};
}

void mexLock(void)
{
  testhost::noteThread();
  testhost::locks++;
}

void mexUnlock(void)
{
  testhost::noteThread();
  testhost::locks--;
}

int mexAtExit(void (*handler)(void))
{
  testhost::noteThread();
  testhost::atExitHandler = handler;
  return 0;
}

} // extern "C"
