// The device's line to the host, one of three: a pseudo-terminal linked as
// a COM name (pty_line.cpp), a Unix socket QEMU connects a serial port to
// (socket_line.cpp), or a USB adapter over the redirection protocol on
// such a socket (usb_line.cpp). The main loop runs rounds of whichever
// openLine() made and never asks which.

#ifndef UARTBOX_TOOLS_UARTSIM_LINE_H
#define UARTBOX_TOOLS_UARTSIM_LINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "options.h"
#include "queue.h"

class Device;
class PacedRun;

class Line {
public:
  // Where the host's bytes go; false when uartsim cannot carry on (its
  // log failed).
  using Receive = std::function<bool(const uint8_t *, size_t)>;
  enum class State { Ready, Waiting, Failed };
  struct Totals {
    unsigned long long sent = 0, overrun = 0;
  };

  virtual ~Line() = default;

  // The line's extras for the device's commands: PACE runs, a USB
  // adapter's modem lines and errors.
  virtual void attach(Device &device) = 0;
  // Whether a round can run: Waiting after a bounded wait for the host to
  // connect, Failed when the line cannot be had again.
  virtual State connect(Clock::time_point now) = 0;
  // UNPLUG's effect, for downMs; what was queued is lost with the line.
  virtual void unplug(int downMs, Clock::time_point now, TxQueue &tx) = 0;
  // One round: waits at most dueMs (or less, for the line's own work),
  // hands what the host sent to Receive, and moves tx toward the host as
  // the line allows. False when uartsim must stop with status 1.
  virtual bool serve(Clock::time_point now, int dueMs, TxQueue &tx) = 0;
  // Ends the line (its link or socket goes) and counts what it carried.
  virtual Totals close() = 0;
};

// The line the options ask for, announced on stdout; null, with the
// reason on stderr, when it cannot be set up.
std::unique_ptr<Line> openLine(const Options &opt, Line::Receive receive);

// The three, for openLine().
std::unique_ptr<Line> openPtyLine(const Options &opt, Line::Receive receive);
std::unique_ptr<Line> openSocketLine(const Options &opt, Line::Receive receive);
std::unique_ptr<Line> openUsbLine(const Options &opt, Line::Receive receive);

#endif
