// The device's bytes on their way to the host, drained in order.

#ifndef UARTBOX_TOOLS_UARTSIM_QUEUE_H
#define UARTBOX_TOOLS_UARTSIM_QUEUE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using Clock = std::chrono::steady_clock;

// A queue whose drained prefix is skipped by head_ instead of erased, so draining a few bytes at a
// time copies nothing.
class TxQueue {
public:
  void push(const std::string &s) { buf_.append(s); }
  void push(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  size_t size() const { return buf_.size() - head_; }
  const char *data() const { return buf_.data() + head_; }
  // Advances past n drained bytes. A fully drained buffer is cleared; otherwise the prefix is
  // erased only once head_ is past 64 KiB and past half the buffer (head 70000 of 120000
  // qualifies), so erasing stays rare.
  void consume(size_t n)
  {
    head_ += n;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    } else if (head_ > 65536 && head_ > buf_.size() / 2) {
      buf_.erase(0, head_);
      head_ = 0;
    }
  }

private:
  std::string buf_;
  size_t head_ = 0;
};

#endif
