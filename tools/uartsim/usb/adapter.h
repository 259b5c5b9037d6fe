// The one interface behind which each USB-serial adapter model sits: what
// it shows on the bus (identity, configuration, interfaces, endpoints),
// the class or vendor requests its driver sends, and how the line's bytes,
// its errors and the modem inputs reach the host. The redirection protocol
// (redir.h) plays whichever model makeAdapter() made and never asks which.

#ifndef UARTBOX_TOOLS_USB_ADAPTER_H
#define UARTBOX_TOOLS_USB_ADAPTER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbsim {

// Modem inputs the device reports to the host.
struct Inputs {
  bool cts = true, dsr = true, ri = false, cd = true;
};

enum class LineError { Parity, Frame, Break, Overrun };
bool parseLineError(const std::string &name, LineError *error);

// What the host set on the line through the adapter's requests.
struct LineSettings {
  bool dtr = false, rts = false;
  long baud = 9600;
  int bits = 8, parity = 0, stop = 0; // stop: 0 one, 1 one and a half, 2 two
  bool breakOn = false;
  unsigned long breaks = 0;
  // DTR's rises since uartsim started, re-plugs included: a board that
  // resets on a DTR edge resets at each.
  unsigned long dtrRises = 0;

  void setDtr(bool on)
  {
    if (on && !dtr) ++dtrRises;
    dtr = on;
  }
  void setBreak(bool on)
  {
    if (on && !breakOn) ++breaks;
    breakOn = on;
  }
  // The power-on settings; the counts run on.
  void reset()
  {
    dtr = rts = breakOn = false;
    baud = 9600;
    bits = 8;
    parity = stop = 0;
  }
};

// The device an adapter sits in: the line both sides see, and the way to
// an interrupt endpoint (sent only while the host listens on it).
struct Port {
  LineSettings line;
  Inputs inputs;
  std::function<void(uint8_t endpoint, const std::vector<uint8_t> &data)> interrupt;
};

struct Identity {
  uint8_t cls, subclass, protocol, maxPacket0;
  uint16_t vendor, product, release;
  const char *productName, *serial;
};
struct Interface {
  uint8_t number, cls, subclass, protocol;
};
struct Endpoint {
  uint8_t address, type, interval;
  uint16_t maxPacket;
  uint8_t interface;
};

// A control request's setup stage.
struct Setup {
  uint8_t requestType, request;
  uint16_t value, index, length;
};

// The answer to one bulk-in request of the host.
struct BulkInAnswer {
  std::vector<uint8_t> data;
  size_t took = 0;        // line bytes it carries
  bool tookError = false; // it reports the line error that was due
  bool keep = false;      // no answer: the request waits for later data
};

class Adapter {
public:
  virtual ~Adapter() = default;

  virtual const Identity &identity() const = 0;
  virtual std::vector<uint8_t> configDescriptor() const = 0;
  virtual std::vector<Interface> interfaces() const = 0;
  // Every endpoint but endpoint 0.
  virtual std::vector<Endpoint> endpoints() const = 0;

  // A class or vendor request (the standard ones are the protocol's);
  // false stalls it.
  virtual bool request(const Setup &setup, const uint8_t *data, size_t n,
                       std::vector<uint8_t> *reply) = 0;
  // Whether what the host sends waits: the chip's own handshake.
  virtual bool holdsOut() const = 0;
  // Whether a waiting bulk-in request is answered even without line data.
  virtual bool statusDue() const = 0;
  // Answers a bulk-in request of length bytes with up to n line bytes
  // from p, or with error, the line error due before them.
  virtual BulkInAnswer bulkIn(uint32_t length, const char *p, size_t n,
                              const LineError *error) = 0;
  // The host is to learn the modem inputs: they changed, or it started
  // listening for them.
  virtual void reportInputs() = 0;
  // Back to the power-on state: a bus reset, a re-plug, a new connection.
  virtual void reset() = 0;
  // What MODEM? adds for this model after the line's settings.
  virtual std::string report() const = 0;
};

// The adapter a model's name (ftdi, acm) stands for; null for any other.
std::unique_ptr<Adapter> makeAdapter(const std::string &model, Port &port);
bool isModel(const std::string &model);
// The models makeAdapter() picks from.
std::unique_ptr<Adapter> makeFtdi(Port &port);
std::unique_ptr<Adapter> makeAcm(Port &port);

} // namespace usbsim

#endif
