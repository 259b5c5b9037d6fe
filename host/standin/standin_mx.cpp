/*
** Stand-in libmx: the arrays and their operations are the shared model's
** (../mxarrays.cpp, built into this library); here are the extras the host
** program calls and this host's account of the calls.
*/
#define STANDIN_BUILD
#include "standin.h"

#include <string.h>

#include <atomic>

#include "mxarrays.h"

static std::atomic<unsigned long> hostThread(0);
static std::atomic<int> foreignCalls(0);

/* The first caller is the host's thread: the host program makes arrays first. */
void mxarrays::hostCalled()
{
  unsigned long me = standinThreadId();
  unsigned long none = 0;
  if (!hostThread.compare_exchange_strong(none, me) && none != me) foreignCalls++;
}

void mxarrays::hostCreated(mxArray *) {}

extern "C" {

STANDIN_API mxArray *standinCreateUint8(size_t m, size_t n, const unsigned char *bytes)
{
  mxarrays::hostCalled();
  mxArray *a = mxarrays::create(mxarrays::UINT8, m, n);
  if (m * n > 0) memcpy(mxarrays::data(a), bytes, m * n);
  return a;
}

STANDIN_API mxArray *standinCreateText(const char *text)
{
  mxarrays::hostCalled();
  size_t n = strlen(text);
  mxArray *a = mxarrays::create(mxarrays::CHAR, 1, n);
  memcpy(mxarrays::data(a), text, n);
  return a;
}

STANDIN_API void standinDestroyArray(mxArray *a) { mxarrays::destroy(a); }

STANDIN_API int standinMxForeignCalls(void) { return foreignCalls.load(); }

} // extern "C"
