/*
** The array operations of mex.h over the model of mxarrays.h, exported
** from the test host's program and from the stand-in libmx alike. Built
** with UARTBOX_MX730, the two sized operations go by the 64-bit hosts'
** names (mex.h maps them).
*/
#include "mxarrays.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  define MX_EXPORT __declspec(dllexport)
#else
#  define MX_EXPORT __attribute__((visibility("default")))
#endif

struct mxArray_tag {
  mxarrays::ArrayClass cls;
  size_t m, n;
  void *data;
};

namespace mxarrays {
namespace {

size_t elementBytes(ArrayClass cls)
{
  switch (cls) {
  case DOUBLE: return sizeof(double);
  case SINGLE: return sizeof(float);
  case CELL:
  case STRUCT: return sizeof(void *);
  default: return 1;
  }
}

} // namespace

mxArray *create(ArrayClass cls, size_t m, size_t n)
{
  /* A test host has no answer to a size it cannot hold but to stop. */
  if (n != 0 && m > SIZE_MAX / n - 1) abort();
  mxArray *a = (mxArray *)calloc(1, sizeof *a);
  if (a == NULL) abort();
  a->cls = cls;
  a->m = m;
  a->n = n;
  /* One spare element, so that an empty array still has element data. */
  a->data = calloc(m * n + 1, elementBytes(cls));
  if (a->data == NULL) abort();
  return a;
}

void destroy(mxArray *a)
{
  if (a == NULL) return;
  free(a->data);
  free(a);
}

ArrayClass classOf(const mxArray *a) { return a->cls; }

void *data(const mxArray *a) { return a->data; }

} // namespace mxarrays

using mxarrays::hostCalled;

extern "C" {

MX_EXPORT size_t mxGetM(const mxArray *a)
{
  hostCalled();
  return a->m;
}

MX_EXPORT size_t mxGetN(const mxArray *a)
{
  hostCalled();
  return a->n;
}

MX_EXPORT bool mxIsDouble(const mxArray *a)
{
  hostCalled();
  return a->cls == mxarrays::DOUBLE;
}

MX_EXPORT bool mxIsUint8(const mxArray *a)
{
  hostCalled();
  return a->cls == mxarrays::UINT8;
}

MX_EXPORT double mxGetScalar(const mxArray *a)
{
  hostCalled();
  if (a->m * a->n == 0) return 0.0;
  switch (a->cls) {
  case mxarrays::DOUBLE: return ((const double *)a->data)[0];
  case mxarrays::SINGLE: return ((const float *)a->data)[0];
  case mxarrays::CELL:
  case mxarrays::STRUCT: return 0.0;
  default: return (double)((const unsigned char *)a->data)[0];
  }
}

MX_EXPORT int mxGetString(const mxArray *a, char *buf, mwSize len)
{
  hostCalled();
  if (len == 0) return 1;
  if (a->cls != mxarrays::CHAR) {
    buf[0] = '\0';
    return 1;
  }
  size_t count = a->m * a->n;
  size_t take = count < len - 1 ? count : len - 1;
  memcpy(buf, a->data, take);
  buf[take] = '\0';
  return take < count ? 1 : 0;
}

MX_EXPORT double *mxGetPr(const mxArray *a)
{
  hostCalled();
  return (double *)a->data;
}

MX_EXPORT mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity c)
{
  (void)c;
  hostCalled();
  mxArray *a = mxarrays::create(mxarrays::DOUBLE, m, n);
  mxarrays::hostCreated(a);
  return a;
}

} // extern "C"
