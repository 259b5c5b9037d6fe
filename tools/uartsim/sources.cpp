// The byte sources and the pacer.

#include "sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "files.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Seconds since the epoch on the system clock, fractions included, for the log's T lines; Clock is
// steady and tells no wall time.
double wallNow()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

void SensorStream::tick(Clock::time_point now, TxQueue &tx)
{
  if (!on()) return;
  if (!started_) restart(now);
  auto period = std::chrono::duration<double>(1.0 / rate_);
  // Samples are lost only to a line that is already backed up: the
  // backlog of a simulator the machine held up goes out, as a sensor that
  // kept sampling would have sent it.
  bool backedUp = tx.size() >= 256;
  // A late tick emits every sample missed since the last one, so at 50 Hz a 100 ms stall yields
  // five samples at once.
  while (now >= due_) {
    if (!backedUp) {
      tx.push(encode(k_));
    } else {
      ++dropped_;
    }
    ++k_;
    // Each due time comes from t0_ plus k periods rather than a running sum, so rounding never
    // accumulates: at 50 Hz sample 3 is due at t0_ + 60 ms.
    due_ = t0_ + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k_));
  }
}

std::string SensorStream::encode(unsigned long k)
{
  double t = static_cast<double>(k) / rate_;
  double v = std::sin(2.0 * kPi * freq_ * t) + noise_ * gauss_(rng_);
  if (format_ == "bin") {
    // Clamped to ±3.2 so the scaled value, at most 32000, fits int16; v 0.5 gives q 5000, so lo
    // 0x88 and hi 0x13.
    long q = std::lround(std::clamp(v, -3.2, 3.2) * 10000.0);
    auto u = static_cast<uint16_t>(static_cast<int16_t>(q));
    uint8_t seq = static_cast<uint8_t>(k & 0xFF), lo = u & 0xFF, hi = u >> 8;
    char f[6] = {'\xA5',
                 '\x5A',
                 static_cast<char>(seq),
                 static_cast<char>(lo),
                 static_cast<char>(hi),
                 static_cast<char>((seq + lo + hi) & 0xFF)};
    return std::string(f, sizeof f);
  }
  char line[64];
  int n = std::snprintf(line, sizeof line, crlf_ ? "S %lu %.4f\r\n" : "S %lu %.4f\n", k, v);
  return std::string(line, static_cast<size_t>(std::max(0, n)));
}

bool PacedRun::start(unsigned long baud, unsigned long ms, uint32_t seed, const std::string &logPath)
{
  finish();
  if (!logPath.empty() && !(log_ = std::fopen(logPath.c_str(), "w"))) {
    std::fprintf(stderr, "uartsim: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
    return false;
  }
  on_ = true;
  seq_ = Sequence(seed);
  // Bytes a UART at 10 bits a byte sends in ms: PACE 12000000 300 gives 1,200,000 × 0.3 = 360,000.
  total_ = static_cast<uint64_t>(static_cast<double>(baud) / 10.0 * static_cast<double>(ms) /
                                 1000.0);
  emitted_ = delivered_ = 0;
  dropping_ = false;
  pacer_.emplace(static_cast<long>(baud), true);
  end_ = Clock::now() + std::chrono::milliseconds(ms);
  stamp(wallNow());
  return true;
}

void PacedRun::step(int fd, Clock::time_point now)
{
  if (!on_) return;
  // At the end the whole run is due, whatever the clock's rounding left.
  size_t due = now >= end_ ? static_cast<size_t>(total_ - emitted_) : pacer_->allowance(now);
  // Stamped before the write: the reader cannot have had these bytes earlier.
  const double wall = wallNow();
  const uint64_t before = emitted_;
  uint8_t buf[65536];
  while (due > 0 && emitted_ < total_) {
    size_t n = std::min<uint64_t>({due, sizeof buf, total_ - emitted_});
    for (size_t i = 0; i < n; ++i) buf[i] = seq_.next();
    ssize_t w = write(fd, buf, n);
    size_t took = w > 0 ? static_cast<size_t>(w) : 0;
    // A write that takes anything closes the open refused range at this chunk's start, before
    // emitted_ moves on; a chunk taken only in part then opens a new range at its first refused
    // byte.
    if (took > 0 && dropping_) endDrop();
    if (took < n && !dropping_) {
      dropping_ = true;
      dropFrom_ = emitted_ + took;
    }
    // Refused bytes are spent too: the line keeps time whether or not the pty takes them.
    pacer_->spend(n);
    due -= n;
    delivered_ += took;
    emitted_ += n;
    deliveredAll_ += took;
    refusedAll_ += n - took;
  }
  // A step that emitted nothing writes no T line.
  if (emitted_ != before) stamp(wall);
  if (now >= end_) finish();
}

// Closes an open refused range before END, so the D ranges plus the delivered count account for
// every emitted byte; without a log only the run stops.
void PacedRun::finish()
{
  if (!on_) return;
  on_ = false;
  if (!log_) return;
  if (dropping_) endDrop();
  stamp(wallNow());
  std::fprintf(log_, "END %llu %llu\n", static_cast<unsigned long long>(emitted_),
               static_cast<unsigned long long>(delivered_));
  if (std::fclose(log_) != 0) std::fprintf(stderr, "uartsim: pace log: %s\n", std::strerror(errno));
  log_ = nullptr;
}

int writeSequence(const Options &opt)
{
  // The whole sequence is built in memory first, at most kMaxSequence bytes as parseArgs allows.
  std::vector<uint8_t> bytes = uartbox_test::sequenceBytes(opt.sequenceBytes, opt.sequenceSeed);
  int fd = opt.out.empty() ? STDOUT_FILENO
                           : open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "uartsim: cannot open %s: %s\n", opt.out.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  if (!ok) std::fprintf(stderr, "uartsim: cannot write the sequence: %s\n", std::strerror(errno));
  // Stdout is left open; a failed close of --out fails the exit status.
  if (fd != STDOUT_FILENO && close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

