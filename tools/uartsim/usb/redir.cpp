// The USB-redirection protocol, device side, for whichever adapter it plays.
//
// Every message is a header (type, length of what follows, id: 32 bits
// until both sides announced 64-bit ids in their hellos), then a
// type-specific header, then data; integers are little-endian, structures
// packed. The far end needs interface_info and ep_info before
// device_connect, and attaches to an xHCI port only when this side
// announces 64-bit ids, 32-bit bulk lengths and ep_info's max packet size.

#include "redir.h"
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {
namespace {

// Message types this side sends or handles; once the device is attached, dispatch() ignores any
// other type without reply.
enum : uint32_t {
  kHello = 0,
  kDeviceConnect = 1,
  kDeviceDisconnect = 2,
  kReset = 3,
  kInterfaceInfo = 4,
  kEpInfo = 5,
  kSetConfiguration = 6,
  kGetConfiguration = 7,
  kConfigurationStatus = 8,
  kSetAltSetting = 9,
  kGetAltSetting = 10,
  kAltSettingStatus = 11,
  kStartInterruptReceiving = 15,
  kStopInterruptReceiving = 16,
  kInterruptReceivingStatus = 17,
  kCancelDataPacket = 21,
  kControlPacket = 100,
  kBulkPacket = 101,
  kInterruptPacket = 103,
};

// Bit positions in the hello's capabilities word; a capability takes effect only when both() finds
// it set on both sides.
enum : unsigned {
  kCapConnectDeviceVersion = 1,
  kCapEpInfoMaxPacketSize = 4,
  kCap64BitIds = 5,
  kCap32BitBulkLength = 6,
};
constexpr uint32_t kOurCaps = (1u << kCapConnectDeviceVersion) | (1u << kCapEpInfoMaxPacketSize) |
                              (1u << kCap64BitIds) | (1u << kCap32BitBulkLength);

// Status codes in replies: cancelled for transfers ended by a reset or a cancel, inval for a
// nonzero alt setting or a non-interrupt endpoint, stall for refused control requests and unknown
// bulk endpoints.
enum : uint8_t { kSuccess = 0, kCancelled = 1, kInval = 2, kStall = 4 };
constexpr uint8_t kSpeedFull = 1;
// Largest payload one message may announce; input() drops the peer on anything larger rather than
// buffer it.
constexpr size_t kMaxMessage = 1u << 20;

// Builds a string descriptor: length, type 3, then each char widened to a 16-bit little-endian
// unit, so "ab" gives {6, 3, 'a', 0, 'b', 0}.
std::vector<uint8_t> stringDescriptor(const char *s)
{
  std::vector<uint8_t> d{0, 3};
  for (; *s; ++s) put16(d, static_cast<uint8_t>(*s));
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// String indexes 1, 2 and 3 name manufacturer, product and serial, matching the cases
// standardRequest() answers; the last byte says there is one configuration.
std::vector<uint8_t> deviceDescriptor(const Identity &id)
{
  std::vector<uint8_t> d{18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {id.cls, id.subclass, id.protocol, id.maxPacket0});
  put16(d, id.vendor);
  put16(d, id.product);
  put16(d, id.release);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// Maps an address to ep_info's 32 slots, OUT endpoints in 0-15 and IN in 16-31: 0x81 gives 17,
// 0x02 gives 2, 0x83 gives 19.
int epIndex(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0F); }

} // namespace

// The adapter is made after construction because it keeps a reference to this object's port_; an
// unknown model destroys the half-built object and returns null.
std::unique_ptr<UsbSerial> UsbSerial::make(const std::string &model, Sink toLine)
{
  std::unique_ptr<UsbSerial> usb(new UsbSerial(std::move(toLine)));
  usb->adapter_ = makeAdapter(model, usb->port_);
  if (!usb->adapter_) return nullptr;
  return usb;
}

// Adapter notifications go through interrupt(), which drops them unless the host listens and the
// device is attached.
UsbSerial::UsbSerial(Sink toLine) : toLine_(std::move(toLine))
{
  port_.interrupt = [this](uint8_t endpoint, const std::vector<uint8_t> &data) {
    interrupt(endpoint, data);
  };
}

// Before the peer's hello no capability counts, so the hello itself and everything before it use
// 32-bit ids.
bool UsbSerial::both(unsigned cap) const
{
  return peerHello_ && (peerCaps_ & (1u << cap)) && (kOurCaps & (1u << cap));
}

// Messages are only appended to out_; the header is 12 bytes, or 16 with the id's high half last
// once both sides announced 64-bit ids.
void UsbSerial::send(uint32_t type, uint64_t id, const std::vector<uint8_t> &body)
{
  put32(out_, type);
  put32(out_, static_cast<uint32_t>(body.size()));
  put32(out_, static_cast<uint32_t>(id));
  if (both(kCap64BitIds)) put32(out_, static_cast<uint32_t>(id >> 32));
  out_.insert(out_.end(), body.begin(), body.end());
}

// A 64-byte zero-padded version field, then our caps word: the 68-byte body dispatch() expects
// from the peer as well.
void UsbSerial::sendHello()
{
  std::vector<uint8_t> body(64, 0);
  const char version[] = "uartsim usb-serial";
  std::memcpy(body.data(), version, sizeof version);
  put32(body, kOurCaps);
  send(kHello, 0, body);
}

// Order matters: interface_info and ep_info must reach the far end before device_connect.
void UsbSerial::sendAttach()
{
  const Identity &id = adapter_->identity();
  const std::vector<Interface> interfaces = adapter_->interfaces();
  std::vector<uint8_t> info;
  put32(info, static_cast<uint32_t>(interfaces.size()));
  // Number, class, subclass and protocol of each interface, as in the
  // configuration descriptor: 32 of each.
  for (uint8_t Interface::*field : {&Interface::number, &Interface::cls, &Interface::subclass,
                                    &Interface::protocol})
    for (size_t i = 0; i < 32; ++i) info.push_back(i < interfaces.size() ? interfaces[i].*field : 0);
  send(kInterfaceInfo, 0, info);

  // Slots without an endpoint stay invalid; both halves of endpoint 0, slots 0 and 16, are control
  // with the identity's packet size.
  uint8_t type[32], interval[32] = {0}, iface[32] = {0};
  uint16_t maxPacket[32] = {0};
  std::fill(type, type + 32, kTypeInvalid);
  type[0] = type[16] = kTypeControl;
  maxPacket[0] = maxPacket[16] = id.maxPacket0;
  for (const Endpoint &ep : adapter_->endpoints()) {
    int i = epIndex(ep.address);
    type[i] = ep.type;
    interval[i] = ep.interval;
    iface[i] = ep.interface;
    maxPacket[i] = ep.maxPacket;
  }
  std::vector<uint8_t> eps(type, type + 32);
  eps.insert(eps.end(), interval, interval + 32);
  eps.insert(eps.end(), iface, iface + 32);
  // The 32 max packet sizes go last, 16 bits each, after the three byte tables.
  for (uint16_t m : maxPacket) put16(eps, m);
  send(kEpInfo, 0, eps);

  std::vector<uint8_t> connect{kSpeedFull, id.cls, id.subclass, id.protocol};
  put16(connect, id.vendor);
  put16(connect, id.product);
  // The release number is appended only when both sides announced connect_device_version.
  if (both(kCapConnectDeviceVersion)) put16(connect, id.release);
  send(kDeviceConnect, 0, connect);
  attached_ = true;
}

// Drops queued transfers and error markers without replying, unconfigures, stops interrupt
// delivery and returns line and adapter to power-on; the break and DTR-rise counts keep running.
void UsbSerial::resetLine()
{
  bulkIn_.clear();
  bulkOut_.clear();
  markers_.clear();
  configuration_ = 0;
  interruptOn_ = false;
  port_.line.reset();
  adapter_->reset();
}

// A new peer: its bytes, failure state and hello are forgotten and our hello goes first; attaching
// waits for the peer's hello in dispatch().
void UsbSerial::connected()
{
  in_.clear();
  out_.clear();
  failed_ = false;
  open_ = true;
  peerHello_ = false;
  peerCaps_ = 0;
  attached_ = false;
  resetLine();
  sendHello();
}

void UsbSerial::disconnected()
{
  open_ = peerHello_ = attached_ = false;
  in_.clear();
  out_.clear();
  resetLine();
}

// The disconnect is announced only if the peer saw the device attached; tick() attaches again
// after downMs.
void UsbSerial::unplug(int downMs, Clock::time_point now)
{
  if (open_ && attached_) send(kDeviceDisconnect, 0, {});
  attached_ = false;
  resetLine();
  replugAt_ = now + std::chrono::milliseconds(downMs);
  replugPending_ = true;
}

// Attaches only if the peer's hello is in; otherwise dispatch() attaches when it arrives. Held
// bulk-out data is retried on every tick.
void UsbSerial::tick(Clock::time_point now)
{
  if (replugPending_ && now >= replugAt_) {
    replugPending_ = false;
    if (open_ && peerHello_) sendAttach();
  }
  releaseOut();
}

// At most 50 ms so tick() keeps running; 0 once the re-plug is overdue.
int UsbSerial::msUntilDue(Clock::time_point now) const
{
  if (!replugPending_) return 50;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(replugAt_ - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 50));
}

// Buffers bytes and dispatches each complete message; a partial header or payload waits in in_ for
// the next call.
void UsbSerial::input(const uint8_t *p, size_t n)
{
  if (failed_) return;
  in_.insert(in_.end(), p, p + n);
  size_t at = 0;
  for (;;) {
    // Re-evaluated per message, since a hello in this same batch can switch the header to 16
    // bytes.
    size_t head = both(kCap64BitIds) ? 16 : 12;
    if (in_.size() - at < head) break;
    const uint8_t *h = in_.data() + at;
    uint32_t type = get32(h), length = get32(h + 4);
    uint64_t id = get32(h + 8);
    if (head == 16) id |= static_cast<uint64_t>(get32(h + 12)) << 32;
    if (length > kMaxMessage) {
      std::fprintf(stderr, "uartsim: usb-redir message of %u bytes, dropping the peer\n", length);
      failed_ = true;
      return;
    }
    // Payload incomplete: the header is parsed again next call.
    if (in_.size() - at - head < length) break;
    at += head + length;
    dispatch(type, id, h + head, length);
    if (failed_) return;
  }
  // Consumed messages are erased in one step after the loop; after a failure input() ignores
  // everything that follows.
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
}

void UsbSerial::dispatch(uint32_t type, uint64_t id, const uint8_t *p, size_t n)
{
  // A body under 64 bytes fails the peer; caps are read only from the 68-byte form. Attaching
  // waits if a re-plug is pending, and tick() does it then.
  if (type == kHello) {
    if (n < 64) {
      failed_ = true;
      return;
    }
    peerHello_ = true;
    peerCaps_ = n >= 68 ? get32(p + 64) : 0;
    if (!replugPending_) sendAttach();
    return;
  }
  if (!peerHello_) {
    failed_ = true; // nothing comes before the hello
    return;
  }
  // Messages for an unplugged device are dropped without reply.
  if (!attached_) return; // in flight when the device went away
  switch (type) {
  // Each pending transfer is answered cancelled before resetLine() empties the queues.
  case kReset:
    // A bus reset ends whatever transfers were under way.
    for (auto *q : {&bulkIn_, &bulkOut_})
      for (const Pending &x : *q) replyBulk(x, kCancelled, {});
    resetLine();
    break;
  case kSetConfiguration:
    if (n >= 1) {
      configuration_ = p[0];
      send(kConfigurationStatus, id, {kSuccess, configuration_});
    }
    break;
  case kGetConfiguration:
    send(kConfigurationStatus, id, {kSuccess, configuration_});
    break;
  case kSetAltSetting:
    // p[0] is the interface, p[1] the alt setting; only setting 0 exists.
    if (n >= 2) send(kAltSettingStatus, id, {static_cast<uint8_t>(p[1] ? kInval : kSuccess), p[0], 0});
    break;
  case kGetAltSetting:
    if (n >= 1) send(kAltSettingStatus, id, {kSuccess, p[0], 0});
    break;
  case kStartInterruptReceiving:
  case kStopInterruptReceiving:
    if (n >= 1) {
      bool ok = hasInterruptEndpoint(p[0]);
      send(kInterruptReceivingStatus, id, {static_cast<uint8_t>(ok ? kSuccess : kInval), p[0]});
      // Starting also makes the adapter report the current inputs, so the host learns them without
      // waiting for a change.
      if (ok) interruptOn_ = type == kStartInterruptReceiving;
      if (ok && interruptOn_) adapter_->reportInputs();
    }
    break;
  case kCancelDataPacket:
    // Only the first matching transfer in each queue is cancelled; an unknown id gets no reply.
    for (auto *q : {&bulkIn_, &bulkOut_}) {
      auto it = std::find_if(q->begin(), q->end(), [&](const Pending &x) { return x.id == id; });
      if (it != q->end()) {
        replyBulk(*it, kCancelled, {});
        q->erase(it);
      }
    }
    break;
  case kControlPacket:
    control(id, p, n);
    break;
  case kBulkPacket:
    bulk(id, p, n);
    break;
  default:
    break; // iso, streams, filters: this device has none
  }
}

// The 10-byte header is endpoint, request, request type, status, value, index and length, then OUT
// data; bits 5-6 of the request type pick standard, class or vendor.
void UsbSerial::control(uint64_t id, const uint8_t *p, size_t n)
{
  if (n < 10) {
    failed_ = true;
    return;
  }
  uint8_t ep = p[0], req = p[1], rtype = p[2];
  uint16_t value = get16(p + 4), index = get16(p + 6), length = get16(p + 8);
  const uint8_t *data = p + 10;
  size_t dataLen = n - 10;
  std::vector<uint8_t> reply;
  bool ok = false;
  switch ((rtype >> 5) & 3) {
  case 0:
    ok = standardRequest(req, value, &reply);
    break;
  case 1: // class
  case 2: // vendor
    ok = adapter_->request({rtype, req, value, index, length}, data, dataLen, &reply);
    break;
  default:
    break;
  }
  bool in = rtype & 0x80;
  // An IN reply is cut to the host's length: asked with length 9, a configuration descriptor sends
  // its first 9 bytes, whose total-length field tells the host what to ask for next.
  if (in && reply.size() > length) reply.resize(length);
  std::vector<uint8_t> body{ep, req, rtype, static_cast<uint8_t>(ok ? kSuccess : kStall)};
  put16(body, value);
  put16(body, index);
  // IN reports the reply's size, OUT the data accepted, and a stall 0.
  put16(body, ok ? (in ? reply.size() : dataLen) : 0);
  if (ok && in) body.insert(body.end(), reply.begin(), reply.end());
  send(kControlPacket, id, body);
}

bool UsbSerial::standardRequest(uint8_t req, uint16_t value, std::vector<uint8_t> *reply)
{
  switch (req) {
  case 0: // GET_STATUS
    *reply = {0, 0};
    return true;
  case 1: // CLEAR_FEATURE, e.g. an endpoint halt
  case 3: // SET_FEATURE
    return true;
  case 6: // GET_DESCRIPTOR
    switch (value >> 8) {
    case 1:
      *reply = deviceDescriptor(adapter_->identity());
      return true;
    case 2:
      *reply = adapter_->configDescriptor();
      return true;
    case 3:
      switch (value & 0xFF) {
      case 0:
        *reply = {4, 3, 0x09, 0x04};
        return true;
      case 1:
        *reply = stringDescriptor("uartsim");
        return true;
      case 2:
        *reply = stringDescriptor(adapter_->identity().productName);
        return true;
      case 3:
        *reply = stringDescriptor(adapter_->identity().serial);
        return true;
      }
      return false;
    }
    return false; // no qualifier, no other-speed config: a full-speed device
  case 8: // GET_CONFIGURATION
    *reply = {configuration_};
    return true;
  case 9: // SET_CONFIGURATION
    // Shares the field the redirection set_configuration message writes.
    configuration_ = static_cast<uint8_t>(value);
    return true;
  case 10: // GET_INTERFACE
    *reply = {0};
    return true;
  case 11: // SET_INTERFACE
    return value == 0;
  }
  return false;
}

bool UsbSerial::hasInterruptEndpoint(uint8_t address) const
{
  for (const Endpoint &ep : adapter_->endpoints())
    if (ep.address == address && ep.type == kTypeInterrupt) return true;
  return false;
}

// Interrupt packets carry id 0; while the host is not listening or the device is detached they are
// lost, not queued.
void UsbSerial::interrupt(uint8_t endpoint, const std::vector<uint8_t> &data)
{
  if (!interruptOn_ || !attached_) return;
  std::vector<uint8_t> body{endpoint, kSuccess};
  put16(body, static_cast<unsigned>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  send(kInterruptPacket, 0, body);
}

// The bulk header is endpoint, status, a 16-bit length, a 32-bit stream id, and with 32-bit
// lengths the length's high half; IN requests queue for feed(), OUT ones for releaseOut(), and any
// other endpoint stalls.
void UsbSerial::bulk(uint64_t id, const uint8_t *p, size_t n)
{
  size_t head = both(kCap32BitBulkLength) ? 10 : 8;
  if (n < head) {
    failed_ = true;
    return;
  }
  Pending q{id, p[0], get16(p + 2), {}};
  // Low half 0x0000 and high half 0x0001 give 65536.
  if (head == 10) q.length |= static_cast<uint32_t>(get16(p + 8)) << 16;
  const auto eps = adapter_->endpoints();
  const bool isBulk = std::any_of(eps.begin(), eps.end(), [&](const Endpoint &ep) {
    return ep.address == q.endpoint && ep.type == kTypeBulk;
  });
  if (isBulk && (q.endpoint & 0x80)) {
    bulkIn_.push_back(q);
    answerIn();
  } else if (isBulk) {
    q.data.assign(p + head, p + n);
    bulkOut_.push_back(std::move(q));
    releaseOut();
  } else {
    replyBulk(q, kStall, {});
  }
}

// An IN reply reports the bytes it carries; an OUT one reports the whole request on success and 0
// otherwise.
void UsbSerial::replyBulk(const Pending &q, uint8_t status, const std::vector<uint8_t> &data)
{
  uint32_t len = q.endpoint & 0x80 ? static_cast<uint32_t>(data.size())
                                   : (status == kSuccess ? static_cast<uint32_t>(q.data.size()) : 0);
  std::vector<uint8_t> body{q.endpoint, status};
  put16(body, len & 0xFFFF);
  put32(body, 0);
  if (both(kCap32BitBulkLength)) put16(body, len >> 16);
  body.insert(body.end(), data.begin(), data.end());
  send(kBulkPacket, q.id, body);
}

// Delivers OUT data to the line in order, stopping while the adapter holds it out, e.g. FTDI flow
// control with CTS low; each delivery is acknowledged in full.
void UsbSerial::releaseOut()
{
  while (!bulkOut_.empty() && !adapter_->holdsOut()) {
    Pending q = std::move(bulkOut_.front());
    bulkOut_.pop_front();
    if (!q.data.empty()) toLine_(q.data.data(), q.data.size());
    replyBulk(q, kSuccess, {});
  }
}

// New inputs can give waiting IN requests status to carry, and a raised CTS or DSR can release
// held OUT data.
void UsbSerial::setInputs(const Inputs &in)
{
  port_.inputs = in;
  adapter_->reportInputs();
  answerIn();
  releaseOut();
}

// The error is placed in the delivered byte stream after the bytes still ahead of it: with fed_ at
// 100 and 5 queued, it comes after byte 105.
void UsbSerial::lineError(LineError e, size_t queued)
{
  markers_.push_back({fed_ + queued, e});
  answerIn();
}

// Answers waiting bulk-in requests with the line's data and its errors, as
// the adapter packs them; a request with nothing to carry waits.
size_t UsbSerial::feed(const char *p, size_t n)
{
  size_t took = 0;
  while (!bulkIn_.empty() && attached_) {
    size_t before = n - took; // bytes before the next error
    // With fed_ at 100, a marker at 103 and 10 bytes offered, before is 3: this request carries
    // three bytes and the error waits for the next.
    if (!markers_.empty()) before = std::min<size_t>(before, markers_.front().at - fed_);
    bool errorNow = !markers_.empty() && markers_.front().at == fed_;
    // No data, no error due and no status from the adapter: the requests keep waiting.
    if (before == 0 && !errorNow && !adapter_->statusDue()) break;
    const Pending q = bulkIn_.front();
    bulkIn_.pop_front();
    BulkInAnswer a = adapter_->bulkIn(q.length, p ? p + took : nullptr, before,
                                      errorNow ? &markers_.front().error : nullptr);
    if (a.tookError) markers_.pop_front();
    took += a.took;
    fed_ += a.took;
    // The ACM model sends the error as a notification and keeps the request, which goes back to
    // the front and loops on to carry the data after the error.
    if (a.keep) {
      bulkIn_.push_front(q);
      continue;
    }
    replyBulk(q, kSuccess, a.data);
  }
  // Bytes not counted here were not taken.
  return took;
}

void UsbSerial::answerIn()
{
  // Status and errors need no line data; feed() with none sends them.
  feed(nullptr, 0);
}

// For example "MODEM dtr=1 rts=0 baud=9600 bits=8 parity=0 stop=1 flow=none breaks=0 dtrup=1" with
// the FTDI model.
std::string UsbSerial::modemReport() const
{
  static const char *const stops[3] = {"1", "1.5", "2"};
  const LineSettings &l = port_.line;
  char line[160];
  int n = std::snprintf(line, sizeof line, "MODEM dtr=%d rts=%d baud=%ld bits=%d parity=%d stop=%s",
                        l.dtr ? 1 : 0, l.rts ? 1 : 0, l.baud, l.bits, l.parity,
                        l.stop >= 0 && l.stop < 3 ? stops[l.stop] : "?");
  std::string s(line, static_cast<size_t>(std::max(0, n)));
  return s + adapter_->report() + " breaks=" + std::to_string(l.breaks) +
         " dtrup=" + std::to_string(l.dtrRises);
}

} // namespace usbsim
