// Little-endian fields and the descriptor pieces that the redirection
// protocol and the adapter models both write.

#ifndef UARTBOX_TOOLS_USB_WIRE_H
#define UARTBOX_TOOLS_USB_WIRE_H

#include <cstdint>
#include <vector>

namespace usbsim {

// Transfer types, as endpoint descriptors and ep_info give them.
enum : uint8_t { kTypeControl = 0, kTypeBulk = 2, kTypeInterrupt = 3, kTypeInvalid = 255 };

inline void put16(std::vector<uint8_t> &v, unsigned x)
{
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void put32(std::vector<uint8_t> &v, uint32_t x)
{
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t *p)
{
  return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

// An endpoint descriptor appended to a configuration descriptor.
inline void endpointDescriptor(std::vector<uint8_t> &d, uint8_t address, uint8_t type,
                               uint16_t maxPacket, uint8_t interval)
{
  d.insert(d.end(), {7, 5, address, type});
  put16(d, maxPacket);
  d.push_back(interval);
}

} // namespace usbsim

#endif
