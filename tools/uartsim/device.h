// The simulated device's side of the line: the commands it answers, the
// uploads it checks, and what it schedules (SEND and LINES groups, an
// UNPLUG). Its table of commands (device.cpp) is the one description of
// them: --help prints it, and docs/demo.md's copy is checked against it.

#ifndef UARTBOX_TOOLS_UARTSIM_DEVICE_H
#define UARTBOX_TOOLS_UARTSIM_DEVICE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "queue.h"
#include "sources.h"
#include "usb/redir.h"

class Device {
public:
  Device(const Options &o, SensorStream &s) : opt_(o), stream_(s) {}
  // The line's extras: a USB adapter's modem lines and errors, or PACE runs.
  void setUsb(usbsim::UsbSerial *usb) { usb_ = usb; }
  void setPaced(PacedRun *paced) { paced_ = paced; }

  // Moves the SEND bytes and LINES groups that are due into effect.
  void tick(Clock::time_point now, TxQueue &tx);
  int msUntilDue(Clock::time_point now) const;

  // A pending UNPLUG: when the line drops, and for how long.
  bool unplugDue(Clock::time_point now, int *downMs);

  // Bytes from the host: commands, or an upload RECV checks.
  void receive(const uint8_t *p, size_t n, TxQueue &tx);

private:
  friend void printCommands(FILE *f);

  // Where a command works: on every line, on a line with PACE runs (a pty
  // or a plain socket), on a --listen socket, on a USB adapter.
  enum class Where { Any, Paced, Listen, Usb };
  // A command line as the commands read it: the first word, then up to
  // two numbers (seed defaults to --seed's) and how many fields were read.
  struct Args {
    const std::string &line;
    int fields;
    unsigned long n, seed;
  };
  struct Command {
    const char *syntax; // its first word is the command's
    const char *effect;
    Where where;
    // False: not this command's form, and the line gets ERR.
    bool (Device::*run)(const Args &a, TxQueue &tx);
  };
  static const Command kCommands[];

  bool available(Where w) const;
  void command(const std::string &line, TxQueue &tx);
  bool ping(const Args &a, TxQueue &tx);
  bool id(const Args &a, TxQueue &tx);
  bool echo(const Args &a, TxQueue &tx);
  bool burst(const Args &a, TxQueue &tx);
  bool recv(const Args &a, TxQueue &tx);
  bool streamCommand(const Args &a, TxQueue &tx);
  bool rate(const Args &a, TxQueue &tx);
  bool send(const Args &a, TxQueue &tx);
  bool pace(const Args &a, TxQueue &tx);
  bool unplug(const Args &a, TxQueue &tx);
  bool lines(const Args &a, TxQueue &tx);
  bool lineError(const Args &a, TxQueue &tx);
  bool modem(const Args &a, TxQueue &tx);
  void checkUploadByte(uint8_t b, TxQueue &tx);

  const Options &opt_;
  SensorStream &stream_;
  std::string line_;
  bool overlong_ = false;
  unsigned long recvLeft_ = 0, recvTotal_ = 0;
  long recvBadAt_ = -1;
  Sequence recvSeq_{0};
  std::vector<std::pair<Clock::time_point, std::string>> later_; // sent in this order
  Clock::time_point unplugAt_{};
  int unplugDownMs_ = 0;
  usbsim::UsbSerial *usb_ = nullptr;
  PacedRun *paced_ = nullptr;
  std::vector<std::pair<Clock::time_point, usbsim::Inputs>> linesLater_;
};

// The commands, as --help ends with them.
void printCommands(FILE *f);

#endif
