/*
** The seeded byte sequence the simulated device sends (BURST) and expects
** (RECV), and that the tests regenerate to check what arrived:
** x <- (75x + 74) mod 65537, byte = x mod 256; scripts get it from
** `uartsim --sequence`. Seeds are taken mod 65536 to stay off the fixed
** point 65536.
*/
#ifndef UARTBOX_TEST_SEQUENCE_H
#define UARTBOX_TEST_SEQUENCE_H

#include <cstddef>
#include <cstdint>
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
  /* Where the sequence stands: back at the seed after one whole period. */
  uint32_t state() const { return x_; }

private:
  uint32_t x_;
};

/* The first n bytes of the sequence of seed. */
inline std::vector<uint8_t> sequenceBytes(size_t n, uint32_t seed)
{
  std::vector<uint8_t> out(n);
  Sequence s(seed);
  for (uint8_t &b : out) b = s.next();
  return out;
}

} // namespace uartbox_test

#endif
