/*
** Why a port would not open, in the words a user acts on: the one place
** that turns the device rules (devices.h) into a report and a message, so
** that the open's own error, the toolbox's helper uartboxdevice and the
** port listing say the same. Nothing here opens the device: opening a tty
** raises its modem lines, which resets many boards.
**
** Every function takes a root as devices.h's rules do: "" for this
** machine, or a folder of made-up dev, sys and proc trees.
*/
#ifndef UBX_EXPLAIN_H
#define UBX_EXPLAIN_H

#include <string>

#include "winserial.h"

namespace ubx {

/*
** What a port name reaches and whether it would open, as lines
** "key<TAB>value" (a tab or newline inside a value becomes a space):
**
**   path     the file the name reaches; link  where it links to
**   ports    UARTBOX_PORTS, when it is set (empty or not)
**   self     this process's id; admin  1 when it may see every process
**   user     this user
**   device   the kernel's name of the device
**   console  1 when the kernel writes its console there
**   uart     the serial driver's port type (0: no UART answered), -1
**   vendor, product, serial, usbid   what a USB adapter reports
**   group, owner   the device's; groupaccess  1 when the group may read
**            and write it (joining the group then gives access)
**   holders  "pid command" of each process that has it open, comma
**            separated; sides  the same for a pseudo-terminal's other end
**   error    the error the open would meet, 0 when it opens
**   state    free, held, missing, no folder, not serial, no permission,
**            too long, console, no uart (the reason for error)
**   advice   for state no permission, what gives this user the device
**            (permissionAdvice); empty otherwise
**
** The device's keys (device to sides) are there only when the name reaches
** a file that may be a serial device.
*/
std::string describeDevice(const char *root, const char *name);

/*
** What gives a user a device that is closed to them, as one clause that
** starts with the device: chmod when it is the user's own, joining its
** group where the group may read and write it (and is not root), else a
** udev rule from the administrator, with an example line.
*/
std::string permissionAdvice(const std::string &device, const std::string &owner,
                             const std::string &group, const std::string &user, bool groupAccess);

/*
** Why CreateFileA failed for a port name with error (its last error),
** looked up now by the same rules: cause, the last word of the error's
** identifier (notFound, notSerial, noUart, console, noPermission, held,
** tooManyFiles, openFailed), and message, one or more sentences that name
** the port, what stands in the way and the fix.
*/
void explainOpenFailure(const char *root, const char *name, DWORD error, std::string &cause,
                        std::string &message);

} // namespace ubx

#endif
