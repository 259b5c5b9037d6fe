// benchdev: the device end of the benchmarks, on the master side of a pty.
//
// The slave is linked as DIR/PORT. Bytes from the program:
//   0x05                 -> one 0x06 at once (latency probe)
//   0x00                 -> ignored (Putc payload)
//   FLOOD n seed\n       -> n bytes of the seeded sequence as fast as the pty takes them
//   PACE baud ms seed tag\n -> the sequence paced as a UART at baud (10 bits a
//                           byte) for ms; what the pty cannot take is lost, as a
//                           UART overrun would lose it. Logs to LOGDIR/pace-tag.log.
//   STOP\n               -> ends a flood or a paced run
// The sequence is the tests' seeded one (tests/support/sequence.h).

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pty.h"
#include "sequence.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

double monoNow()
{
  timespec ts;
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallNow()
{
  timespec ts;
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Pace {
  bool on = false;
  double rate = 0, start = 0, seconds = 0; // bytes per second
  uint64_t emitted = 0, delivered = 0;
  FILE *log = nullptr;
  uint64_t dropStart = 0;
  bool dropping = false;
};

int master = -1;
uartbox_test::Sequence seq{0};
uint64_t floodLeft = 0;
Pace pace;
std::string logDir = ".";
std::string line;

void endPace()
{
  if (!pace.on) return;
  if (pace.dropping)
    std::fprintf(pace.log, "D %llu %llu\n", (unsigned long long)pace.dropStart,
                 (unsigned long long)pace.emitted);
  std::fprintf(pace.log, "T %.6f %llu\n", wallNow(), (unsigned long long)pace.emitted);
  std::fprintf(pace.log, "END %llu %llu\n", (unsigned long long)pace.emitted,
               (unsigned long long)pace.delivered);
  (void)std::fclose(pace.log);
  pace = Pace();
}

void command(const std::string &c)
{
  char tag[64] = {0};
  unsigned long long n = 0, ms = 0;
  unsigned long baud = 0, s = 0;
  if (std::sscanf(c.c_str(), "FLOOD %llu %lu", &n, &s) == 2) {
    endPace();
    seq = uartbox_test::Sequence(uint32_t(s));
    floodLeft = n;
  } else if (std::sscanf(c.c_str(), "PACE %lu %llu %lu %63s", &baud, &ms, &s, tag) == 4) {
    endPace();
    floodLeft = 0;
    std::string path = logDir + "/pace-" + tag + ".log";
    pace.log = std::fopen(path.c_str(), "w");
    if (!pace.log) return;
    seq = uartbox_test::Sequence(uint32_t(s));
    pace.on = true;
    pace.rate = double(baud) / 10.0;
    pace.seconds = double(ms) / 1000.0;
    pace.start = monoNow();
    std::fprintf(pace.log, "T %.6f 0\n", wallNow());
  } else if (c.rfind("STOP", 0) == 0) {
    endPace();
    floodLeft = 0;
  }
}

void takeInput()
{
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) {
      uint8_t b = buf[i];
      if (b == 0x05) {
        const uint8_t ack = 0x06;
        (void)!write(master, &ack, 1);
      } else if (b == '\n' || b == '\r') {
        if (!line.empty()) command(line);
        line.clear();
      } else if (b != 0 && line.size() < 200) {
        line.push_back(char(b));
      }
    }
  }
}

void flood()
{
  uint8_t buf[4096];
  while (floodLeft > 0) {
    size_t n = floodLeft < sizeof buf ? size_t(floodLeft) : sizeof buf;
    // Generate only what the pty takes: keep the sequence state in step.
    uartbox_test::Sequence save = seq;
    for (size_t i = 0; i < n; i++) buf[i] = seq.next();
    ssize_t w = write(master, buf, n);
    if (w <= 0) {
      seq = save;
      return;
    }
    seq = save;
    for (ssize_t i = 0; i < w; i++) (void)seq.next();
    floodLeft -= uint64_t(w);
  }
}

void paceStep()
{
  double now = monoNow();
  double t = now - pace.start;
  if (t > pace.seconds) t = pace.seconds;
  uint64_t due = uint64_t(t * pace.rate);
  // Stamped before the write: a program cannot have read these bytes earlier.
  const double wall = wallNow();
  const uint64_t before = pace.emitted;
  uint8_t buf[65536];
  while (pace.emitted < due) {
    size_t n = due - pace.emitted < sizeof buf ? size_t(due - pace.emitted) : sizeof buf;
    for (size_t i = 0; i < n; i++) buf[i] = seq.next();
    ssize_t w = write(master, buf, n);
    size_t ok = w > 0 ? size_t(w) : 0;
    if (ok > 0 && pace.dropping) {
      std::fprintf(pace.log, "D %llu %llu\n", (unsigned long long)pace.dropStart,
                   (unsigned long long)pace.emitted);
      pace.dropping = false;
    }
    if (ok < n && !pace.dropping) {
      pace.dropping = true;
      pace.dropStart = pace.emitted + ok;
    }
    pace.delivered += ok;
    pace.emitted += n;
  }
  if (pace.emitted != before)
    std::fprintf(pace.log, "T %.6f %llu\n", wall, (unsigned long long)pace.emitted);
  if (now - pace.start >= pace.seconds) endPace();
}

} // namespace

int main(int argc, char **argv)
{
  std::string dir = ".", port = "COM1";
  double lifetime = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--port") port = argv[i + 1];
    else if (a == "--logdir") logDir = argv[i + 1];
    else if (a == "--seconds") lifetime = std::atof(argv[i + 1]);
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  // The slave is held open too: the master must not hang up between programs.
  uartbox_test::PtyPair pty;
  if (!uartbox_test::openPtyPair(&pty)) return 1;
  master = pty.master;
  const char *name = pty.slavePath.c_str();
  std::string link = dir + "/" + port;
  (void)unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) return 1;
  std::printf("benchdev: %s -> %s\n", link.c_str(), name);
  std::fflush(stdout);

  const double end = monoNow() + lifetime;
  while (!stopRequested && monoNow() < end) {
    pollfd p{master, short(POLLIN | (floodLeft ? POLLOUT : 0)), 0};
    (void)poll(&p, 1, pace.on ? 1 : 20);
    takeInput();
    if (floodLeft) flood();
    if (pace.on) paceStep();
  }
  endPace();
  (void)unlink(link.c_str());
  (void)close(pty.slaveHold);
  (void)close(master);
  return 0;
}
