/*
** uartboxdevice: what a port name opens on Linux and why it would or would
** not open, by the rules uartbox's own open applies (platform/posix/
** devices.h), for uartboxports. It opens nothing: opening a tty raises its
** modem lines, which resets many boards.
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
**   group, owner, user   the device's group and owner and this user, for
**            a permission fix; groupaccess  1 when the group may read and
**            write it (joining the group then gives access)
**   console  1 when the kernel writes its console there
**   uart     the serial driver's port type (0: no UART answered), -1
**   holders  "pid name" of each process that has it open, comma separated
**   sides    the same for the process at a pseudo-terminal's other end
**   self     this process's id; admin  1 when it may see every process
**   vendor, product, serial, usbid   what a USB adapter reports
*/
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "mex.h"

namespace {

std::string readFirstLine(const std::string &path)
{
  std::string text;
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return text;
  char line[256];
  if (fgets(line, sizeof line, f)) text = line;
  fclose(f);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

/* A text argument of fewer than PATH_MAX bytes, without NULs, into buf. */
bool textArgument(const mxArray *a, char (&buf)[PATH_MAX])
{
  size_t count = mxGetM(a) * mxGetN(a);
  return count < sizeof buf && mxGetString(a, buf, sizeof buf) == 0 && strlen(buf) == count;
}

void put(std::string &out, const char *key, const std::string &value)
{
  out += key;
  out += '\t';
  for (char c : value) out += c == '\n' || c == '\t' ? ' ' : c;
  out += '\n';
}

void put(std::string &out, const char *key, long value) { put(out, key, std::to_string(value)); }

std::string processes(const std::string &root, const long *pids, int count)
{
  std::string text;
  for (int i = 0; i < count && i < ubx::Holders::kMax; i++) {
    if (!text.empty()) text += ", ";
    text += std::to_string(pids[i]) + " " +
            readFirstLine(root + "/proc/" + std::to_string(pids[i]) + "/comm");
  }
  if (count > ubx::Holders::kMax) text += ", ...";
  return text;
}

/* The USB device is an ancestor of the tty's device in sysfs: the
** interface for ttyACM, one level further for ttyUSB. */
void usbDetails(std::string &out, const std::string &root, const std::string &base)
{
  char at[PATH_MAX];
  std::string link = root + "/sys/class/tty/" + base + "/device";
  if (!realpath(link.c_str(), at)) return;
  std::string sys = root + "/sys";
  std::string dir = at;
  for (int up = 0; up < 4 && dir.size() > sys.size(); up++) {
    if (access((dir + "/idVendor").c_str(), F_OK) == 0) {
      put(out, "vendor", readFirstLine(dir + "/manufacturer"));
      put(out, "product", readFirstLine(dir + "/product"));
      put(out, "serial", readFirstLine(dir + "/serial"));
      put(out, "usbid", readFirstLine(dir + "/idVendor") + ":" + readFirstLine(dir + "/idProduct"));
      return;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
}

const char *stateOf(DWORD error)
{
  switch (error) {
  case 0: return "free";
  case ERROR_FILE_NOT_FOUND: return "missing";
  case ERROR_PATH_NOT_FOUND: return "no folder";
  case UBX_ERROR_NOT_SERIAL: return "not serial";
  case UBX_ERROR_NAME_TOO_LONG: return "too long";
  default: return "no permission";
  }
}

std::string describe(const std::string &name, const std::string &root)
{
  std::string out;
  char path[PATH_MAX];
  struct stat st;
  DWORD error = ubx::portFile(root.c_str(), name.c_str(), path, sizeof path);
  if (!error) {
    put(out, "path", path);
    char to[PATH_MAX];
    ssize_t n = readlink(path, to, sizeof to - 1);
    if (n > 0) put(out, "link", std::string(to, size_t(n)));
    error = ubx::deviceFile(root.c_str(), path, &st);
  }
  if (const char *ports = getenv("UARTBOX_PORTS")) put(out, "ports", ports);
  put(out, "self", long(getpid()));
  put(out, "admin", geteuid() == 0 ? 1L : 0L);
  char buf[4096];
  struct passwd pw, *pwp = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &pwp) == 0 && pwp) put(out, "user", pw.pw_name);
  if (error) {
    put(out, "error", long(error));
    put(out, "state", stateOf(error));
    return out;
  }

  char device[PATH_MAX];
  if (!ubx::deviceName(root.c_str(), st.st_rdev, device, sizeof device) && !realpath(path, device))
    snprintf(device, sizeof device, "%s", path);
  put(out, "device", device);
  const char *slash = strrchr(device, '/');
  std::string base = slash ? slash + 1 : device;
  put(out, "console", ubx::kernelConsole(root.c_str(), st.st_rdev) ? 1L : 0L);
  put(out, "uart", long(ubx::uartType(root.c_str(), base.c_str())));
  usbDetails(out, root, base);

  struct group gr, *grp = nullptr;
  std::string group = std::to_string(st.st_gid);
  if (getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &grp) == 0 && grp) group = gr.gr_name;
  put(out, "group", group);
  std::string owner = std::to_string(st.st_uid);
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp) owner = pw.pw_name;
  put(out, "owner", owner);
  put(out, "groupaccess", (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) ? 1L : 0L);

  ubx::Holders h;
  ubx::findHolders(root.c_str(), st.st_rdev, 0, 0, &h);
  put(out, "holders", processes(root, h.pids, h.count));
  put(out, "sides", processes(root, h.sides, h.sideCount));

  /* In the order the open meets them: a name that is refused, a holder,
  ** then the permission the open itself would lack. */
  const DWORD refusal = ubx::portRefusal(root.c_str(), name.c_str(), st);
  const bool denied = faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
  if (refusal) {
    put(out, "error", long(refusal));
    put(out, "state", refusal == UBX_ERROR_CONSOLE ? "console" : "no uart");
  } else {
    put(out, "error", long(denied || h.count ? ERROR_ACCESS_DENIED : 0));
    put(out, "state", denied ? "no permission" : h.count ? "held" : "free");
  }
  return out;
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
  const std::string text = describe(name, root);
  plhs[0] = mxCreateDoubleMatrix(1, text.size(), mxREAL);
  double *v = mxGetPr(plhs[0]);
  for (size_t i = 0; i < text.size(); i++) v[i] = (unsigned char)text[i];
}
