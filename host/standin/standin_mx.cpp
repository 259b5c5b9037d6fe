/*
** Stand-in libmx: double, uint8 and char arrays. Char arrays hold one
** byte per character, which is all a port name needs.
*/
#define STANDIN_BUILD
#include "standin.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

enum ArrayClass { CLASS_DOUBLE, CLASS_UINT8, CLASS_CHAR };

struct mxArray_tag {
  ArrayClass cls;
  size_t m, n;
  void *data;
};

static std::atomic<unsigned long> hostThread(0);
static std::atomic<int> foreignCalls(0);

/* The first caller is the host's thread: the host program makes arrays first. */
static void noteThread(void)
{
  unsigned long me = standinThreadId();
  unsigned long none = 0;
  if (!hostThread.compare_exchange_strong(none, me) && none != me) foreignCalls++;
}

static mxArray *make(ArrayClass cls, size_t m, size_t n, size_t elementBytes)
{
  mxArray *a = (mxArray *)calloc(1, sizeof *a);
  if (a == NULL) abort();
  a->cls = cls;
  a->m = m;
  a->n = n;
  /* One spare element so that an empty array still has a data pointer. */
  a->data = calloc(m * n + 1, elementBytes);
  if (a->data == NULL) abort();
  return a;
}

extern "C" {

STANDIN_API size_t mxGetM(const mxArray *a)
{
  noteThread();
  return a->m;
}

STANDIN_API size_t mxGetN(const mxArray *a)
{
  noteThread();
  return a->n;
}

STANDIN_API bool mxIsDouble(const mxArray *a)
{
  noteThread();
  return a->cls == CLASS_DOUBLE;
}

STANDIN_API bool mxIsUint8(const mxArray *a)
{
  noteThread();
  return a->cls == CLASS_UINT8;
}

STANDIN_API double mxGetScalar(const mxArray *a)
{
  noteThread();
  if (a->m * a->n == 0) return 0.0;
  switch (a->cls) {
  case CLASS_DOUBLE: return ((const double *)a->data)[0];
  default: return (double)((const unsigned char *)a->data)[0];
  }
}

STANDIN_API int mxGetString(const mxArray *a, char *buf, mwSize len)
{
  noteThread();
  if (len == 0) return 1;
  if (a->cls != CLASS_CHAR) {
    buf[0] = '\0';
    return 1;
  }
  size_t count = a->m * a->n;
  size_t take = count < len - 1 ? count : len - 1;
  memcpy(buf, a->data, take);
  buf[take] = '\0';
  return take < count ? 1 : 0;
}

STANDIN_API double *mxGetPr(const mxArray *a)
{
  noteThread();
  return (double *)a->data;
}

STANDIN_API mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity c)
{
  noteThread();
  (void)c;
  return make(CLASS_DOUBLE, m, n, sizeof(double));
}

STANDIN_API mxArray *standinCreateUint8(size_t m, size_t n, const unsigned char *bytes)
{
  noteThread();
  mxArray *a = make(CLASS_UINT8, m, n, 1);
  memcpy(a->data, bytes, m * n);
  return a;
}

STANDIN_API mxArray *standinCreateText(const char *text)
{
  noteThread();
  size_t n = strlen(text);
  mxArray *a = make(CLASS_CHAR, 1, n, 1);
  memcpy(a->data, text, n);
  return a;
}

STANDIN_API void standinDestroyArray(mxArray *a)
{
  if (a == NULL) return;
  free(a->data);
  free(a);
}

STANDIN_API int standinMxForeignCalls(void) { return foreignCalls.load(); }

} // extern "C"
