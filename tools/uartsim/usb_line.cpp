// The line as a USB-serial adapter over the redirection protocol, on a
// socket QEMU's usb-redir device connects to (usb/redir.h). No pacing
// applies: the host's bulk-in requests set the pace.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "device.h"
#include "line.h"
#include "listener.h"
#include "usb/redir.h"

namespace {

class UsbLine : public Line {
public:
  UsbLine(const Options &opt, Receive receive) : path_(opt.listen), receive_(std::move(receive)) {}

  bool open(const Options &opt)
  {
    usb_ = usbsim::UsbSerial::make(opt.usb, [this](const uint8_t *p, size_t n) {
      if (!receive_(p, n)) stop_ = true;
    });
    if (!usb_) {
      std::fprintf(stderr, "uartsim: no USB adapter %s\n", opt.usb.c_str());
      return false;
    }
    listenFd_ = listenAnnounced(path_, opt.baud, opt.stream);
    return listenFd_ >= 0;
  }

  void attach(Device &device) override { device.setUsb(usb_.get()); }

  State connect(Clock::time_point) override
  {
    if (fd_ >= 0) return State::Ready;
    fd_ = acceptHost(listenFd_);
    if (fd_ >= 0) usb_->connected();
    return State::Waiting;
  }

  // Pulled from the bus; the socket stays, so the re-plug is on time.
  void unplug(int downMs, Clock::time_point now, TxQueue &tx) override
  {
    usb_->unplug(downMs, now);
    tx = TxQueue();
    std::printf("uartsim: unplugged for %d ms\n", downMs);
    std::fflush(stdout);
  }

  bool serve(Clock::time_point now, int dueMs, TxQueue &tx) override
  {
    if (!round(now, dueMs, tx)) {
      (void)::close(fd_);
      fd_ = -1;
      usb_->disconnected();
      tx = TxQueue();
    }
    return !stop_;
  }

  Totals close() override
  {
    if (listenFd_ >= 0) (void)unlink(path_.c_str());
    if (listenFd_ >= 0) (void)::close(listenFd_);
    if (fd_ >= 0) (void)::close(fd_);
    return totals_;
  }

private:
  // Protocol bytes in, the line's queue into the host's bulk-in requests,
  // protocol bytes out. False when the connection ended or the far end
  // broke the protocol.
  bool round(Clock::time_point now, int dueMs, TxQueue &tx)
  {
    usb_->tick(now);
    auto feed = [&]() {
      size_t took = usb_->feed(tx.data(), tx.size());
      tx.consume(took);
      totals_.sent += took;
    };
    feed();
    pollfd pfd{fd_, POLLIN, 0};
    if (usb_->outSize() > 0) pfd.events |= POLLOUT;
    int n = poll(&pfd, 1, std::min(dueMs, usb_->msUntilDue(now)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buf[16384];
      ssize_t r = read(fd_, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (r > 0) usb_->input(buf, static_cast<size_t>(r));
      if (usb_->failed()) return false;
      feed();
    }
    while (usb_->outSize() > 0) {
      ssize_t w = write(fd_, usb_->outData(), usb_->outSize());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break; // the next poll waits for room
      if (w <= 0) return false;
      usb_->outConsume(static_cast<size_t>(w));
    }
    return true;
  }

  std::string path_;
  Receive receive_;
  std::unique_ptr<usbsim::UsbSerial> usb_;
  int listenFd_ = -1, fd_ = -1;
  bool stop_ = false;
  Totals totals_;
};

} // namespace

std::unique_ptr<Line> openUsbLine(const Options &opt, Line::Receive receive)
{
  auto line = std::make_unique<UsbLine>(opt, std::move(receive));
  if (!line->open(opt)) return nullptr;
  return line;
}
