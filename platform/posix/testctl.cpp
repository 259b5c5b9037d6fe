/*
** The controls of testctl.h that look at the layer's own objects rather
** than at the table of seams: they call into the layer, which the table
** must not, so they sit apart from it. Linked only into test builds.
*/
#include "internal.h"
#include "testctl.h"

using namespace ubx;

UBX_EXPORT int ubxCloseLeftovers(void)
{
  enum { kMax = 64 };
  HANDLE left[kMax];
  int n = liveObjects(left, kMax);
  for (int i = 0; i < n; i++) (void)CloseHandle(left[i]);
  return n;
}

UBX_EXPORT int ubxParkedFd(void) { return parkedFd(); }
