// A USB-serial adapter played over the USB-redirection protocol: the far
// end (QEMU's usb-redir device) attaches it to a guest's USB controller,
// and the guest's own driver (ftdi_sio or cdc_acm) drives it.
//
// uartsim owns the line: bytes the host sends out reach it through the
// sink given at construction, and what the line sends to the host goes in
// through feed(). Everything else (descriptors, requests, modem lines, line
// errors, unplugging) stays in here, the model's part behind adapter.h.

#ifndef UARTBOX_TOOLS_USB_REDIR_H
#define UARTBOX_TOOLS_USB_REDIR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"

namespace usbsim {

using Clock = std::chrono::steady_clock;

class UsbSerial {
public:
  using Sink = std::function<void(const uint8_t *, size_t)>;
  // The adapter of that model (isModel()); null for any other name.
  static std::unique_ptr<UsbSerial> make(const std::string &model, Sink toLine);

  // A new connection to the far end, or its end.
  void connected();
  void disconnected();
  // Protocol bytes from the far end. A malformed stream sets failed().
  void input(const uint8_t *p, size_t n);
  bool failed() const { return failed_; }

  // Offers bytes the line sends to the host; returns how many went into
  // bulk-in replies (only as many as the host has asked for).
  size_t feed(const char *p, size_t n);

  // Scheduled work: the re-plug after unplug().
  void tick(Clock::time_point now);
  int msUntilDue(Clock::time_point now) const;

  // Protocol bytes waiting for the far end.
  const uint8_t *outData() const { return out_.data(); }
  size_t outSize() const { return out_.size(); }
  void outConsume(size_t n) { out_.erase(out_.begin(), out_.begin() + static_cast<long>(n)); }

  // Line controls for the device's test commands.
  void setInputs(const Inputs &in);
  // One error on the byte that follows the `queued` bytes still waiting in
  // the line's queue: FTDI marks a NUL byte of its own with it, CDC-ACM
  // reports it in SERIAL_STATE.
  void lineError(LineError e, size_t queued);
  // What the host last set: "MODEM dtr=.. rts=.. baud=.. bits=.. parity=.. stop=.. [flow=..] breaks=..".
  std::string modemReport() const;
  // Detaches the device now and attaches it again after downMs.
  void unplug(int downMs, Clock::time_point now);

private:
  explicit UsbSerial(Sink toLine);

  struct Pending {
    uint64_t id;
    uint8_t endpoint;
    uint32_t length;           // asked for (in) or carried (out)
    std::vector<uint8_t> data; // bulk-out payload
  };
  struct Marker {
    unsigned long long at; // fed-byte count the error comes after
    LineError error;
  };

  void send(uint32_t type, uint64_t id, const std::vector<uint8_t> &body);
  void sendHello();
  void sendAttach();
  void dispatch(uint32_t type, uint64_t id, const uint8_t *p, size_t n);
  void control(uint64_t id, const uint8_t *p, size_t n);
  bool standardRequest(uint8_t req, uint16_t value, std::vector<uint8_t> *reply);
  bool hasInterruptEndpoint(uint8_t address) const;
  void interrupt(uint8_t endpoint, const std::vector<uint8_t> &data);
  void bulk(uint64_t id, const uint8_t *p, size_t n);
  void replyBulk(const Pending &p, uint8_t status, const std::vector<uint8_t> &data);
  void releaseOut();
  void answerIn();
  void resetLine();
  bool both(unsigned cap) const;

  Port port_;
  std::unique_ptr<Adapter> adapter_;
  Sink toLine_;
  std::vector<uint8_t> in_, out_;
  bool failed_ = false;
  bool open_ = false, peerHello_ = false;
  uint32_t peerCaps_ = 0;
  bool attached_ = false;
  Clock::time_point replugAt_{};
  bool replugPending_ = false;
  uint8_t configuration_ = 0;
  bool interruptOn_ = false;

  std::deque<Pending> bulkIn_, bulkOut_;
  std::deque<Marker> markers_;
  unsigned long long fed_ = 0;
};

} // namespace usbsim

#endif
