#include "byteline.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device.h"

ByteLine::ByteLine(const Options &opt, Receive receive)
    : receive_(std::move(receive)), pacer_(opt.baud), dropWhenFull_(opt.overrun && !pacer_.unlimited())
{
}

void ByteLine::attach(Device &device) { device.setPaced(&paced_); }

bool ByteLine::serve(Clock::time_point now, int dueMs, TxQueue &tx)
{
  size_t allow = pacer_.allowance(now);
  if (tx.size() == 0) allow = 0;

  pollfd pfd{fd_, POLLIN, 0};
  if (allow > 0 && !dropWhenFull_) pfd.events |= POLLOUT;
  int timeout = std::min({dueMs, paced_.msUntilDue(now),
                          tx.size() > 0 && allow == 0 ? pacer_.waitMs() : 50});
  if (dropWhenFull_ && allow > 0) timeout = 0; // due now, room or not
  int n = poll(&pfd, 1, timeout);
  if (n < 0) {
    if (errno == EINTR) return true;
    std::fprintf(stderr, "uartsim: poll: %s\n", std::strerror(errno));
    return false;
  }
  if (pfd.revents & POLLIN) {
    uint8_t buf[4096];
    ssize_t r = read(fd_, buf, sizeof buf);
    if (r == 0 && hungUp()) {
      // The other end went; what was queued for it is lost with the line.
      tx = TxQueue();
      return true;
    }
    if (r > 0 && !receive_(buf, static_cast<size_t>(r))) return false;
  }
  if (dropWhenFull_ && allow > 0) {
    // The line carries on at its rate whether or not the other side reads.
    size_t chunk = std::min(allow, tx.size());
    ssize_t w = write(fd_, tx.data(), chunk);
    size_t took = w > 0 ? static_cast<size_t>(w) : 0;
    tx.consume(chunk);
    pacer_.spend(chunk);
    totals_.sent += took;
    totals_.overrun += chunk - took;
  } else if ((pfd.revents & POLLOUT) && allow > 0) {
    size_t chunk = std::min(allow, tx.size());
    ssize_t w = write(fd_, tx.data(), chunk);
    if (w > 0) {
      tx.consume(static_cast<size_t>(w));
      pacer_.spend(static_cast<size_t>(w));
      totals_.sent += static_cast<unsigned long long>(w);
    }
  }
  paced_.step(fd_, Clock::now());
  // Defensive: HUP without data would otherwise make poll return at once.
  if ((pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) (void)usleep(10000);
  return true;
}

Line::Totals ByteLine::finishRuns()
{
  paced_.finish();
  Totals t = totals_;
  t.sent += paced_.deliveredAll();
  t.overrun += paced_.refusedAll();
  return t;
}
