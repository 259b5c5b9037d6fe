/*
** Which device a port name opens, whether it can be a serial port at all,
** and which processes hold it: the rules CreateFileA applies, kept apart
** so that the toolbox's port listing (uartboxdevice) asks the same ones.
**
** Every rule takes a root: "" for this machine's /dev, /sys and /proc, or
** a folder holding made-up dev, sys and proc trees in their place.
*/
#ifndef UBX_DEVICES_H
#define UBX_DEVICES_H

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

#include "winserial.h"

/* What CreateFileA reports for a file that is no serial device: a folder,
** a plain file, /dev/null, a virtual console. */
#define UBX_ERROR_NOT_SERIAL ERROR_INVALID_FUNCTION
/* A name longer than the system takes. */
#define UBX_ERROR_NAME_TOO_LONG 206u
/* A COM name that reaches the kernel's console (Windows' "the requested
** resource is in use": the system writes its messages there). */
#define UBX_ERROR_CONSOLE       170u

namespace ubx {

/*
** The file a port name opens, into path: a name that starts with '/' as
** it is; COMn or \\.\COMn (n from 1 to 99, no leading zero) as the entry
** COMn of the folder UARTBOX_PORTS names or, only when that variable is
** not set at all, <root>/dev/ttyS<n-1>. Returns 0, ERROR_FILE_NOT_FOUND
** for any other name, ERROR_PATH_NOT_FOUND when UARTBOX_PORTS names no
** folder, or UBX_ERROR_NAME_TOO_LONG.
*/
DWORD portFile(const char *root, const char *name, char *path, size_t size);

/*
** Looks at the file a port name reached, without opening it: 0 when it
** may be a serial port (*st then holds its status), ERROR_FILE_NOT_FOUND
** when nothing is there (a dangling link too), UBX_ERROR_NOT_SERIAL when
** it is something else, ERROR_ACCESS_DENIED when a folder on the way may
** not be searched.
*/
DWORD deviceFile(const char *root, const char *path, struct stat *st);

/*
** Whether a serial device a name reached is one to open: 0, or
** UBX_ERROR_CONSOLE for a COM name that reaches the kernel's console (a
** path opens it: whoever names the console means it), or
** UBX_ERROR_NOT_SERIAL for a built-in port with no UART behind it (no
** line there to use, whatever the name).
*/
DWORD portRefusal(const char *root, const char *name, const struct stat &st);

/* Whether a file's status shows a device that can be a serial port: a
** character device, no virtual terminal, and of the tty class where sysfs
** knows it. Only opening it tells for certain (isatty). */
bool serialDevice(const char *root, const struct stat &st);

/* Whether a character device is a pseudo-terminal's slave, and its number. */
bool ptySlave(dev_t dev);
long ptyNumber(dev_t dev);

/* The kernel's name of a character device: <root>/dev/pts/N for a
** pseudo-terminal, else <root>/dev/ and its name in sysfs; false when
** sysfs does not know it. */
bool deviceName(const char *root, dev_t dev, char *out, size_t size);

/* Whether the kernel writes its console to this device (/proc/consoles). */
bool kernelConsole(const char *root, dev_t dev);

/* The serial driver's port type in sysfs for a device of that kernel name
** (ttyS1): 0 means no UART answered at that address; -1 when not known. */
int uartType(const char *root, const char *name);

/*
** The processes that have the device open, as far as <root>/proc shows:
** all of them to root, only the caller's own user's otherwise. The process
** skip (this one, for a port it has just opened) is left out. A process
** that also holds the master of the same pseudo-terminal is the device at
** its other end: it goes to sides, not holders. Stops once stopAfter
** holders are found (0: never). Counts are of all found; at most max pids
** of each are stored.
*/
struct Holders {
  enum { kMax = 16 };
  long pids[kMax];
  int count = 0;
  long sides[kMax];
  int sideCount = 0;
};
void findHolders(const char *root, dev_t dev, long skip, int stopAfter, Holders *out);

} // namespace ubx

#endif
