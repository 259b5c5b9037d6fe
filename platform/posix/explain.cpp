/*
** The device rules told as a report and as the open's error message. See
** explain.h.
*/
#include "explain.h"

#include "devices.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

/* What CreateFileA reports when this process has no descriptor left. */
#ifndef ERROR_TOO_MANY_OPEN_FILES
#  define ERROR_TOO_MANY_OPEN_FILES 4u
#endif

namespace ubx {

namespace {

// Gives the first line of a small text file, cut to 255 characters, with trailing newlines and
// spaces stripped. It gives an empty string when the file cannot be opened or is empty, so callers
// print nothing rather than fail.
std::string readFirstLine(const std::string &path)
{
  std::string text;
  FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return text;
  char line[256];
  if (std::fgets(line, sizeof line, f)) text = line;
  std::fclose(f);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Writes one "key<TAB>value" record ending in a newline. Tabs and newlines inside the value become
// spaces, so each record stays on one line and its first tab still splits the key from the value.
void put(std::string &out, const char *key, const std::string &value)
{
  out += key;
  out += '\t';
  for (char c : value) out += c == '\n' || c == '\t' ? ' ' : c;
  out += '\n';
}

// Numbers go through the string form, so they get the same record layout.
void put(std::string &out, const char *key, long value) { put(out, key, std::to_string(value)); }

/* "pid command" of each, comma separated. */
std::string processes(const std::string &root, const long *pids, int count)
{
  std::string text;
  for (int i = 0; i < count && i < Holders::kMax; i++) {
    if (!text.empty()) text += ", ";
    // The command comes from /proc/<pid>/comm under the root. If the process has already gone, the
    // entry is the pid and a trailing space.
    text += std::to_string(pids[i]) + " " +
            readFirstLine(root + "/proc/" + std::to_string(pids[i]) + "/comm");
  }
  if (count > Holders::kMax) text += ", ...";
  return text;
}

/* The USB device is an ancestor of the tty's device in sysfs: the
** interface for ttyACM, one level further for ttyUSB. */
void usbDetails(std::string &out, const std::string &root, const std::string &base)
{
  char at[PATH_MAX];
  // The tty's sysfs "device" link is resolved to a real directory. If it does not resolve, no USB
  // records are written.
  std::string link = root + "/sys/class/tty/" + base + "/device";
  if (!realpath(link.c_str(), at)) return;
  std::string sys = root + "/sys";
  std::string dir = at;
  // Walks up at most four levels. The length test stops the walk before it leaves <root>/sys. The
  // first directory that holds idVendor is taken as the USB device.
  for (int up = 0; up < 4 && dir.size() > sys.size(); up++) {
    if (access((dir + "/idVendor").c_str(), F_OK) == 0) {
      put(out, "vendor", readFirstLine(dir + "/manufacturer"));
      put(out, "product", readFirstLine(dir + "/product"));
      put(out, "serial", readFirstLine(dir + "/serial"));
      put(out, "usbid", readFirstLine(dir + "/idVendor") + ":" + readFirstLine(dir + "/idProduct"));
      return;
    }
    // Drops the last path component to reach the parent directory.
    dir = dir.substr(0, dir.rfind('/'));
  }
}

// Any code not listed, including ERROR_ACCESS_DENIED from deviceFile, reads as "no permission".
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

std::string userName(uid_t uid)
{
  char buf[4096];
  struct passwd pw, *found = nullptr;
  // An unknown uid gives an empty name. Callers fall back to the number themselves.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
  return std::string();
}

std::string groupName(gid_t gid)
{
  char buf[4096];
  struct group gr, *found = nullptr;
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return gr.gr_name;
  // Unlike userName, an unknown gid falls back to its number here.
  return std::to_string(gid);
}

/* What the rules find for a name, in the order the open meets them. */
struct Facts {
  std::string root, name, path, link, user;
  // Points into the environment. It is null when UARTBOX_PORTS is unset, which keeps an unset
  // variable apart from an empty one.
  const char *ports = nullptr;
  /* 0 once the name reached a file that may be a serial device: the
  ** device's facts below are known only then. */
  DWORD reached = 0;
  // Zeroed, and filled only by deviceFile. It is meaningful only when reached is 0.
  struct stat st {};
  std::string device, base, group, owner;
  bool console = false, groupAccess = false, denied = false;
  int uart = -1;
  Holders holders;
  DWORD refusal = 0;

  // The order is reached, then refusal, then permission. A port that other processes hold reports
  // ERROR_ACCESS_DENIED even when this user could open it.
  DWORD error() const
  {
    if (reached) return reached;
    if (refusal) return refusal;
    return denied || holders.count ? ERROR_ACCESS_DENIED : 0;
  }
  const char *state() const
  {
    if (reached) return stateOf(reached);
    if (refusal) return refusal == UBX_ERROR_CONSOLE ? "console" : "no uart";
    return denied ? "no permission" : holders.count ? "held" : "free";
  }
  // The same '/' test that portFile uses to take a name as a path.
  bool byPath() const { return name[0] == '/'; }
  /* The port as its user named it, with the device where that differs. */
  std::string named() const
  {
    // With name "COM3" and device "/dev/ttyS2" this gives "COM3 (/dev/ttyS2)". With name
    // "/dev/ttyUSB0" and the same device it gives the name alone. When the lookup stopped early,
    // device is empty and path is shown instead.
    const std::string &what = device.empty() ? path : device;
    return what.empty() || what == name ? name : name + " (" + what + ")";
  }
  std::string advice() const
  {
    if (reached == ERROR_ACCESS_DENIED)
      return "a folder on the way to " + path + " is closed to this user: its owner or the " +
             "administrator must let you search it (chmod o+x on that folder)";
    // Advice is given only for a folder that cannot be searched, or for a device that was reached,
    // not refused, and denied.
    if (reached || refusal || !denied) return std::string();
    return permissionAdvice(device, owner, group, user, groupAccess);
  }
};

// Repeats the open's checks in the open's order: portFile, then the link, then deviceFile. It
// returns at the first nonzero reached, so the device facts keep their defaults.
Facts gather(const char *root, const char *name)
{
  Facts f;
  f.root = root;
  f.name = name;
  f.ports = std::getenv("UARTBOX_PORTS");
  f.user = userName(geteuid());
  char path[PATH_MAX];
  f.reached = portFile(root, name, path, sizeof path);
  if (f.reached) return f;
  f.path = path;
  char to[PATH_MAX];
  // Only the link's immediate target, unresolved. It stays empty when the path is no symbolic
  // link.
  ssize_t n = readlink(path, to, sizeof to - 1);
  if (n > 0) f.link.assign(to, size_t(n));
  f.reached = deviceFile(root, path, &f.st);
  if (f.reached) return f;

  char device[PATH_MAX];
  // The name comes from the kernel's view in sysfs, else from the resolved path, else from the
  // path as given.
  if (!deviceName(root, f.st.st_rdev, device, sizeof device) && !realpath(path, device))
    std::snprintf(device, sizeof device, "%s", path);
  f.device = device;
  const char *slash = std::strrchr(device, '/');
  f.base = slash ? slash + 1 : device;
  f.console = kernelConsole(root, f.st.st_rdev);
  f.uart = uartType(root, f.base.c_str());
  f.group = groupName(f.st.st_gid);
  f.owner = userName(f.st.st_uid);
  if (f.owner.empty()) f.owner = std::to_string(f.st.st_uid);
  // Group access counts only when the group has both read and write.
  f.groupAccess = (f.st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  // Skip 0 and stopAfter 0: every holder is found, this process included, so heldOrDenied can tell
  // its own holds apart.
  findHolders(root, f.st.st_rdev, 0, 0, &f.holders);
  f.refusal = portRefusal(root, name, f.st);
  // Checked with the effective ids. Only EACCES sets denied; any other failure leaves it false.
  f.denied = faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
  return f;
}

/* Why an open that met ERROR_ACCESS_DENIED was refused: the permission the
** open lacks, else who holds the port. */
void heldOrDenied(const Facts &f, std::string &cause, std::string &message)
{
  const std::string user = f.user.empty() ? std::to_string(geteuid()) : f.user;
  // A permission problem comes before any holder: either a folder on the way cannot be searched,
  // or the device was reached, not refused, and the access check failed.
  if (f.reached == ERROR_ACCESS_DENIED || (!f.reached && !f.refusal && f.denied)) {
    cause = "noPermission";
    message = "This user (" + user + ") may not open " + f.name + ": " + f.advice() + ".";
    return;
  }
  cause = "held";
  long others[Holders::kMax];
  int otherCount = 0;
  bool mine = false;
  // Holders are known only when the device was reached. Otherwise every branch below falls through
  // to the generic cases.
  if (!f.reached) {
    for (int i = 0; i < f.holders.count && i < Holders::kMax; i++) {
      if (f.holders.pids[i] == long(getpid())) mine = true;
      else others[otherCount++] = f.holders.pids[i];
    }
  }
  // Named holders from other processes come first, then holds by this process. After that, root
  // can see all processes, so none shown means none visible. A non-root user cannot see other
  // users' processes.
  if (otherCount > 0) {
    message = f.named() + " is held by another program (" + processes(f.root, others, otherCount) +
              "): close it there first.";
  } else if (mine) {
    message = f.name + " is already open in this program: another uartboxport or uartbox " +
              "holds it. Delete that object (or clear uartbox) first.";
  } else if (geteuid() == 0) {
    message = f.named() + " is held, though no process shows it open (a kernel driver, or a " +
              "program that opened it a moment ago): close whatever uses it first.";
  } else {
    message = f.named() + " is held by another program, or this user may not open it; " +
              "uartboxports names the holder where it can see it (processes of other users " +
              "only as root).";
  }
}

void notFound(const Facts &f, std::string &message)
{
  // An empty path means portFile refused the name itself.
  if (f.path.empty()) {
    message =
        f.name + " is no port name: COM1 to COM99, or a device's path such as " + "/dev/ttyUSB0.";
    return;
  }
  // The open reported "not found", yet the file is there and passed deviceFile, so the node has no
  // live device behind it.
  if (!f.reached) {
    /* The node is there, the device behind it is not (ENXIO, ENODEV). */
    message = f.named() + " has no device behind it: the adapter was unplugged, or its " +
              "driver serves nothing there. uartboxports lists the ports and serial devices " +
              "there are.";
    return;
  }
  std::string where;
  // For a COM name, the message shows where it was looked up and any link found there. For a path,
  // it shows only the link.
  if (!f.byPath()) {
    where = " (it is looked up as " + f.path;
    if (!f.link.empty()) where += ", a link to " + f.link;
    where += ")";
  } else if (!f.link.empty()) {
    where = " (it links to " + f.link + ")";
  }
  message = f.name + " does not exist" + where +
            ". uartboxports lists the ports and serial devices there are.";
}

} // namespace

std::string permissionAdvice(const std::string &device, const std::string &owner,
                             const std::string &group, const std::string &user, bool groupAccess)
{
  // The cases are checked in order: the user owns the device, then the group has access and is not
  // "root", then neither.
  if (owner == user) return device + " is yours, closed to you: run  chmod u+rw " + device;
  if (groupAccess && group != "root")
    return device + " belongs to group " + group + ": run  sudo usermod -aG " + group + " " + user +
           "  then log out and in again (a new group counts from the next login)";
  /* The rule names the device as the kernel does, without its folder. */
  std::string kernel = device;
  // "/dev/ttyUSB0" becomes "ttyUSB0", and the relative "dev/ttyS1" becomes "ttyS1": the name a
  // KERNEL== match takes.
  size_t dev = kernel.rfind("/dev/");
  if (dev != std::string::npos) kernel.erase(0, dev + 5);
  else if (kernel.compare(0, 4, "dev/") == 0) kernel.erase(0, 4);
  return device + " is " + owner + "'s (group " + group + ", no access for the group): " +
         "joining a group does not help. Ask the administrator for a udev rule that gives it " +
         "to a group you are in, e.g. a line  KERNEL==\"" + kernel +
         "\", GROUP=\"dialout\", MODE=\"0660\"  in /etc/udev/rules.d/50-serial.rules, then  " +
         "sudo udevadm trigger  or replug it";
}

std::string describeDevice(const char *root, const char *name)
{
  // Gives tab-separated records, one per line. The device records appear only when the name
  // reached a possible serial device. Error, state and advice always come last.
  const Facts f = gather(root, name);
  std::string out;
  if (!f.path.empty()) put(out, "path", f.path);
  if (!f.link.empty()) put(out, "link", f.link);
  if (f.ports) put(out, "ports", f.ports);
  put(out, "self", long(getpid()));
  // 1 when the effective uid is root, which also decides whether holders of other users can be
  // seen.
  put(out, "admin", geteuid() == 0 ? 1L : 0L);
  if (!f.user.empty()) put(out, "user", f.user);
  if (!f.reached) {
    put(out, "device", f.device);
    put(out, "console", f.console ? 1L : 0L);
    put(out, "uart", long(f.uart));
    usbDetails(out, f.root, f.base);
    put(out, "group", f.group);
    put(out, "owner", f.owner);
    put(out, "groupaccess", f.groupAccess ? 1L : 0L);
    put(out, "holders", processes(f.root, f.holders.pids, f.holders.count));
    put(out, "sides", processes(f.root, f.holders.sides, f.holders.sideCount));
  }
  put(out, "error", long(f.error()));
  put(out, "state", f.state());
  put(out, "advice", f.advice());
  return out;
}

void explainOpenFailure(const char *root, const char *name, DWORD error, std::string &cause,
                        std::string &message)
{
  // This check comes before gather: every look needs a descriptor, and none is left.
  if (error == ERROR_TOO_MANY_OPEN_FILES) {
    /* Nothing more is looked at: every look needs a descriptor. */
    struct rlimit rl;
    std::string limit;
    // An unlimited limit adds no number to the message.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      limit = " (its limit is " + std::to_string(rl.rlim_cur) + ")";
    cause = "tooManyFiles";
    message = std::string("This program has no file descriptors left to open ") + name + limit +
              ": close ports and objects it no longer uses, or raise the limit with  ulimit -n " +
              " before starting it.";
    return;
  }
  // The cause comes from the open's error code. The facts are read again now, so they can differ
  // from what the open met.
  const Facts f = gather(root, name);
  switch (error) {
  case ERROR_PATH_NOT_FOUND: {
    cause = "notFound";
    std::string folder = "it is no longer set";
    // This tells apart a variable that is now unset, one set to an empty string, and one naming
    // something that is not a folder.
    if (f.ports) folder = *f.ports ? f.ports : "it is set but empty";
    message = f.name + " cannot be looked up: UARTBOX_PORTS names no folder (" + folder +
              "). Fix the variable or unset it.";
    return;
  }
  case ERROR_FILE_NOT_FOUND:
    cause = "notFound";
    notFound(f, message);
    return;
  case UBX_ERROR_NAME_TOO_LONG:
    cause = "notFound";
    message = f.name + " is longer than the system takes for a file's name.";
    return;
  case UBX_ERROR_CONSOLE:
    cause = "console";
    message = f.named() + " is the kernel's console: it carries the system's messages, and a " +
              "COM name never opens it. Name the device's path on purpose if you mean it.";
    return;
  case UBX_ERROR_NOT_SERIAL:
    // "noUart" only when the device was reached and sysfs reports port type 0. Every other
    // non-serial case is "notSerial".
    if (!f.reached && f.uart == 0) {
      cause = "noUart";
      message = f.named() + " is a built-in port with no UART behind it: nothing is wired " +
                "there. uartboxports lists the ports that are.";
    } else {
      cause = "notSerial";
      message = f.named() + " is no serial device (a plain file, a folder, /dev/null or a " +
                "virtual terminal). Name the adapter's device; uartboxports lists them.";
    }
    return;
  // Permission and holders are sorted apart in heldOrDenied, since both reach here as the same
  // code.
  case ERROR_ACCESS_DENIED: heldOrDenied(f, cause, message); return;
  case ERROR_GEN_FAILURE:
    cause = "openFailed";
    message = f.named() + " is there, but its driver would not open it (an input/output " +
              "error, as from a built-in port whose UART does not answer). uartboxports " +
              "lists the ports there are.";
    return;
  case ERROR_NOT_ENOUGH_MEMORY:
    cause = "openFailed";
    message = "Opening " + f.name + " failed: out of memory.";
    return;
  default:
    cause = "openFailed";
    // Any other code is reported by its number, with the same wording for every case.
    message = f.named() + " would not open (code " + std::to_string(error) +
              " from the port layer); uartboxports tells why.";
  }
}

} // namespace ubx
