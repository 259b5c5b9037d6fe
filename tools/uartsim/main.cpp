// uartsim: a simulated serial device for the tests, the demo, the bench
// and the lab. Its line is a pseudo-terminal linked as <dir>/<port> (e.g.
// $UARTBOX_PORTS/COM1), so that a program opens it as a COM port, or a
// socket QEMU connects a serial port or a USB adapter to (line.h). The
// device answers commands on the line (device.h), streams a noisy sine,
// sends and checks the seeded sequence (sources.h). uartsim --help says
// what each option and command does; this file only wires them together.

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include "device.h"
#include "inbound.h"
#include "line.h"
#include "options.h"
#include "sources.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

} // namespace

int main(int argc, char **argv)
{
  Options opt;
  if (!parseArgs(argc, argv, opt)) {
    usage(stderr);
    return 2;
  }
  if (opt.sequence) return writeSequence(opt);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGINT, &sa, nullptr);
  (void)sigaction(SIGTERM, &sa, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  SensorStream stream(opt);
  Device device(opt, stream);
  TxQueue tx;
  Inbound inbound(opt, device, tx);
  if (!inbound.openLog()) return 1;
  std::unique_ptr<Line> line =
      openLine(opt, [&](const uint8_t *p, size_t n) { return inbound.take(p, n); });
  if (!line) return 1;
  line->attach(device);

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(opt.seconds));
  int rc = 0;
  while (!stopRequested) {
    auto now = Clock::now();
    if (opt.seconds > 0 && now >= deadline) break;
    int downMs = 0;
    if (device.unplugDue(now, &downMs)) line->unplug(downMs, now, tx);
    Line::State state = line->connect(now);
    if (state == Line::State::Failed) {
      rc = 1;
      break;
    }
    if (state == Line::State::Waiting) continue;
    stream.tick(now, tx);
    device.tick(now, tx);
    if (!line->serve(now, std::min(stream.msUntilDue(now), device.msUntilDue(now)), tx)) {
      rc = 1;
      break;
    }
  }

  Line::Totals carried = line->close();
  inbound.closeLog();
  std::printf("uartsim: stopped: received %llu bytes, sent %llu bytes, dropped %lu samples, "
              "%llu bytes overrun\n",
              inbound.received(), carried.sent, stream.dropped(), carried.overrun);
  if (inbound.answerPending()) {
    std::fprintf(stderr, "uartsim: what --answer expects never came\n");
    if (rc == 0) rc = 3;
  }
  return rc;
}
