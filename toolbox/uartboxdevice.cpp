/*
** uartboxdevice: what a port name opens on Linux and why it would or would
** not open, by the rules uartbox's own open applies (platform/posix/
** devices.h, told by explain.h), for uartboxports. It opens nothing:
** opening a tty raises its modem lines, which resets many boards.
**
**   text = uartboxdevice(NAME)
**   text = uartboxdevice(NAME, ROOT)
**
** NAME is COMn or a path; ROOT, for tests, a folder that stands for /dev,
** /sys and /proc. The result is a 1-by-k double row of the bytes of lines
** "key<TAB>value", for the caller to split:
**
**   path     the file the name reaches; link  where it links to
**   ports    UARTBOX_PORTS, when it is set (empty or not)
**   device   the kernel's name of the device, or ''
**   error    the last error uartbox's open would report, 0 when it opens
**   state    free, held, missing, no folder, not serial, no permission,
**            too long, console (a COM name that reaches it), no uart (the
**            reason for error; free when error is 0)
**   advice   for no permission, what gives this user the device (the fix
**            the open's own error names); empty otherwise
**   group, owner, user   the device's group and owner and this user;
**            groupaccess  1 when the group may read and write it
**   console  1 when the kernel writes its console there
**   uart     the serial driver's port type (0: no UART answered), -1
**   holders  "pid name" of each process that has it open, comma separated
**   sides    the same for the process at a pseudo-terminal's other end
**   self     this process's id; admin  1 when it may see every process
**   vendor, product, serial, usbid   what a USB adapter reports
*/
#include <limits.h>
#include <string.h>

#include <string>

#include "explain.h"
#include "mex.h"

namespace {

/* A text argument of fewer than PATH_MAX bytes, without NULs, into buf. */
bool textArgument(const mxArray *a, char (&buf)[PATH_MAX])
{
  size_t count = mxGetM(a) * mxGetN(a);
  return count < sizeof buf && mxGetString(a, buf, sizeof buf) == 0 && strlen(buf) == count;
}

} // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  (void)nlhs;
  /* Checked before any object is made: the host's error may not unwind. */
  static char name[PATH_MAX], root[PATH_MAX];
  root[0] = '\0';
  if (nrhs < 1 || nrhs > 2) mexErrMsgTxt("usage: text = uartboxdevice(NAME [, ROOT])");
  if (!textArgument(prhs[0], name) || (nrhs == 2 && !textArgument(prhs[1], root)))
    mexErrMsgTxt("uartboxdevice: NAME and ROOT are texts of fewer than 4096 characters");
  const std::string text = ubx::describeDevice(root, name);
  plhs[0] = mxCreateDoubleMatrix(1, text.size(), mxREAL);
  double *v = mxGetPr(plhs[0]);
  for (size_t i = 0; i < text.size(); i++) v[i] = (unsigned char)text[i];
}
