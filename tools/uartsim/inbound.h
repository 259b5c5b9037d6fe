// What the host sent on the line: counted, logged (--log, --log-hex), then
// handed to the device's commands and to --answer.

#ifndef UARTBOX_TOOLS_UARTSIM_INBOUND_H
#define UARTBOX_TOOLS_UARTSIM_INBOUND_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "options.h"
#include "queue.h"

class Device;

class Inbound {
public:
  Inbound(const Options &opt, Device &device, TxQueue &tx)
      : opt_(opt), device_(device), tx_(tx), expect_(opt.expect)
  {
  }
  Inbound(const Inbound &) = delete;
  Inbound &operator=(const Inbound &) = delete;

  // Opens --log's file, if any; false with the reason on stderr.
  bool openLog();
  void closeLog();
  // False once the log could not be written: uartsim stops.
  bool take(const uint8_t *p, size_t n);

  unsigned long long received() const { return received_; }
  // --answer's bytes never came.
  bool answerPending() const { return !expect_.empty() && !seen_; }

private:
  // Whether the bytes so far hold --answer's; keeps only the tail a match
  // may still start in.
  bool expectationMet(const uint8_t *p, size_t n);

  const Options &opt_;
  Device &device_;
  TxQueue &tx_;
  int logFd_ = -1;
  bool logFailed_ = false;
  unsigned long long received_ = 0;
  std::string hex_;
  std::string expect_, tail_;
  bool seen_ = false;
};

#endif
