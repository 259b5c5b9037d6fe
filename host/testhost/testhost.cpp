#include "testhost.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

struct mxArray_tag {
  testhost::ArrayClass cls;
  size_t m, n;
  std::vector<double> storage; /* element data; uint8 and char as raw bytes */
};

namespace testhost {
namespace {

struct HostError {
  std::string text;
};

typedef void (*EntryPoint)(int, mxArray *[], int, const mxArray *[]);

void *library = nullptr;
std::string libraryPath;
EntryPoint entry = nullptr;
void (*atExitHandler)(void) = nullptr;
bool lastUnloadClean = true;

std::mutex consoleMutex;
std::string console;
std::thread::id callThread;
std::atomic<int> foreignCalls(0);

std::mutex arraysMutex;
std::set<mxArray *> createdDuringCall;
int strays = 0;

void noteThread()
{
  if (std::this_thread::get_id() != callThread) foreignCalls++;
}

size_t elementBytes(ArrayClass cls)
{
  switch (cls) {
  case DOUBLE: return 8;
  case SINGLE: return 4;
  case CELL:
  case STRUCT: return sizeof(void *);
  default: return 1;
  }
}

mxArray *make(ArrayClass cls, size_t m, size_t n)
{
  mxArray *a = new mxArray_tag;
  a->cls = cls;
  a->m = m;
  a->n = n;
  size_t bytes = m * n * elementBytes(cls);
  a->storage.assign((bytes + 7) / 8 + 1, 0.0);
  return a;
}

unsigned char *raw(const mxArray *a) { return (unsigned char *)a->storage.data(); }

} // namespace

mxArray *makeDouble(size_t m, size_t n, const std::vector<double> &values)
{
  mxArray *a = make(DOUBLE, m, n);
  for (size_t i = 0; i < values.size() && i < m * n; i++) a->storage[i] = values[i];
  return a;
}

mxArray *makeScalar(double v) { return makeDouble(1, 1, {v}); }

mxArray *makeUint8(size_t m, size_t n, const std::vector<uint8_t> &bytes)
{
  mxArray *a = make(UINT8, m, n);
  size_t count = bytes.size() < m * n ? bytes.size() : m * n;
  if (count > 0) /* an empty vector's data() may be null */
    memcpy(raw(a), bytes.data(), count);
  return a;
}

mxArray *makeChar(const std::string &text) { return makeCharMatrix(1, text.size(), text); }

mxArray *makeCharMatrix(size_t m, size_t n, const std::string &columnMajor)
{
  mxArray *a = make(CHAR, m, n);
  memcpy(raw(a), columnMajor.data(), columnMajor.size() < m * n ? columnMajor.size() : m * n);
  return a;
}

mxArray *makeEmpty(ArrayClass cls, size_t m, size_t n) { return make(cls, m, n); }

void destroy(mxArray *a) { delete a; }

ArrayClass classOf(const mxArray *a) { return a->cls; }

std::vector<double> doubles(const mxArray *a)
{
  std::vector<double> out;
  if (a && a->cls == DOUBLE)
    out.assign(a->storage.begin(), a->storage.begin() + (long)(a->m * a->n));
  return out;
}

Args::~Args()
{
  for (mxArray *a : arrays) destroy(a);
}

CallResult::CallResult(CallResult &&other) noexcept
    : raised(other.raised), errorText(std::move(other.errorText)), output(std::move(other.output)),
      outputs(std::move(other.outputs))
{
  other.outputs.clear();
}

CallResult::~CallResult()
{
  for (mxArray *a : outputs) destroy(a);
}

bool load(const char *path)
{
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
  try {
    entry(nlhs, slots.data(), (int)list.size(), const_cast<const mxArray **>(list.data()));
  } catch (const HostError &e) {
    result.raised = true;
    result.errorText = e.text;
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

int strayArrays() { return strays; }

} // namespace testhost

using testhost::ArrayClass;

extern "C" {

size_t mxGetM(const mxArray *a)
{
  testhost::noteThread();
  return a->m;
}

size_t mxGetN(const mxArray *a)
{
  testhost::noteThread();
  return a->n;
}

bool mxIsDouble(const mxArray *a)
{
  testhost::noteThread();
  return a->cls == testhost::DOUBLE;
}

bool mxIsUint8(const mxArray *a)
{
  testhost::noteThread();
  return a->cls == testhost::UINT8;
}

double mxGetScalar(const mxArray *a)
{
  testhost::noteThread();
  if (a->m * a->n == 0) return 0.0;
  const unsigned char *p = testhost::raw(a);
  switch (a->cls) {
  case testhost::DOUBLE: return a->storage[0];
  case testhost::SINGLE: {
    float f;
    memcpy(&f, p, sizeof f);
    return f;
  }
  case testhost::CELL:
  case testhost::STRUCT: return 0.0;
  default: return (double)p[0];
  }
}

int mxGetString(const mxArray *a, char *buf, mwSize len)
{
  testhost::noteThread();
  if (a->cls != testhost::CHAR || len == 0) return 1;
  size_t count = a->m * a->n;
  size_t take = count < len - 1 ? count : len - 1;
  memcpy(buf, testhost::raw(a), take);
  buf[take] = '\0';
  return take == count ? 0 : 1;
}

double *mxGetPr(const mxArray *a)
{
  testhost::noteThread();
  return const_cast<double *>(a->storage.data());
}

mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity c)
{
  (void)c;
  testhost::noteThread();
  mxArray *a = testhost::make(testhost::DOUBLE, m, n);
  std::lock_guard<std::mutex> lock(testhost::arraysMutex);
  testhost::createdDuringCall.insert(a);
  return a;
}

int mexPrintf(const char *format, ...)
{
  testhost::noteThread();
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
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

int mexAtExit(void (*handler)(void))
{
  testhost::noteThread();
  testhost::atExitHandler = handler;
  return 0;
}

} // extern "C"
