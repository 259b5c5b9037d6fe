// The USB-redirection protocol, device side, and the two adapter models.
//
// Every message is a header (type, length of what follows, id: 32 bits
// until both sides announced 64-bit ids in their hellos), then a
// type-specific header, then data; integers are little-endian, structures
// packed. The far end needs interface_info and ep_info before
// device_connect, and attaches to an xHCI port only when this side
// announces 64-bit ids, 32-bit bulk lengths and ep_info's max packet size.

#include "usbredir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {
namespace {

// Message types this side handles or sends. Once attached, dispatch() ignores any other type.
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

// Capability numbers, used as bit positions in the 32-bit word that follows the 64-byte version
// field of a hello.
enum : unsigned {
  kCapConnectDeviceVersion = 1,
  kCapEpInfoMaxPacketSize = 4,
  kCap64BitIds = 5,
  kCap32BitBulkLength = 6,
};
// Capabilities announced in sendHello(). both() needs a bit here and in the peer's word; for
// example, a peer hello with bit 5 set switches headers in both directions to 16 bytes.
constexpr uint32_t kOurCaps = (1u << kCapConnectDeviceVersion) | (1u << kCapEpInfoMaxPacketSize) |
                              (1u << kCap64BitIds) | (1u << kCap32BitBulkLength);

// Status byte of replies. feed() and control() use only success and stall, cancellations use
// kCancelled, and alt-setting and interrupt replies use kInval for refusals.
enum : uint8_t { kSuccess = 0, kCancelled = 1, kInval = 2, kStall = 4 };
enum : uint8_t { kTypeControl = 0, kTypeBulk = 2, kTypeInterrupt = 3, kTypeInvalid = 255 };
constexpr uint8_t kSpeedFull = 1;
// input() drops the peer for any message body over 1048576 bytes instead of buffering it.
constexpr size_t kMaxMessage = 1u << 20;

// Endpoints: bulk in 0x81 and out 0x02 on both models, CDC-ACM's
// notifications on interrupt in 0x83.
constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kNotify = 0x83;
// kBulkMax also sizes each FTDI bulk-in slice: 2 status bytes plus at most 62 data bytes.
constexpr uint16_t kBulkMax = 64, kNotifyMax = 16;

// FTDI status bytes at the head of every 64-byte bulk-in packet.
constexpr uint8_t kFtdiCts = 0x10, kFtdiDsr = 0x20, kFtdiRi = 0x40, kFtdiCd = 0x80;
// These bits go in the second status byte, so kFtdiBreak sharing 0x10 with kFtdiCts, which sits in
// the first byte, does not clash.
constexpr uint8_t kFtdiOverrun = 0x02, kFtdiParity = 0x04, kFtdiFrame = 0x08, kFtdiBreak = 0x10;
constexpr uint8_t kFtdiTxEmpty = 0x60; // holding register and transmitter empty

// CDC SERIAL_STATE bits.
constexpr uint16_t kAcmCd = 0x01, kAcmDsr = 0x02, kAcmBreak = 0x04, kAcmRi = 0x08,
                   kAcmFrame = 0x10, kAcmParity = 0x20, kAcmOverrun = 0x40;

// Low byte first. Bits above 16 are dropped, so 0x12345 appends 0x45, 0x23.
void put16(std::vector<uint8_t> &v, unsigned x)
{
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
// Written as two put16 halves, low half first.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
// No bounds checks here: each caller checks the length before reading.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }

// Each char is widened to a 16-bit code unit with a zero high byte. The length byte is patched
// last, so "uartsim" gives 2 + 7 * 2 = 16.
std::vector<uint8_t> stringDescriptor(const char *s)
{
  std::vector<uint8_t> d{0, 3};
  for (; *s; ++s) put16(d, static_cast<uint8_t>(*s));
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// A 7-byte endpoint descriptor appended to a configuration being built.
void endpoint(std::vector<uint8_t> &d, uint8_t address, uint8_t type, uint16_t maxPacket,
              uint8_t interval)
{
  d.insert(d.end(), {7, 5, address, type});
  put16(d, maxPacket);
  d.push_back(interval);
}

// Values shared by the device descriptor, the configuration descriptor, ep_info and
// device_connect. maxPacket0 is the control endpoint's packet size.
struct Identity {
  uint8_t cls, subclass, protocol, maxPacket0;
  uint16_t vendor, product, release;
  const char *productName;
};
const Identity kFtdi{0, 0, 0, 8, 0x0403, 0x6001, 0x0600, "uartsim USB serial (ftdi)"};
const Identity kAcm{2, 0, 0, 64, 0x1209, 0x0001, 0x0100, "uartsim USB serial (acm)"};
// Any model other than Ftdi gets the ACM identity.
const Identity &identity(Model m) { return m == Model::Ftdi ? kFtdi : kAcm; }

// String indices 1, 2 and 3 here must match the string cases in standardRequest(). The last byte
// gives one configuration.
std::vector<uint8_t> deviceDescriptor(Model m)
{
  const Identity &id = identity(m);
  std::vector<uint8_t> d{18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {id.cls, id.subclass, id.protocol, id.maxPacket0});
  put16(d, id.vendor);
  put16(d, id.product);
  put16(d, id.release);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// The total-length field at bytes 2 and 3 is patched at the end.
std::vector<uint8_t> configDescriptor(Model m)
{
  std::vector<uint8_t> d{9, 2, 0, 0, static_cast<uint8_t>(m == Model::Ftdi ? 1 : 2), 1, 0, 0x80,
                         50};
  if (m == Model::Ftdi) {
    // Last byte 2 points the interface string at the product name.
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    endpoint(d, kBulkIn, kTypeBulk, kBulkMax, 0);
    endpoint(d, kBulkOut, kTypeBulk, kBulkMax, 0);
  } else {
    d.insert(d.end(), {9, 4, 0, 0, 1, 2, 2, 1, 0}); // communication, ACM, AT commands
    d.insert(d.end(), {5, 0x24, 0x00, 0x10, 0x01}); // header, CDC 1.10
    d.insert(d.end(), {5, 0x24, 0x01, 0x00, 1});    // call management: data on interface 1
    d.insert(d.end(), {4, 0x24, 0x02, 0x06});       // ACM: line coding, serial state, break
    d.insert(d.end(), {5, 0x24, 0x06, 0, 1});       // union: 0 controls 1
    // The interval 16 here is repeated in sendAttach()'s ep_info, so the two must change together.
    endpoint(d, kNotify, kTypeInterrupt, kNotifyMax, 16);
    d.insert(d.end(), {9, 4, 1, 0, 2, 0x0A, 0, 0, 0}); // data
    endpoint(d, kBulkIn, kTypeBulk, kBulkMax, 0);
    endpoint(d, kBulkOut, kTypeBulk, kBulkMax, 0);
  }
  // Only the low byte of the total length is written. That holds while descriptors stay under 256
  // bytes: FTDI's is 32 bytes and ACM's is 67.
  d[2] = static_cast<uint8_t>(d.size());
  return d;
}

// ep_info slot order: OUT endpoints in 0 to 15, IN endpoints in 16 to 31. So 0x81 gives 17, 0x02
// gives 2 and 0x83 gives 19.
int epIndex(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0F); }

// The baud rate an FT232R makes from a divisor: 14 bits of 3 MHz periods
// and three bits that code eighths, 0 and 1 standing for 3 and 2 Mbaud.
long ftdiBaud(uint32_t divisor)
{
  // Maps the three coded bits to eighths of a period; the order is not monotonic.
  static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  if (divisor == 0) return 3000000;
  if (divisor == 1) return 2000000;
  // Counts in eighths, so 24 MHz is 3 MHz times 8. A divisor of 312 with code bits 0 gives units
  // 2496 and (24000000 + 1248) / 2496 = 9615 baud.
  uint32_t units = (divisor & 0x3FFF) * 8 + static_cast<uint32_t>(eighths[(divisor >> 14) & 7]);
  if (units == 0) return 0;
  return static_cast<long>((24000000ull + units / 2) / units);
}

} // namespace

// On an unknown name *model is left untouched and false returned.
bool parseModel(const std::string &name, Model *model)
{
  if (name == "ftdi") *model = Model::Ftdi;
  else if (name == "acm") *model = Model::Acm;
  else return false;
  return true;
}

// As parseModel(): unknown names leave *error untouched.
bool parseLineError(const std::string &name, LineError *error)
{
  if (name == "parity") *error = LineError::Parity;
  else if (name == "frame") *error = LineError::Frame;
  else if (name == "break") *error = LineError::Break;
  else if (name == "overrun") *error = LineError::Overrun;
  else return false;
  return true;
}

// Other state comes from member initializers until connected() runs resetLine().
UsbSerial::UsbSerial(Model model, Sink toLine) : model_(model), toLine_(std::move(toLine)) {}

// Before the peer's hello no capability counts, so headers have the 32-bit id form and bulk
// headers are 8 bytes.
bool UsbSerial::both(unsigned cap) const
{
  return peerHello_ && (peerCaps_ & (1u << cap)) && (kOurCaps & (1u << cap));
}

// Appends a whole message to out_. The hello that connected() sends always gets a 12-byte header,
// because peerHello_ is still false then.
void UsbSerial::send(uint32_t type, uint64_t id, const std::vector<uint8_t> &body)
{
  put32(out_, type);
  put32(out_, static_cast<uint32_t>(body.size()));
  put32(out_, static_cast<uint32_t>(id));
  if (both(kCap64BitIds)) put32(out_, static_cast<uint32_t>(id >> 32));
  out_.insert(out_.end(), body.begin(), body.end());
}

void UsbSerial::sendHello()
{
  // The version string is zero-padded to 64 bytes. The caps word follows at offset 64, where
  // dispatch() reads the peer's.
  std::vector<uint8_t> body(64, 0);
  const char version[] = "uartsim usb-serial";
  std::memcpy(body.data(), version, sizeof version);
  put32(body, kOurCaps);
  send(kHello, 0, body);
}

// Sets attached_, which gates dispatch() past the hello, feed() and notifyState().
void UsbSerial::sendAttach()
{
  const Identity &id = identity(model_);
  int interfaces = model_ == Model::Ftdi ? 1 : 2;
  std::vector<uint8_t> info;
  // interface_info holds a count, then four 32-byte arrays: number, class, subclass and protocol,
  // with unused slots zero.
  put32(info, static_cast<uint32_t>(interfaces));
  // Number, class, subclass and protocol of each interface, as in configDescriptor().
  const uint8_t fields[4][2] = {{0, 1}, {0x02, 0x0A}, {0x02, 0}, {0x01, 0}};
  const uint8_t vendorFields[4][2] = {{0, 0}, {0xFF, 0}, {0xFF, 0}, {0xFF, 0}};
  // Each row gives one field for interfaces 0 and 1. For FTDI only column 0 is used: number 0,
  // with class, subclass and protocol 0xFF.
  for (const auto &f : model_ == Model::Ftdi ? vendorFields : fields)
    for (int i = 0; i < 32; ++i) info.push_back(i < interfaces ? f[i] : 0);
  send(kInterfaceInfo, 0, info);

  // ep_info holds four 32-slot arrays indexed by epIndex(): type, interval, interface, then 16-bit
  // max packet. Slots 0 and 16 are the control endpoint's two directions; every other unused slot
  // is kTypeInvalid.
  uint8_t type[32], interval[32] = {0}, iface[32] = {0};
  uint16_t maxPacket[32] = {0};
  std::fill(type, type + 32, kTypeInvalid);
  type[0] = type[16] = kTypeControl;
  maxPacket[0] = maxPacket[16] = id.maxPacket0;
  uint8_t dataIface = model_ == Model::Ftdi ? 0 : 1;
  for (uint8_t ep : {kBulkIn, kBulkOut}) {
    type[epIndex(ep)] = kTypeBulk;
    iface[epIndex(ep)] = dataIface;
    maxPacket[epIndex(ep)] = kBulkMax;
  }
  if (model_ == Model::Acm) {
    type[epIndex(kNotify)] = kTypeInterrupt;
    interval[epIndex(kNotify)] = 16;
    maxPacket[epIndex(kNotify)] = kNotifyMax;
  }
  std::vector<uint8_t> eps(type, type + 32);
  eps.insert(eps.end(), interval, interval + 32);
  eps.insert(eps.end(), iface, iface + 32);
  for (uint16_t m : maxPacket) put16(eps, m);
  send(kEpInfo, 0, eps);

  // The body is 8 bytes, or 10 with the release when both sides have the connect-device-version
  // capability.
  std::vector<uint8_t> connect{kSpeedFull, id.cls, id.subclass, id.protocol};
  put16(connect, id.vendor);
  put16(connect, id.product);
  if (both(kCapConnectDeviceVersion)) put16(connect, id.release);
  send(kDeviceConnect, 0, connect);
  attached_ = true;
}

// Pending bulk requests are dropped without replies, which is why the kReset case replies before
// calling this. statusDirty_ makes the next FTDI bulk-in carry status. Inputs, breaks_ and
// dtrRises_ are kept, so modemReport() counts across resets.
void UsbSerial::resetLine()
{
  bulkIn_.clear();
  bulkOut_.clear();
  markers_.clear();
  configuration_ = 0;
  interruptOn_ = false;
  statusDirty_ = true;
  dtr_ = rts_ = false;
  baud_ = 9600;
  bits_ = 8;
  parity_ = stop_ = flow_ = 0;
  breakOn_ = false;
  latency_ = 16;
}

// Drops anything left from an earlier connection and sends the hello at once. Attaching waits for
// the peer's hello in dispatch().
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

// replugPending_ is left as is. If the re-plug time passes while nothing is connected, tick()
// clears it without attaching.
void UsbSerial::disconnected()
{
  open_ = peerHello_ = attached_ = false;
  in_.clear();
  out_.clear();
  resetLine();
}

// device_disconnect goes out only if a session is attached; the line state resets either way.
// While replugPending_ is set, even a new peer hello does not attach; tick() does it.
void UsbSerial::unplug(int downMs, Clock::time_point now)
{
  if (open_ && attached_) send(kDeviceDisconnect, 0, {});
  attached_ = false;
  resetLine();
  replugAt_ = now + std::chrono::milliseconds(downMs);
  replugPending_ = true;
}

// Attaches only over a connection whose hello has arrived. releaseOut() on every round also
// retries bulk-out held by flow control.
void UsbSerial::tick(Clock::time_point now)
{
  if (replugPending_ && now >= replugAt_) {
    replugPending_ = false;
    if (open_ && peerHello_) sendAttach();
  }
  releaseOut();
}

// Caps the poll wait at 50 ms. With a re-plug due the time left is clamped: 120 ms left gives 50,
// a time already passed gives 0.
int UsbSerial::msUntilDue(Clock::time_point now) const
{
  if (!replugPending_) return 50;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(replugAt_ - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 50));
}

// Parses every complete message buffered and keeps a partial one for the next call. h points into
// in_, which dispatch() never changes; consumed bytes are erased once after the loop.
void UsbSerial::input(const uint8_t *p, size_t n)
{
  if (failed_) return;
  in_.insert(in_.end(), p, p + n);
  size_t at = 0;
  for (;;) {
    // Re-evaluated per message, because a hello in the same chunk switches what follows to 16-byte
    // headers.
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
    // Body incomplete: `at` stays at this header until more bytes come.
    if (in_.size() - at - head < length) break;
    at += head + length;
    dispatch(type, id, h + head, length);
    if (failed_) return;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
}

void UsbSerial::dispatch(uint32_t type, uint64_t id, const uint8_t *p, size_t n)
{
  if (type == kHello) {
    // A hello shorter than the 64-byte version field is fatal. One of 64 to 67 bytes means no
    // capabilities.
    if (n < 64) {
      failed_ = true;
      return;
    }
    peerHello_ = true;
    peerCaps_ = n >= 68 ? get32(p + 64) : 0;
    // During an unplug's down time, tick() attaches later instead.
    if (!replugPending_) sendAttach();
    return;
  }
  if (!peerHello_) {
    failed_ = true; // nothing comes before the hello
    return;
  }
  if (!attached_) return; // in flight when the device went away
  switch (type) {
  case kReset:
    // A bus reset ends whatever transfers were under way.
    for (auto *q : {&bulkIn_, &bulkOut_})
      for (const Pending &x : *q) replyBulk(x, kCancelled, {});
    // Runs after the cancellations, since it empties the queues whose ids the replies need.
    resetLine();
    break;
  case kSetConfiguration:
    if (n >= 1) {
      configuration_ = p[0];
      // The reply echoes the stored value; any configuration number is accepted.
      send(kConfigurationStatus, id, {kSuccess, configuration_});
    }
    break;
  case kGetConfiguration:
    send(kConfigurationStatus, id, {kSuccess, configuration_});
    break;
  case kSetAltSetting:
    // Only alternate setting 0 exists. The reply is status, interface, alt.
    if (n >= 2) send(kAltSettingStatus, id, {static_cast<uint8_t>(p[1] ? kInval : kSuccess), p[0], 0});
    break;
  case kGetAltSetting:
    if (n >= 1) send(kAltSettingStatus, id, {kSuccess, p[0], 0});
    break;
  case kStartInterruptReceiving:
  case kStopInterruptReceiving:
    if (n >= 1) {
      // Only ACM's 0x83 is accepted. Starting sends the current SERIAL_STATE at once.
      bool ok = model_ == Model::Acm && p[0] == kNotify;
      send(kInterruptReceivingStatus, id, {static_cast<uint8_t>(ok ? kSuccess : kInval), p[0]});
      if (ok) interruptOn_ = type == kStartInterruptReceiving;
      if (ok && interruptOn_) notifyState(0);
    }
    break;
  case kCancelDataPacket:
    // Only requests still queued can be cancelled; an unknown id gets no reply.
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

void UsbSerial::control(uint64_t id, const uint8_t *p, size_t n)
{
  // The 10-byte header is endpoint, request, request type, a status byte, value, index and length.
  // OUT data follows it.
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
  // Bits 5 and 6 pick standard, class or vendor. Class requests exist only on ACM and vendor ones
  // only on FTDI; any other gets a stall.
  switch ((rtype >> 5) & 3) {
  case 0:
    ok = standardRequest(req, value, &reply);
    break;
  case 1:
    ok = model_ == Model::Acm && acmRequest(req, value, data, dataLen, length, &reply);
    break;
  case 2:
    ok = model_ == Model::Ftdi && ftdiRequest(req, value, index, length, &reply);
    break;
  default:
    break;
  }
  bool in = rtype & 0x80;
  // IN replies are cut to the host's wLength. OUT replies report the data length received; a stall
  // reports 0.
  if (in && reply.size() > length) reply.resize(length);
  std::vector<uint8_t> body{ep, req, rtype, static_cast<uint8_t>(ok ? kSuccess : kStall)};
  put16(body, value);
  put16(body, index);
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
      *reply = deviceDescriptor(model_);
      return true;
    case 2:
      *reply = configDescriptor(model_);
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
        *reply = stringDescriptor(identity(model_).productName);
        return true;
      case 3:
        *reply = stringDescriptor(model_ == Model::Ftdi ? "UARTSIM1" : "UARTSIM2");
        return true;
      }
      return false;
    }
    return false; // no qualifier, no other-speed config: a full-speed device
  case 8: // GET_CONFIGURATION
    *reply = {configuration_};
    return true;
  case 9: // SET_CONFIGURATION
    // Stores any value, as the redirection-level kSetConfiguration does.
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

bool UsbSerial::ftdiRequest(uint8_t req, uint16_t value, uint16_t index, uint16_t,
                            std::vector<uint8_t> *reply)
{
  switch (req) {
  case 0x00: // reset, purge rx or tx: nothing is buffered on this side
    return true;
  case 0x01: // modem control: bits 8 and 9 say which of DTR and RTS to set
    // DTR goes through setDtr() so rises are counted; RTS is stored directly.
    if (value & 0x0100) setDtr(value & 0x01);
    if (value & 0x0200) rts_ = value & 0x02;
    return true;
  case 0x02: // flow control, in the high byte of the index
    // outHeld() treats 1 as RTS/CTS and 2 as DTR/DSR; modemReport() names these values.
    flow_ = index >> 8;
    return true;
  case 0x03: // baud rate: a divisor of 17 bits, the 17th in the index
    baud_ = ftdiBaud(value | static_cast<uint32_t>(index & 1) << 16);
    return true;
  case 0x04: { // data bits, parity, stop bits, break
    // Data bits in the low byte, parity in bits 8 to 10, stop in bits 11 and 12, break in bit 14.
    // breaks_ counts only off-to-on changes.
    bits_ = value & 0xFF;
    parity_ = (value >> 8) & 7;
    stop_ = (value >> 11) & 3;
    bool on = value & 0x4000;
    if (on && !breakOn_) ++breaks_;
    breakOn_ = on;
    return true;
  }
  case 0x05: // modem status: the two status bytes
    *reply = {ftdiModemByte(), kFtdiTxEmpty};
    return true;
  case 0x06: // event character
  case 0x07: // error character
  case 0x0B: // bit mode
    return true;
  case 0x09:
    // Stored only for reading back through 0x0A; nothing else here reads it.
    latency_ = static_cast<uint8_t>(value);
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

bool UsbSerial::acmRequest(uint8_t req, uint16_t value, const uint8_t *data, size_t n,
                           uint16_t, std::vector<uint8_t> *reply)
{
  switch (req) {
  case 0x20: // SET_LINE_CODING
    // Line coding is a 32-bit baud, then stop, parity and bits. Shorter data stalls.
    if (n < 7) return false;
    baud_ = static_cast<long>(get32(data));
    stop_ = data[4];
    parity_ = data[5];
    bits_ = data[6];
    return true;
  case 0x21: // GET_LINE_CODING
    reply->clear();
    // Same 7-byte layout from current state, so the 9600 8-bit default reads back 80 25 00 00 00
    // 00 08.
    put32(*reply, static_cast<uint32_t>(baud_));
    reply->insert(reply->end(), {static_cast<uint8_t>(stop_), static_cast<uint8_t>(parity_),
                                 static_cast<uint8_t>(bits_)});
    return true;
  case 0x22: // SET_CONTROL_LINE_STATE
    // Bit 0 is DTR and bit 1 is RTS.
    setDtr(value & 1);
    rts_ = value & 2;
    return true;
  case 0x23: // SEND_BREAK, value in ms, 0 ends it
    // Any nonzero duration turns break on; the duration itself is not timed.
    if (value && !breakOn_) ++breaks_;
    breakOn_ = value != 0;
    return true;
  }
  return false;
}

bool UsbSerial::outHeld() const
{
  // The chip's own handshake: no data leaves while the far side says stop.
  return model_ == Model::Ftdi &&
         ((flow_ == 1 && !inputs_.cts) || (flow_ == 2 && !inputs_.dsr));
}

void UsbSerial::bulk(uint64_t id, const uint8_t *p, size_t n)
{
  // Bulk header: endpoint, status, 16-bit length, 32-bit stream id, then the length's high 16 bits
  // with the capability.
  size_t head = both(kCap32BitBulkLength) ? 10 : 8;
  if (n < head) {
    failed_ = true;
    return;
  }
  Pending q{id, p[0], get16(p + 2), {}};
  // For example, low half 0 and high half 1 give 65536.
  if (head == 10) q.length |= static_cast<uint32_t>(get16(p + 8)) << 16;
  // On 0x81 the length is how much the host asks for; on 0x02 the payload follows the header.
  // Other endpoints stall at once.
  if (q.endpoint == kBulkIn) {
    bulkIn_.push_back(q);
    answerIn();
  } else if (q.endpoint == kBulkOut) {
    // The payload is whatever follows the header, and the success reply reports that count.
    q.data.assign(p + head, p + n);
    bulkOut_.push_back(std::move(q));
    releaseOut();
  } else {
    replyBulk(q, kStall, {});
  }
}

void UsbSerial::replyBulk(const Pending &q, uint8_t status, const std::vector<uint8_t> &data)
{
  // IN replies report their data size. OUT replies report the payload only on success, otherwise
  // 0.
  uint32_t len = q.endpoint & 0x80 ? static_cast<uint32_t>(data.size())
                                   : (status == kSuccess ? static_cast<uint32_t>(q.data.size()) : 0);
  std::vector<uint8_t> body{q.endpoint, status};
  put16(body, len & 0xFFFF);
  put32(body, 0);
  if (both(kCap32BitBulkLength)) put16(body, len >> 16);
  body.insert(body.end(), data.begin(), data.end());
  send(kBulkPacket, q.id, body);
}

void UsbSerial::releaseOut()
{
  // Stops at the first hold, keeping order. The success reply goes only once the bytes reach the
  // line, so a held request holds back its reply.
  while (!bulkOut_.empty() && !outHeld()) {
    Pending q = std::move(bulkOut_.front());
    bulkOut_.pop_front();
    if (!q.data.empty()) toLine_(q.data.data(), q.data.size());
    replyBulk(q, kSuccess, {});
  }
}

uint8_t UsbSerial::ftdiModemByte() const
{
  // Bit 0 is always set; the upper four bits follow inputs_.
  return static_cast<uint8_t>(0x01 | (inputs_.cts ? kFtdiCts : 0) | (inputs_.dsr ? kFtdiDsr : 0) |
                              (inputs_.ri ? kFtdiRi : 0) | (inputs_.cd ? kFtdiCd : 0));
}

void UsbSerial::notifyState(uint16_t extra)
{
  // Sent only on ACM, while interrupt receiving is on and the device is attached.
  if (model_ != Model::Acm || !interruptOn_ || !attached_) return;
  // CD, DSR and RI always follow inputs_; extra adds one-shot error bits.
  uint16_t state = static_cast<uint16_t>((inputs_.cd ? kAcmCd : 0) | (inputs_.dsr ? kAcmDsr : 0) |
                                         (inputs_.ri ? kAcmRi : 0) | extra);
  std::vector<uint8_t> body{kNotify, kSuccess};
  put16(body, 10);
  // An 8-byte setup-like header before the 2-byte state. The interrupt packet's id is 0 because it
  // answers no request.
  body.insert(body.end(), {0xA1, 0x20}); // class, interface, to host; SERIAL_STATE
  put16(body, 0);
  put16(body, 0); // interface 0
  put16(body, 2);
  put16(body, state);
  send(kInterruptPacket, 0, body);
}

void UsbSerial::setInputs(const Inputs &in)
{
  // statusDirty_ lets a waiting FTDI bulk-in carry a status-only packet. releaseOut() runs because
  // CTS or DSR may end a hold.
  inputs_ = in;
  statusDirty_ = true;
  notifyState(0);
  answerIn();
  releaseOut();
}

void UsbSerial::lineError(LineError e, size_t queued)
{
  // An absolute fed-byte count. With fed_ 100 and 5 bytes queued, the error comes after the 105th
  // byte fed.
  markers_.push_back({fed_ + queued, e});
  answerIn();
}

// Answers waiting bulk-in requests with the line's data. FTDI puts the two
// status bytes at the head of each 64-byte packet and answers with status
// alone when it changed; a request with nothing to carry waits.
size_t UsbSerial::feed(const char *p, size_t n)
{
  size_t took = 0;
  while (!bulkIn_.empty() && attached_) {
    // With n 10 and a marker 4 bytes ahead, before is 4. Once they go, fed_ reaches the marker and
    // the next pass finds errorNow.
    size_t before = n - took; // bytes before the next error
    if (!markers_.empty()) before = std::min<size_t>(before, markers_.front().at - fed_);
    bool errorNow = !markers_.empty() && markers_.front().at == fed_;
    // Nothing to send: the request stays queued for a later feed().
    if (before == 0 && !errorNow && !(model_ == Model::Ftdi && statusDirty_)) break;
    const Pending q = bulkIn_.front();
    bulkIn_.pop_front();
    std::vector<uint8_t> data;
    if (model_ == Model::Ftdi && q.length < 3) {
      replyBulk(q, kSuccess, {}); // too short for the status bytes and one more
      continue;
    }
    if (errorNow) {
      LineError e = markers_.front().error;
      markers_.pop_front();
      if (model_ == Model::Ftdi) {
        uint8_t bits = e == LineError::Parity ? kFtdiParity
                       : e == LineError::Frame ? kFtdiFrame
                       : e == LineError::Break ? kFtdiBreak
                                               : kFtdiOverrun;
        // The status bytes with the error bit, plus one NUL that stands for the errored byte. The
        // NUL counts in neither fed_ nor took.
        data = {ftdiModemByte(), static_cast<uint8_t>(kFtdiTxEmpty | bits), 0};
      } else {
        // The request goes back to the front for later data. The marker is consumed even when
        // notifyState() sends nothing.
        bulkIn_.push_front(q); // the error goes on the notification endpoint
        notifyState(e == LineError::Parity ? kAcmParity
                    : e == LineError::Frame ? kAcmFrame
                    : e == LineError::Break ? kAcmBreak
                                            : kAcmOverrun);
        continue;
      }
    } else if (model_ == Model::Ftdi) {
      // Each slice gets 2 status bytes and up to 62 data bytes. A 128-byte request with 100 bytes
      // takes 62 then 38 and replies with 104 bytes; with no data it is 2 status bytes.
      size_t room = q.length;
      do {
        size_t chunk = std::min<size_t>({before, kBulkMax - 2u, room - 2});
        data.push_back(ftdiModemByte());
        data.push_back(kFtdiTxEmpty);
        data.insert(data.end(), p + took, p + took + chunk);
        took += chunk;
        fed_ += chunk;
        before -= chunk;
        room -= chunk + 2;
      } while (before > 0 && room > 2);
    } else {
      // Raw bytes up to the request length, with no status bytes.
      size_t chunk = std::min<size_t>(before, q.length);
      data.assign(p + took, p + took + chunk);
      took += chunk;
      fed_ += chunk;
    }
    // Also cleared for ACM, where only FTDI replies use it.
    statusDirty_ = false;
    replyBulk(q, kSuccess, data);
  }
  return took;
}

void UsbSerial::answerIn()
{
  // Status and errors need no line data; feed() with none sends them.
  feed(nullptr, 0);
}

void UsbSerial::setDtr(bool on)
{
  // Counts off-to-on changes for the report's dtrup.
  if (on && !dtr_) ++dtrRises_;
  dtr_ = on;
}

std::string UsbSerial::modemReport() const
{
  static const char *const stops[3] = {"1", "1.5", "2"};
  // Index 3 has no name.
  static const char *const flows[5] = {"none", "rtscts", "dtrdsr", "?", "xonxoff"};
  char line[160];
  int n = std::snprintf(line, sizeof line, "MODEM dtr=%d rts=%d baud=%ld bits=%d parity=%d stop=%s",
                        dtr_ ? 1 : 0, rts_ ? 1 : 0, baud_, bits_, parity_,
                        stop_ >= 0 && stop_ < 3 ? stops[stop_] : "?");
  // A negative snprintf result gives an empty string.
  std::string s(line, static_cast<size_t>(std::max(0, n)));
  // Flow is reported only for FTDI, the one model whose requests set it.
  if (model_ == Model::Ftdi) s += std::string(" flow=") + (flow_ >= 0 && flow_ < 5 ? flows[flow_] : "?");
  return s + " breaks=" + std::to_string(breaks_) + " dtrup=" + std::to_string(dtrRises_);
}

} // namespace usbsim
