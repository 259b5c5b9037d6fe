// A CDC-ACM board for the guest's cdc_acm: a communication interface with
// SERIAL_STATE notifications on an interrupt endpoint (modem inputs and
// line errors), a data interface whose bulk-in packets carry the line's
// bytes alone, and the class requests for line coding, DTR/RTS and break.

#include "adapter.h"
#include "wire.h"

#include <algorithm>

namespace usbsim {
namespace {

constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kNotify = 0x83;
constexpr uint16_t kBulkMax = 64, kNotifyMax = 16;

// SERIAL_STATE bits.
constexpr uint16_t kCd = 0x01, kDsr = 0x02, kBreak = 0x04, kRi = 0x08, kFrame = 0x10,
                   kParity = 0x20, kOverrun = 0x40;

constexpr uint8_t kClassRequest = 1;

const Identity kIdentity{2,      0,      0, 64, 0x1209, 0x0001, 0x0100, "uartsim USB serial (acm)",
                         "UARTSIM2"};

class Acm : public Adapter {
public:
  explicit Acm(Port &port) : port_(port) {}

  const Identity &identity() const override { return kIdentity; }

  std::vector<uint8_t> configDescriptor() const override
  {
    std::vector<uint8_t> d{9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    d.insert(d.end(), {9, 4, 0, 0, 1, 2, 2, 1, 0}); // communication, ACM, AT commands
    d.insert(d.end(), {5, 0x24, 0x00, 0x10, 0x01}); // header, CDC 1.10
    d.insert(d.end(), {5, 0x24, 0x01, 0x00, 1});    // call management: data on interface 1
    d.insert(d.end(), {4, 0x24, 0x02, 0x06});       // ACM: line coding, serial state, break
    d.insert(d.end(), {5, 0x24, 0x06, 0, 1});       // union: 0 controls 1
    endpointDescriptor(d, kNotify, kTypeInterrupt, kNotifyMax, 16);
    d.insert(d.end(), {9, 4, 1, 0, 2, 0x0A, 0, 0, 0}); // data
    endpointDescriptor(d, kBulkIn, kTypeBulk, kBulkMax, 0);
    endpointDescriptor(d, kBulkOut, kTypeBulk, kBulkMax, 0);
    d[2] = static_cast<uint8_t>(d.size());
    return d;
  }
  std::vector<Interface> interfaces() const override { return {{0, 2, 2, 1}, {1, 0x0A, 0, 0}}; }
  std::vector<Endpoint> endpoints() const override
  {
    return {{kBulkIn, kTypeBulk, 0, kBulkMax, 1},
            {kBulkOut, kTypeBulk, 0, kBulkMax, 1},
            {kNotify, kTypeInterrupt, 16, kNotifyMax, 0}};
  }

  bool request(const Setup &s, const uint8_t *data, size_t n, std::vector<uint8_t> *reply) override
  {
    if (((s.requestType >> 5) & 3) != kClassRequest) return false;
    LineSettings &line = port_.line;
    switch (s.request) {
    case 0x20: // SET_LINE_CODING
      if (n < 7) return false;
      line.baud = static_cast<long>(get32(data));
      line.stop = data[4];
      line.parity = data[5];
      line.bits = data[6];
      return true;
    case 0x21: // GET_LINE_CODING
      reply->clear();
      put32(*reply, static_cast<uint32_t>(line.baud));
      reply->insert(reply->end(), {static_cast<uint8_t>(line.stop), static_cast<uint8_t>(line.parity),
                                   static_cast<uint8_t>(line.bits)});
      return true;
    case 0x22: // SET_CONTROL_LINE_STATE
      line.setDtr(s.value & 1);
      line.rts = s.value & 2;
      return true;
    case 0x23: // SEND_BREAK, value in ms, 0 ends it
      line.setBreak(s.value != 0);
      return true;
    }
    return false;
  }

  bool holdsOut() const override { return false; } // no CTS to hold it
  bool statusDue() const override { return false; }

  // Errors go on the notification endpoint; the request waits for data.
  BulkInAnswer bulkIn(uint32_t length, const char *p, size_t n, const LineError *error) override
  {
    BulkInAnswer a;
    if (error) {
      notify(*error == LineError::Parity  ? kParity
             : *error == LineError::Frame ? kFrame
             : *error == LineError::Break ? kBreak
                                          : kOverrun);
      a.tookError = a.keep = true;
      return a;
    }
    a.took = std::min<size_t>(n, length);
    a.data.assign(p, p + a.took);
    return a;
  }

  void reportInputs() override { notify(0); }
  void reset() override {}
  std::string report() const override { return ""; }

private:
  void notify(uint16_t extra)
  {
    const Inputs &in = port_.inputs;
    uint16_t state =
        static_cast<uint16_t>((in.cd ? kCd : 0) | (in.dsr ? kDsr : 0) | (in.ri ? kRi : 0) | extra);
    std::vector<uint8_t> body{0xA1, 0x20}; // class, interface, to host; SERIAL_STATE
    put16(body, 0);
    put16(body, 0); // interface 0
    put16(body, 2);
    put16(body, state);
    port_.interrupt(kNotify, body);
  }

  Port &port_;
};

} // namespace

std::unique_ptr<Adapter> makeAcm(Port &port) { return std::make_unique<Acm>(port); }

} // namespace usbsim
