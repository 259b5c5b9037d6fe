// An FT232R-like adapter (0403:6001) for the guest's ftdi_sio: one vendor
// interface, vendor requests for the line, and two status bytes (modem
// inputs, line status) at the head of every bulk-in packet, a line error
// being a NUL byte of its own with its bit in the second.

#include "adapter.h"
#include "wire.h"

#include <algorithm>

namespace usbsim {
namespace {

constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02;
constexpr uint16_t kBulkMax = 64;

constexpr uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kCd = 0x80;
constexpr uint8_t kOverrun = 0x02, kParity = 0x04, kFrame = 0x08, kBreak = 0x10;
constexpr uint8_t kTxEmpty = 0x60; // holding register and transmitter empty

constexpr uint8_t kVendorRequest = 2;

const Identity kIdentity{0,      0,      0, 8, 0x0403, 0x6001, 0x0600, "uartsim USB serial (ftdi)",
                         "UARTSIM1"};

// The baud rate an FT232R makes from a divisor: 14 bits of 3 MHz periods
// and three bits that code eighths, 0 and 1 standing for 3 and 2 Mbaud.
long baudOf(uint32_t divisor)
{
  static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  if (divisor == 0) return 3000000;
  if (divisor == 1) return 2000000;
  uint32_t units = (divisor & 0x3FFF) * 8 + static_cast<uint32_t>(eighths[(divisor >> 14) & 7]);
  if (units == 0) return 0;
  return static_cast<long>((24000000ull + units / 2) / units);
}

class Ftdi : public Adapter {
public:
  explicit Ftdi(Port &port) : port_(port) {}

  const Identity &identity() const override { return kIdentity; }

  std::vector<uint8_t> configDescriptor() const override
  {
    std::vector<uint8_t> d{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    endpointDescriptor(d, kBulkIn, kTypeBulk, kBulkMax, 0);
    endpointDescriptor(d, kBulkOut, kTypeBulk, kBulkMax, 0);
    d[2] = static_cast<uint8_t>(d.size());
    return d;
  }
  std::vector<Interface> interfaces() const override { return {{0, 0xFF, 0xFF, 0xFF}}; }
  std::vector<Endpoint> endpoints() const override
  {
    return {{kBulkIn, kTypeBulk, 0, kBulkMax, 0}, {kBulkOut, kTypeBulk, 0, kBulkMax, 0}};
  }

  bool request(const Setup &s, const uint8_t *, size_t, std::vector<uint8_t> *reply) override
  {
    if (((s.requestType >> 5) & 3) != kVendorRequest) return false;
    LineSettings &line = port_.line;
    switch (s.request) {
    case 0x00: // reset, purge rx or tx: nothing is buffered on this side
      return true;
    case 0x01: // modem control: bits 8 and 9 say which of DTR and RTS to set
      if (s.value & 0x0100) line.setDtr(s.value & 0x01);
      if (s.value & 0x0200) line.rts = s.value & 0x02;
      return true;
    case 0x02: // flow control, in the high byte of the index
      flow_ = s.index >> 8;
      return true;
    case 0x03: // baud rate: a divisor of 17 bits, the 17th in the index
      line.baud = baudOf(s.value | static_cast<uint32_t>(s.index & 1) << 16);
      return true;
    case 0x04: // data bits, parity, stop bits, break
      line.bits = s.value & 0xFF;
      line.parity = (s.value >> 8) & 7;
      line.stop = (s.value >> 11) & 3;
      line.setBreak(s.value & 0x4000);
      return true;
    case 0x05: // modem status: the two status bytes
      *reply = {modemByte(), kTxEmpty};
      return true;
    case 0x06: // event character
    case 0x07: // error character
    case 0x0B: // bit mode
      return true;
    case 0x09:
      latency_ = static_cast<uint8_t>(s.value);
      return true;
    case 0x0A:
      *reply = {latency_};
      return true;
    case 0x0C: // pins
      *reply = {0};
      return true;
    case 0x90: // EEPROM word: blank, so no CBUS pin is a GPIO
      *reply = {0, 0};
      return true;
    }
    return false;
  }

  bool holdsOut() const override
  {
    return (flow_ == 1 && !port_.inputs.cts) || (flow_ == 2 && !port_.inputs.dsr);
  }

  // A change of the modem inputs is answered with the status bytes alone.
  bool statusDue() const override { return statusDirty_; }

  BulkInAnswer bulkIn(uint32_t length, const char *p, size_t n, const LineError *error) override
  {
    BulkInAnswer a;
    if (length < 3) return a; // too short for the status bytes and one more
    if (error) {
      uint8_t bits = *error == LineError::Parity  ? kParity
                     : *error == LineError::Frame ? kFrame
                     : *error == LineError::Break ? kBreak
                                                  : kOverrun;
      a.data = {modemByte(), static_cast<uint8_t>(kTxEmpty | bits), 0};
      a.tookError = true;
    } else {
      size_t room = length;
      do {
        size_t chunk = std::min<size_t>({n, kBulkMax - 2u, room - 2});
        a.data.push_back(modemByte());
        a.data.push_back(kTxEmpty);
        a.data.insert(a.data.end(), p + a.took, p + a.took + chunk);
        a.took += chunk;
        n -= chunk;
        room -= chunk + 2;
      } while (n > 0 && room > 2);
    }
    statusDirty_ = false;
    return a;
  }

  void reportInputs() override { statusDirty_ = true; }

  void reset() override
  {
    statusDirty_ = true;
    flow_ = 0;
    latency_ = 16;
  }

  std::string report() const override
  {
    static const char *const flows[5] = {"none", "rtscts", "dtrdsr", "?", "xonxoff"};
    return std::string(" flow=") + (flow_ >= 0 && flow_ < 5 ? flows[flow_] : "?");
  }

private:
  uint8_t modemByte() const
  {
    const Inputs &in = port_.inputs;
    return static_cast<uint8_t>(0x01 | (in.cts ? kCts : 0) | (in.dsr ? kDsr : 0) |
                                (in.ri ? kRi : 0) | (in.cd ? kCd : 0));
  }

  Port &port_;
  bool statusDirty_ = true;
  int flow_ = 0; // 0 none, 1 rts/cts, 2 dtr/dsr, 4 xon/xoff
  uint8_t latency_ = 16;
};

} // namespace

std::unique_ptr<Adapter> makeFtdi(Port &port) { return std::make_unique<Ftdi>(port); }

} // namespace usbsim
