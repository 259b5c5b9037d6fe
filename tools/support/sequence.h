/*
** The seeded byte sequence the simulated device sends (BURST) and expects
** (RECV), and that the tests regenerate to check what arrived:
** x <- (75x + 74) mod 65537, byte = x mod 256; scripts get it from
** `uartsim --sequence`. Seeds are taken mod 65536 to stay off the fixed
** point 65536. Every seed runs through the same cycle of 65536 bytes, in
** which any three bytes in a row occur once: a piece reordered, repeated
** or dropped shows. A test that sends several runs draws them from one
** Sequence, so that no run repeats part of an earlier one.
*/
#ifndef UARTBOX_TEST_SEQUENCE_H
#define UARTBOX_TEST_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uartbox_test {

class Sequence {
public:
  explicit Sequence(uint32_t seed) : x_(seed % 65536u) {}
  uint8_t next()
  {
    x_ = (75u * x_ + 74u) % 65537u;
    return static_cast<uint8_t>(x_ & 0xFFu);
  }
  /* The next n bytes, as bytes or as text. */
  std::vector<uint8_t> bytes(size_t n)
  {
    std::vector<uint8_t> out(n);
    for (uint8_t &b : out) b = next();
    return out;
  }
  std::string text(size_t n)
  {
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>(next());
    return out;
  }
  /* Where the sequence stands: back at the seed after one whole period. */
  uint32_t state() const { return x_; }

private:
  uint32_t x_;
};

/* The first n bytes of the sequence of seed. */
inline std::vector<uint8_t> sequenceBytes(size_t n, uint32_t seed)
{
  return Sequence(seed).bytes(n);
}

inline std::string sequenceText(size_t n, uint32_t seed) { return Sequence(seed).text(n); }

} // namespace uartbox_test

#endif
