/*
** Port names to device files, and what a device file is before anyone
** opens it. See devices.h.
*/
#include "devices.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <sys/sysmacros.h>
#include <unistd.h>

namespace ubx {

namespace {

/* "COMn" or "\\.\COMn", n from 1 to 99 without a leading zero. */
bool portNumber(const char *name, int *n)
{
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  if (strncasecmp(name, "COM", 3) != 0) return false;
  name += 3;
  if (name[0] < '1' || name[0] > '9') return false;
  int v = name[0] - '0';
  if (name[1]) {
    if (name[1] < '0' || name[1] > '9' || name[2]) return false;
    v = v * 10 + (name[1] - '0');
  }
  *n = v;
  return true;
}

/* The first line of a small text file, without its newline; false when it
** cannot be read. */
bool readLine(const char *path, char *out, size_t size)
{
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  bool ok = std::fgets(out, int(size), f) != nullptr;
  std::fclose(f);
  if (ok) out[std::strcspn(out, "\n")] = '\0';
  return ok;
}

/* Terminals that are no serial line: the current terminal, the console
** and the pty multiplexer (major 5), and the virtual consoles (major 4
** below 64, where the 8250 ports begin). */
bool virtualTerminal(dev_t dev)
{
  return major(dev) == 5 || (major(dev) == 4 && minor(dev) < 64);
}

/* Whether sysfs puts the device in the tty class; true too when sysfs does
** not know it, and the open then decides. */
bool ttyClass(const char *root, dev_t dev)
{
  char link[PATH_MAX], to[PATH_MAX];
  std::snprintf(link, sizeof link, "%s/sys/dev/char/%u:%u/subsystem", root, major(dev),
                minor(dev));
  ssize_t n = readlink(link, to, sizeof to - 1);
  if (n <= 0) return true;
  to[n] = '\0';
  const char *base = std::strrchr(to, '/');
  return std::strcmp(base ? base + 1 : to, "tty") == 0;
}

} // namespace

DWORD portFile(const char *root, const char *name, char *path, size_t size)
{
  int len;
  if (name[0] == '/') {
    len = std::snprintf(path, size, "%s", name);
  } else {
    int n;
    if (!portNumber(name, &n)) return ERROR_FILE_NOT_FOUND;
    /* Set at all, it is the only place names are looked up: a mistyped
    ** folder must not fall through to the machine's own ports. */
    if (const char *dir = std::getenv("UARTBOX_PORTS")) {
      struct stat st;
      if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      len = std::snprintf(path, size, "%s/COM%d", dir, n);
    } else {
      len = std::snprintf(path, size, "%s/dev/ttyS%d", root, n - 1);
    }
  }
  return len >= 0 && size_t(len) < size ? 0 : UBX_ERROR_NAME_TOO_LONG;
}

DWORD deviceFile(const char *root, const char *path, struct stat *st)
{
  if (stat(path, st) != 0) {
    switch (errno) {
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return UBX_ERROR_NAME_TOO_LONG;
    default: return ERROR_FILE_NOT_FOUND;
    }
  }
  return serialDevice(root, *st) ? 0 : UBX_ERROR_NOT_SERIAL;
}

DWORD portRefusal(const char *root, const char *name, const struct stat &st)
{
  if (name[0] != '/' && kernelConsole(root, st.st_rdev)) return UBX_ERROR_CONSOLE;
  char device[PATH_MAX];
  if (ptySlave(st.st_rdev) || !deviceName(root, st.st_rdev, device, sizeof device)) return 0;
  const char *base = std::strrchr(device, '/');
  return uartType(root, base ? base + 1 : device) == 0 ? UBX_ERROR_NOT_SERIAL : 0;
}

bool serialDevice(const char *root, const struct stat &st)
{
  if (!S_ISCHR(st.st_mode) || virtualTerminal(st.st_rdev)) return false;
  return ptySlave(st.st_rdev) || ttyClass(root, st.st_rdev);
}

bool ptySlave(dev_t dev)
{
  unsigned m = major(dev);
  return m >= 136 && m <= 143; /* UNIX98 pty slaves */
}

long ptyNumber(dev_t dev)
{
  return ptySlave(dev) ? long(major(dev) - 136) * 256 + long(minor(dev)) : -1;
}

bool deviceName(const char *root, dev_t dev, char *out, size_t size)
{
  int len;
  if (ptySlave(dev)) {
    len = std::snprintf(out, size, "%s/dev/pts/%ld", root, ptyNumber(dev));
  } else {
    char link[PATH_MAX], to[PATH_MAX];
    std::snprintf(link, sizeof link, "%s/sys/dev/char/%u:%u", root, major(dev), minor(dev));
    if (!realpath(link, to)) return false;
    const char *base = std::strrchr(to, '/');
    len = std::snprintf(out, size, "%s/dev/%s", root, base ? base + 1 : to);
  }
  return len >= 0 && size_t(len) < size;
}

bool kernelConsole(const char *root, dev_t dev)
{
  char path[PATH_MAX], line[256];
  std::snprintf(path, sizeof path, "%s/proc/consoles", root);
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  bool found = false;
  /* Each line ends in the device's major:minor. */
  while (!found && std::fgets(line, sizeof line, f)) {
    const char *colon = std::strrchr(line, ':');
    if (!colon) continue;
    const char *start = colon;
    while (start > line && start[-1] >= '0' && start[-1] <= '9') start--;
    unsigned ma, mi;
    if (std::sscanf(start, "%u:%u", &ma, &mi) == 2)
      found = ma == major(dev) && mi == minor(dev);
  }
  std::fclose(f);
  return found;
}

int uartType(const char *root, const char *name)
{
  char path[PATH_MAX], text[32];
  std::snprintf(path, sizeof path, "%s/sys/class/tty/%s/type", root, name);
  if (!readLine(path, text, sizeof text)) return -1;
  char *end;
  long v = std::strtol(text, &end, 10);
  return end != text && v >= 0 && v <= INT_MAX ? int(v) : -1;
}

} // namespace ubx
