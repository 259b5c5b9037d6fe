// The device's byte sources beside its replies: the sensor stream (a
// noisy sine), PACE runs of the seeded sequence on a line that keeps its
// own time, and the seeded sequence written to a file (--sequence); and
// the pacer that holds output to a UART's rate.

#ifndef UARTBOX_TOOLS_UARTSIM_SOURCES_H
#define UARTBOX_TOOLS_UARTSIM_SOURCES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "options.h"
#include "queue.h"
#include "sequence.h"

// BURST, RECV, PACE and --sequence use the seeded sequence the tests
// regenerate.
using uartbox_test::Sequence;

// Credit of bytes a UART at `baud` could have sent. An idle line banks at
// most one slice, so output never comes faster than the line rate. A line
// that keeps time (a PACE run, never idle) banks everything due instead:
// after the program stalled it owes what a UART would have sent meanwhile.
class Pacer {
public:
  explicit Pacer(long baud, bool keepsTime = false)
      : bytesPerSec_(baud / 10.0), keepsTime_(keepsTime), last_(Clock::now())
  {
    slice_ = std::max(1.0, std::floor(bytesPerSec_ * 0.002)); // 2 ms of data
  }
  bool unlimited() const { return bytesPerSec_ <= 0.0; }
  size_t allowance(Clock::time_point now)
  {
    if (unlimited()) return 4096;
    credit_ += std::chrono::duration<double>(now - last_).count() * bytesPerSec_;
    if (!keepsTime_) credit_ = std::min(credit_, slice_);
    last_ = now;
    return static_cast<size_t>(credit_);
  }
  void spend(size_t n) { credit_ -= static_cast<double>(n); }
  // Milliseconds until a full slice is available again.
  int waitMs() const
  {
    if (unlimited()) return 50;
    double ms = (slice_ - credit_) / bytesPerSec_ * 1000.0;
    return std::clamp(static_cast<int>(std::ceil(ms)), 1, 50);
  }

private:
  double bytesPerSec_;
  bool keepsTime_;
  double slice_ = 1.0;
  double credit_ = 0.0;
  Clock::time_point last_;
};

// Noisy sine sampled at `rate`; text lines "S <k> <value>" or 6-byte frames
// A5 5A <k mod 256> <int16 LE value*10000> <sum of the three bytes mod 256>.
class SensorStream {
public:
  explicit SensorStream(const Options &o)
      : format_(o.stream), rate_(o.rate), freq_(o.freq), noise_(std::max(0.0, o.noise)),
        crlf_(o.crlf), rng_(o.seed)
  {
  }
  void setFormat(const std::string &f)
  {
    format_ = f;
    restart();
  }
  void setRate(double hz)
  {
    rate_ = hz;
    restart();
  }
  bool on() const { return format_ != "off" && rate_ > 0.0; }

  // Emits the samples that are due. A UART does not queue for a listener
  // that is not there: a sample that finds the line busy is lost.
  void tick(Clock::time_point now, TxQueue &tx);
  int msUntilDue(Clock::time_point now) const
  {
    if (!on() || !started_) return 50;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 50));
  }
  unsigned long dropped() const { return dropped_; }

private:
  void restart(Clock::time_point now = Clock::now())
  {
    started_ = true;
    t0_ = due_ = now;
    k_ = 0;
  }
  std::string encode(unsigned long k);

  std::string format_;
  double rate_, freq_, noise_;
  bool crlf_;
  std::mt19937 rng_;
  std::normal_distribution<double> gauss_{0.0, 1.0};
  bool started_ = false;
  Clock::time_point t0_, due_;
  unsigned long k_ = 0, dropped_ = 0;
};

// A PACE run: the seeded sequence on a line that keeps its own time and
// does not wait for the reader. With a log (--pace-log DIR and a tag:
// DIR/pace-<tag>.log) it writes what a checker needs to tell lost bytes
// from bytes the pty refused:
//   T <wall time> <n>    n bytes of the run were emitted before that time
//   D <from> <to>        the pty refused the run's bytes [from, to)
//   END <emitted> <delivered>
class PacedRun {
public:
  bool on() const { return on_; }
  uint64_t deliveredAll() const { return deliveredAll_; }
  uint64_t refusedAll() const { return refusedAll_; }

  // False when the log cannot be opened; an earlier run ends either way.
  bool start(unsigned long baud, unsigned long ms, uint32_t seed, const std::string &logPath);

  // Writes what has fallen due to fd; what the pty does not take is lost.
  void step(int fd, Clock::time_point now);

  int msUntilDue(Clock::time_point now) const
  {
    if (!on_) return 50;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, pacer_->waitMs()));
  }

  void finish();

private:
  void stamp(double wall)
  {
    if (log_)
      std::fprintf(log_, "T %.6f %llu\n", wall, static_cast<unsigned long long>(emitted_));
  }
  void endDrop()
  {
    if (log_)
      std::fprintf(log_, "D %llu %llu\n", static_cast<unsigned long long>(dropFrom_),
                   static_cast<unsigned long long>(emitted_));
    dropping_ = false;
  }

  bool on_ = false;
  Sequence seq_{0};
  std::optional<Pacer> pacer_;
  Clock::time_point end_{};
  uint64_t total_ = 0, emitted_ = 0, delivered_ = 0, dropFrom_ = 0;
  uint64_t deliveredAll_ = 0, refusedAll_ = 0; // over every run, for the final line
  bool dropping_ = false;
  FILE *log_ = nullptr;
};

// --sequence: writes the first N bytes of SEED's sequence to --out, else
// to stdout; the exit status.
int writeSequence(const Options &opt);

#endif
