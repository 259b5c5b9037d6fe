// A USB-serial adapter played over the USB-redirection protocol: the far
// end (QEMU's usb-redir device) attaches it to a guest's USB controller,
// and the guest's own driver (ftdi_sio or cdc_acm) drives it.
//
// uartsim owns the line: bytes the host sends out reach it through the
// sink given at construction, and what the line sends to the host goes in
// through feed(). Everything else (descriptors, vendor and class requests,
// modem lines, line errors, unplugging) stays in here.

#ifndef UARTBOX_TOOLS_USBREDIR_H
#define UARTBOX_TOOLS_USBREDIR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace usbsim {

using Clock = std::chrono::steady_clock;

enum class Model {
  Ftdi, // an FT232R-like adapter, 0403:6001, vendor requests, status bytes in bulk-in data
  Acm,  // a CDC-ACM board: a communication interface with SERIAL_STATE, a data interface
};
bool parseModel(const std::string &name, Model *model);

// Modem inputs the device reports to the host.
struct Inputs {
  bool cts = true, dsr = true, ri = false, cd = true;
};

enum class LineError { Parity, Frame, Break, Overrun };
bool parseLineError(const std::string &name, LineError *error);

class UsbSerial {
public:
  using Sink = std::function<void(const uint8_t *, size_t)>;
  UsbSerial(Model model, Sink toLine);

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
  struct Pending {
    uint64_t id;
    uint8_t endpoint;
    uint32_t length;        // asked for (in) or carried (out)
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
  bool ftdiRequest(uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                   std::vector<uint8_t> *reply);
  bool acmRequest(uint8_t req, uint16_t value, const uint8_t *data, size_t n, uint16_t length,
                  std::vector<uint8_t> *reply);
  void bulk(uint64_t id, const uint8_t *p, size_t n);
  void replyBulk(const Pending &p, uint8_t status, const std::vector<uint8_t> &data);
  void releaseOut();
  bool outHeld() const;
  void answerIn();
  void notifyState(uint16_t extra);
  uint8_t ftdiModemByte() const;
  void resetLine();
  bool both(unsigned cap) const;

  Model model_;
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
  bool statusDirty_ = true;

  Inputs inputs_;
  bool dtr_ = false, rts_ = false;
  long baud_ = 9600;
  int bits_ = 8, parity_ = 0, stop_ = 0; // stop: 0 one, 1 one and a half, 2 two
  int flow_ = 0;                         // FTDI: 0 none, 1 rts/cts, 2 dtr/dsr, 4 xon/xoff
  bool breakOn_ = false;
  unsigned long breaks_ = 0;
  // DTR's rises since uartsim started, re-plugs included: a board that
  // resets on a DTR edge resets at each.
  unsigned long dtrRises_ = 0;
  void setDtr(bool on);
  uint8_t latency_ = 16;
};

} // namespace usbsim

#endif
