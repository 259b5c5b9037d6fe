// The line as a Unix socket that QEMU connects a serial port to: one host
// at a time, and UNPLUG takes the socket away for a while.

#include <unistd.h>

#include <cstdio>

#include "byteline.h"
#include "listener.h"

namespace {

class SocketLine : public ByteLine {
public:
  SocketLine(const Options &opt, Receive receive)
      : ByteLine(opt, std::move(receive)), path_(opt.listen)
  {
  }

  bool open(const Options &opt)
  {
    listenFd_ = listenAnnounced(path_, opt.baud, opt.stream);
    return listenFd_ >= 0;
  }

  State connect(Clock::time_point now) override
  {
    if (listenFd_ < 0 && now >= downUntil_ && (listenFd_ = listenOn(path_)) < 0)
      return State::Failed;
    if (fd_ >= 0) return State::Ready;
    if (listenFd_ >= 0) fd_ = acceptHost(listenFd_);
    else (void)usleep(10000);
    return State::Waiting;
  }

  // Pulled: the connection goes and no new one is taken for a while.
  void unplug(int downMs, Clock::time_point now, TxQueue &tx) override
  {
    if (fd_ >= 0) (void)::close(fd_);
    if (listenFd_ >= 0) (void)::close(listenFd_);
    (void)unlink(path_.c_str());
    fd_ = listenFd_ = -1;
    tx = TxQueue();
    downUntil_ = now + std::chrono::milliseconds(downMs);
    std::printf("uartsim: unplugged for %d ms\n", downMs);
    std::fflush(stdout);
  }

  Totals close() override
  {
    Totals t = finishRuns();
    if (listenFd_ >= 0) (void)unlink(path_.c_str());
    if (listenFd_ >= 0) (void)::close(listenFd_);
    if (fd_ >= 0) (void)::close(fd_);
    return t;
  }

protected:
  bool hungUp() override
  {
    (void)::close(fd_);
    fd_ = -1;
    return true;
  }

private:
  std::string path_;
  int listenFd_ = -1;
  Clock::time_point downUntil_{};
};

} // namespace

std::unique_ptr<Line> openSocketLine(const Options &opt, Line::Receive receive)
{
  auto line = std::make_unique<SocketLine>(opt, std::move(receive));
  if (!line->open(opt)) return nullptr;
  return line;
}
