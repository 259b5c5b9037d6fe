// The socket QEMU connects to: a serial port's chardev or a usb-redir
// device, the one connection at a time.

#ifndef UARTBOX_TOOLS_UARTSIM_LISTENER_H
#define UARTBOX_TOOLS_UARTSIM_LISTENER_H

#include <string>

// A listening Unix socket at path, replacing a stale one; -1 on failure.
int listenOn(const std::string &path);
// The first listenOn of a line, announced on stdout with the line's baud
// and stream, which the drivers wait for.
int listenAnnounced(const std::string &path, long baud, const std::string &stream);
// Waits up to 50 ms for the host to connect to listenFd; the connection,
// announced on stdout, or -1.
int acceptHost(int listenFd);

#endif
