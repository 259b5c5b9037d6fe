// uartsim: a simulated serial device behind a pseudo-terminal.
//
// The slave side is linked as <dir>/<port> (e.g. $UARTBOX_PORTS/COM1), so a
// program opens it like a COM port. The device answers a line protocol,
// can stream a noisy sine, sends seeded bursts, checks seeded uploads and
// paces its output like a UART at --baud (10 bits per byte). With
// --overrun the line does not wait for the receiver either: bytes the pty
// has no room for when they are due are lost, as a UART's are when the
// other side does not read in time.
//
// Protocol (lines end in LF or CR):
//   PING              -> PONG
//   ID?               -> ID uartsim <port>
//   ECHO <text>       -> <text>
//   BURST <n> [seed]  -> n raw bytes of the seeded sequence
//   RECV <n> [seed]   -> next n raw bytes are checked against the sequence,
//                        then RECV OK <n> | RECV BAD <n> at <index>
//   STREAM ON|OFF|TEXT|BIN, RATE <hz>  -> OK
//   SEND <hex> [+<ms> <hex>]...  -> those raw bytes, e.g. SEND 68690D +300 0A
//                        sends "hi" CR at once and LF 300 ms later
//   PACE <baud> <ms> [seed] [tag] -> for ms, the seeded sequence as a UART at
//                        baud that does not wait (whatever --baud says): bytes
//                        the pty has no room for when due are lost, as with
//                        --overrun. No reply; what is still queued is dropped
//                        and a BURST or a new PACE ends the run.
// Unknown printable lines get "ERR <line>"; binary junk is ignored.
//
// With --pace-log DIR a PACE with a tag (letters, digits, . _ -) writes
// DIR/pace-<tag>.log, what a checker needs to tell lost bytes from bytes
// the pty refused:
//   T <wall time> <n>    n bytes of the run were emitted before that time
//   D <from> <to>        the pty refused the run's bytes [from, to)
//   END <emitted> <delivered>
// With --ack every ENQ byte (05) outside an upload is answered with an ACK
// (06) at once, a probe of the round trip, and NUL bytes are skipped as a
// writer's filler instead of making the line binary junk.
//
// With --listen SOCKET the line is a Unix-domain socket that uartsim
// listens on instead of a pty (QEMU connects a serial port or a USB-serial
// adapter to it), and one more command works:
//   UNPLUG <ms> <down_ms> -> after ms, drops the connection and takes none
//                        for down_ms (QEMU detaches a USB adapter meanwhile)
//
// With --usb ftdi|acm as well, the socket speaks QEMU's USB-redirection
// protocol (usb/): the line is an FTDI-like or a CDC-ACM USB
// adapter the guest's own driver runs, no pacing applies, UNPLUG detaches
// the device on the bus and attaches it again after down_ms, and:
//   LINES <cts> <dsr> <ri> <cd> [+<ms> <cts> <dsr> <ri> <cd>]...
//                     -> OK; sets the modem inputs the adapter reports (0/1),
//                        each later group after its pause, e.g. LINES 0 1 0 1
//                        +2000 1 1 0 1 holds CTS off for 2 s. With RTS/CTS
//                        (or DTR/DSR) flow control on, the FTDI takes no data
//                        while CTS (DSR) is off; CDC-ACM has no CTS.
//   LINEERR parity|frame|break|overrun
//                     -> one line error after what is queued, then OK; FTDI
//                        marks a NUL byte with it, CDC-ACM sends it in
//                        SERIAL_STATE (for break the driver adds the NUL)
//   MODEM?            -> MODEM dtr=<0|1> rts=<0|1> baud=<rate> bits=<n>
//                        parity=<0 none|1 odd|2 even|3 mark|4 space>
//                        stop=<1|1.5|2> [flow=none|rtscts|dtrdsr|xonxoff]
//                        breaks=<n> dtrup=<n>: what the host set last (flow:
//                        FTDI only; baud: the rate the FTDI's divisor makes),
//                        the breaks and DTR's rises so far
//
// uartsim --sequence N SEED [--out FILE] writes the first N bytes of the
// sequence of SEED (to FILE, else to stdout) and exits, so that scripts
// check against the device's own sequence.
//
// For a host that maps the port itself (Wine's registry), --name-file FILE
// writes the slave's path to FILE instead of linking it; --log-hex makes
// --log two hex digits a byte; and --answer EXPECT REPLY (hex) sends REPLY
// once the bytes received hold EXPECT, and makes the exit status 3 when
// they never did.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pty.h"
#include "sequence.h"
#include "usb/redir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

struct Options {
  std::string dir;
  std::string port = "COM1";
  long baud = 115200;         // 0: as fast as the pty accepts
  std::string stream = "off"; // off, text, bin
  double rate = 50.0;         // samples per second
  double freq = 0.5;          // Hz of the sine
  double noise = 0.05;        // standard deviation of the noise
  double seconds = 0.0;       // 0: until SIGINT/SIGTERM
  std::string log;
  uint32_t seed = 1;
  bool commands = true;
  bool verbose = false;
  bool overrun = false;  // paced bytes the pty cannot take are lost
  bool sequence = false; // --sequence: only write the sequence
  unsigned long long sequenceBytes = 0;
  uint32_t sequenceSeed = 0;
  std::string out; // where --sequence writes; empty: stdout
  std::string listen; // a socket to serve the line on instead of a pty
  std::string usb;    // with listen: ftdi or acm, a USB adapter over usb-redir
  std::string nameFile; // gets the slave's path; no link is made
  bool logHex = false;
  std::string expect, reply; // --answer: reply once expect has arrived
  std::string paceLog;       // where PACE runs log; empty: they do not
  bool ack = false;          // ENQ gets ACK; NUL is filler
};

// Pairs of hex digits from p on, as bytes; p ends after the last pair.
std::string hexPairs(const char *&p)
{
  std::string bytes;
  while (std::isxdigit(static_cast<unsigned char>(p[0])) &&
         std::isxdigit(static_cast<unsigned char>(p[1]))) {
    char hex[3] = {p[0], p[1], 0};
    bytes.push_back(static_cast<char>(std::strtoul(hex, nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// What the options take. Beyond these the pacing and the stream's clock
// would overflow, a sample line would not fit its buffer, and --sequence
// would not fit in memory (16 MB, as much as RECV checks).
constexpr double kMaxBaud = 1e9;
constexpr double kMaxRate = 1e6;
constexpr double kMaxWave = 1000.0;
constexpr double kMaxSeconds = 1e9;
constexpr unsigned long long kMaxSequence = 1ull << 24;
constexpr unsigned long kMaxPaceMs = 3600000;

// BURST and RECV use the seeded sequence the tests regenerate.
using uartbox_test::Sequence;

// Outgoing bytes, drained in order.
class TxQueue {
public:
  void push(const std::string &s) { buf_.append(s); }
  void push(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  size_t size() const { return buf_.size() - head_; }
  const char *data() const { return buf_.data() + head_; }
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
        rng_(o.seed)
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
  void tick(Clock::time_point now, TxQueue &tx)
  {
    if (!on()) return;
    if (!started_) restart(now);
    auto period = std::chrono::duration<double>(1.0 / rate_);
    while (now >= due_) {
      if (tx.size() < 256) {
        tx.push(encode(k_));
      } else {
        ++dropped_;
      }
      ++k_;
      due_ = t0_ + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k_));
    }
  }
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
  std::string encode(unsigned long k)
  {
    double t = static_cast<double>(k) / rate_;
    double v = std::sin(2.0 * kPi * freq_ * t) + noise_ * gauss_(rng_);
    if (format_ == "bin") {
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
    int n = std::snprintf(line, sizeof line, "S %lu %.4f\n", k, v);
    return std::string(line, static_cast<size_t>(std::max(0, n)));
  }

  std::string format_;
  double rate_, freq_, noise_;
  std::mt19937 rng_;
  std::normal_distribution<double> gauss_{0.0, 1.0};
  bool started_ = false;
  Clock::time_point t0_, due_;
  unsigned long k_ = 0, dropped_ = 0;
};

double wallNow()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A PACE run: the seeded sequence on a line that keeps its own time and
// does not wait for the reader, logged in the format the header describes.
class PacedRun {
public:
  bool on() const { return on_; }
  uint64_t deliveredAll() const { return deliveredAll_; }
  uint64_t refusedAll() const { return refusedAll_; }

  // False when the log cannot be opened; an earlier run ends either way.
  bool start(unsigned long baud, unsigned long ms, uint32_t seed, const std::string &logPath)
  {
    finish();
    if (!logPath.empty() && !(log_ = std::fopen(logPath.c_str(), "w"))) {
      std::fprintf(stderr, "uartsim: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
      return false;
    }
    on_ = true;
    seq_ = Sequence(seed);
    total_ = static_cast<uint64_t>(static_cast<double>(baud) / 10.0 * static_cast<double>(ms) /
                                   1000.0);
    emitted_ = delivered_ = 0;
    dropping_ = false;
    pacer_.emplace(static_cast<long>(baud), true);
    end_ = Clock::now() + std::chrono::milliseconds(ms);
    stamp(wallNow());
    return true;
  }

  // Writes what has fallen due to fd; what the pty does not take is lost.
  void step(int fd, Clock::time_point now)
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
      if (took > 0 && dropping_) endDrop();
      if (took < n && !dropping_) {
        dropping_ = true;
        dropFrom_ = emitted_ + took;
      }
      pacer_->spend(n);
      due -= n;
      delivered_ += took;
      emitted_ += n;
      deliveredAll_ += took;
      refusedAll_ += n - took;
    }
    if (emitted_ != before) stamp(wall);
    if (now >= end_) finish();
  }

  int msUntilDue(Clock::time_point now) const
  {
    if (!on_) return 50;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, pacer_->waitMs()));
  }

  void finish()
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

// Groups that group() reads, each after an optional +<ms> pause counted
// from the previous group; false unless the whole text parses.
template <class T, class Group>
bool timedGroups(const std::string &args, Group group,
                 std::vector<std::pair<Clock::time_point, T>> *out)
{
  auto at = Clock::now();
  const char *p = args.c_str();
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (*p == '+') {
      char *end = nullptr;
      long ms = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || ms < 0 || ms > 60000 || (*end && *end != ' ')) return false;
      at += std::chrono::milliseconds(ms);
      p = end;
      continue;
    }
    T value{};
    if (!group(p, &value)) return false;
    out->emplace_back(at, value);
  }
  return !out->empty();
}

class Device {
public:
  Device(const Options &o, SensorStream &s) : opt_(o), stream_(s) {}
  void setUsb(usbsim::UsbSerial *usb) { usb_ = usb; }
  void setPaced(PacedRun *paced) { paced_ = paced; }

  // Moves the SEND bytes and LINES groups that are due into effect.
  void tick(Clock::time_point now, TxQueue &tx)
  {
    while (!later_.empty() && later_.front().first <= now) {
      tx.push(later_.front().second);
      later_.erase(later_.begin());
    }
    while (!linesLater_.empty() && linesLater_.front().first <= now) {
      if (usb_) usb_->setInputs(linesLater_.front().second);
      linesLater_.erase(linesLater_.begin());
    }
  }
  int msUntilDue(Clock::time_point now) const
  {
    Clock::time_point next = now + std::chrono::milliseconds(50);
    if (!later_.empty()) next = std::min(next, later_.front().first);
    if (!linesLater_.empty()) next = std::min(next, linesLater_.front().first);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 50));
  }

  // A pending UNPLUG: when the line drops, and for how long.
  bool unplugDue(Clock::time_point now, int *downMs)
  {
    if (unplugAt_ == Clock::time_point() || now < unplugAt_) return false;
    unplugAt_ = Clock::time_point();
    *downMs = unplugDownMs_;
    return true;
  }

  void receive(const uint8_t *p, size_t n, TxQueue &tx)
  {
    for (size_t i = 0; i < n; ++i) {
      if (recvLeft_ > 0) {
        checkUploadByte(p[i], tx);
      } else if (opt_.ack && p[i] == 0x05) {
        tx.push(uint8_t{0x06});
      } else if (opt_.ack && p[i] == 0) {
        continue;
      } else if (p[i] == '\n' || p[i] == '\r') {
        if (!line_.empty() && !overlong_) command(line_, tx);
        line_.clear();
        overlong_ = false;
      } else if (line_.size() < 256) {
        line_.push_back(static_cast<char>(p[i]));
      } else {
        overlong_ = true;
      }
    }
  }

private:
  void command(const std::string &line, TxQueue &tx)
  {
    if (opt_.verbose)
      std::fprintf(stderr, "uartsim: < %s\n", printable(line) ? line.c_str() : "(binary)");
    char word[16] = {0}, arg[16] = {0};
    unsigned long n = 0, seed = opt_.seed;
    int fields = std::sscanf(line.c_str(), "%15s %lu %lu", word, &n, &seed);
    std::string w = word;
    usbsim::LineError lineError{};
    if (line == "PING") {
      tx.push("PONG\n");
    } else if (line == "ID?") {
      tx.push("ID uartsim " + opt_.port + "\n");
    } else if (line.rfind("ECHO ", 0) == 0) {
      tx.push(line.substr(5) + "\n");
    } else if (w == "BURST" && fields >= 2 && n <= kMaxSequence) {
      if (paced_) paced_->finish();
      Sequence seq(static_cast<uint32_t>(seed));
      for (unsigned long i = 0; i < n; ++i) tx.push(seq.next());
    } else if (w == "RECV" && fields >= 2 && n > 0 && n <= (1ul << 24)) {
      recvTotal_ = recvLeft_ = n;
      recvSeq_ = Sequence(static_cast<uint32_t>(seed));
      recvBadAt_ = -1;
    } else if (w == "RATE" && fields >= 2) {
      stream_.setRate(static_cast<double>(n));
      tx.push("OK\n");
    } else if (w == "STREAM" && std::sscanf(line.c_str(), "%*s %15s", arg) == 1 && setStream(arg)) {
      tx.push("OK\n");
    } else if (w == "UNPLUG" && fields == 3 && !opt_.listen.empty() && n <= 60000 &&
               seed <= 60000) {
      unplugAt_ = Clock::now() + std::chrono::milliseconds(n);
      unplugDownMs_ = static_cast<int>(seed);
    } else if (w == "LINES" && usb_ && lines(line.substr(5))) {
      tx.push("OK\n");
    } else if (w == "LINEERR" && usb_ && std::sscanf(line.c_str(), "%*s %15s", arg) == 1 &&
               usbsim::parseLineError(arg, &lineError)) {
      usb_->lineError(lineError, tx.size());
      tx.push("OK\n");
    } else if (line == "MODEM?" && usb_) {
      tx.push(usb_->modemReport() + "\n");
    } else if (w == "SEND" && fields >= 1 && send(line.substr(4), tx)) {
    } else if (w == "PACE" && paced_ && !usb_ && pace(line, tx)) {
    } else if (printable(line)) {
      tx.push("ERR " + line + "\n");
    }
  }

  // Hex byte groups, e.g. 68690D +300 0A. Nothing is sent unless the whole
  // line parses.
  bool send(const std::string &args, TxQueue &tx)
  {
    std::vector<std::pair<Clock::time_point, std::string>> groups;
    auto hexBytes = [](const char *&p, std::string *bytes) {
      *bytes = hexPairs(p);
      return !bytes->empty() && (!*p || *p == ' ');
    };
    if (!timedGroups(args, hexBytes, &groups)) return false;
    for (auto &g : groups) {
      if (g.first <= Clock::now() && later_.empty()) {
        tx.push(g.second);
      } else {
        later_.push_back(g);
      }
    }
    return true;
  }

  // PACE <baud> <ms> [seed] [tag]; nothing starts unless the whole line
  // parses. The tag names a file, so it is kept to a safe alphabet.
  bool pace(const std::string &line, TxQueue &tx)
  {
    std::vector<std::string> f;
    std::istringstream words(line);
    for (std::string word; words >> word;) f.push_back(word);
    auto whole = [](const std::string &d, unsigned long long max, unsigned long long *v) {
      if (d.empty() || d.size() > 19 ||
          !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      *v = std::stoull(d);
      return *v <= max;
    };
    unsigned long long baud = 0, ms = 0, seed = opt_.seed;
    if (f.size() < 3 || f.size() > 5 ||
        !whole(f[1], static_cast<unsigned long long>(kMaxBaud), &baud) || baud == 0 || !whole(f[2], kMaxPaceMs, &ms) ||
        (f.size() > 3 && !whole(f[3], UINT32_MAX, &seed)))
      return false;
    std::string t = f.size() > 4 ? f[4] : "";
    for (char c : t)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
        return false;
    std::string log;
    if (!t.empty() && !opt_.paceLog.empty()) log = opt_.paceLog + "/pace-" + t + ".log";
    tx = TxQueue(); // a BURST the reader gave up on does not run into the sequence
    return paced_->start(static_cast<unsigned long>(baud), static_cast<unsigned long>(ms),
                         static_cast<uint32_t>(seed), log);
  }

  // Groups of four 0/1 inputs, e.g. 0 1 0 1 +2000 1 1 0 1; the first
  // applies now. Nothing changes unless the whole line parses.
  bool lines(const std::string &args)
  {
    std::vector<std::pair<Clock::time_point, usbsim::Inputs>> groups;
    auto fourBits = [](const char *&p, usbsim::Inputs *in) {
      bool v[4];
      for (bool &b : v) {
        while (*p == ' ') ++p;
        if ((*p != '0' && *p != '1') || (p[1] && p[1] != ' ')) return false;
        b = *p++ == '1';
      }
      *in = usbsim::Inputs{v[0], v[1], v[2], v[3]};
      return true;
    };
    if (!timedGroups(args, fourBits, &groups)) return false;
    linesLater_.clear(); // a new LINES replaces what an earlier one scheduled
    usb_->setInputs(groups.front().second);
    linesLater_.assign(groups.begin() + 1, groups.end());
    return true;
  }

  bool setStream(const std::string &a)
  {
    if (a == "OFF") return stream_.setFormat("off"), true;
    if (a == "ON") return stream_.setFormat(opt_.stream == "off" ? "text" : opt_.stream), true;
    if (a == "TEXT") return stream_.setFormat("text"), true;
    if (a == "BIN") return stream_.setFormat("bin"), true;
    return false;
  }

  void checkUploadByte(uint8_t b, TxQueue &tx)
  {
    unsigned long index = recvTotal_ - recvLeft_;
    if (recvSeq_.next() != b && recvBadAt_ < 0) recvBadAt_ = static_cast<long>(index);
    if (--recvLeft_ > 0) return;
    char reply[80];
    if (recvBadAt_ < 0) std::snprintf(reply, sizeof reply, "RECV OK %lu\n", recvTotal_);
    else std::snprintf(reply, sizeof reply, "RECV BAD %lu at %ld\n", recvTotal_, recvBadAt_);
    tx.push(reply);
  }

  static bool printable(const std::string &s)
  {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  }

  const Options &opt_;
  SensorStream &stream_;
  std::string line_;
  bool overlong_ = false;
  unsigned long recvLeft_ = 0, recvTotal_ = 0;
  long recvBadAt_ = -1;
  Sequence recvSeq_{0};
  std::vector<std::pair<Clock::time_point, std::string>> later_; // sent in this order
  Clock::time_point unplugAt_{};
  int unplugDownMs_ = 0;
  usbsim::UsbSerial *usb_ = nullptr;
  PacedRun *paced_ = nullptr;
  std::vector<std::pair<Clock::time_point, usbsim::Inputs>> linesLater_;
};

void usage(FILE *f)
{
  std::fprintf(
      f, "usage: uartsim [--dir DIR] [--port COMn] [--baud N] [--stream off|text|bin]\n"
         "               [--rate HZ] [--freq HZ] [--noise SD] [--seed N] [--seconds N]\n"
         "               [--log FILE] [--no-commands] [--overrun] [--verbose]\n"
         "               [--listen SOCKET [--usb ftdi|acm]]\n"
         "               [--name-file FILE] [--log-hex] [--answer EXPECT_HEX REPLY_HEX]\n"
         "               [--pace-log DIR] [--ack]\n"
         "       uartsim --sequence N SEED [--out FILE]\n"
         "Links a pty slave as DIR/COMn (DIR defaults to $UARTBOX_PORTS, else .).\n"
         "Commands on the line: PING, ID?, ECHO text, BURST n [seed], RECV n [seed],\n"
         "STREAM ON|OFF|TEXT|BIN, RATE hz, SEND hex [+ms hex]... (raw bytes, with pauses),\n"
         "PACE baud ms [seed] [tag] (the sequence for ms at baud, lost where the pty is full).\n"
         "--baud 0 disables pacing. --overrun: at --baud, bytes the pty has no room\n"
         "for when due are dropped instead of waiting, as on a real line.\n"
         "--listen serves the line on a Unix socket instead of a pty (adds UNPLUG ms down_ms).\n"
         "--usb makes it a USB adapter over QEMU's usb-redir protocol: ftdi (0403:6001)\n"
         "or acm (CDC-ACM); adds LINES cts dsr ri cd [+ms cts dsr ri cd]...,\n"
         "LINEERR parity|frame|break|overrun and MODEM? (what the host set).\n"
         "--sequence writes the first N bytes of BURST/RECV's sequence of SEED and exits.\n");
  std::fprintf(f, "--name-file writes the slave's path to FILE instead of a link; --log-hex logs\n"
                  "in hex. --answer sends REPLY_HEX once the bytes received hold EXPECT_HEX;\n"
                  "the exit status is 3 when they never did.\n");
  std::fprintf(f, "--pace-log DIR: a PACE with a tag logs DIR/pace-TAG.log. --ack: ENQ (05) gets\n"
                  "ACK (06) at once and NUL bytes are skipped.\n");
  std::fprintf(f,
               "Ranges: --baud 0 to %.0f, --rate 0 to %.0f, --freq and --noise 0 to %.0f,\n"
               "--seconds 0 to %.0f (0: until stopped), --seed and SEED 0 to %lu,\n"
               "N 0 to %llu.\n",
               kMaxBaud, kMaxRate, kMaxWave, kMaxSeconds, static_cast<unsigned long>(UINT32_MAX),
               kMaxSequence);
}

// A whole number of decimal digits only (no sign, no blanks) up to max.
bool parseWhole(const char *s, unsigned long long max, unsigned long long &out)
{
  if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno == ERANGE || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// A finite number from lo to hi; NaN and infinities are refused.
bool parseReal(const char *s, double lo, double hi, double &out)
{
  char *end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseArgs(int argc, char **argv, Options &o)
{
  const char *env = std::getenv("UARTBOX_PORTS");
  o.dir = env && *env ? env : ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--no-commands") {
      o.commands = false;
      continue;
    }
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (a == "--overrun") {
      o.overrun = true;
      continue;
    }
    if (a == "--log-hex") {
      o.logHex = true;
      continue;
    }
    if (a == "--ack") {
      o.ack = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (a == "--sequence") {
      const char *n = value(), *seed = value();
      unsigned long long count = 0, s = 0;
      if (!parseWhole(n, kMaxSequence, count) || !parseWhole(seed, UINT32_MAX, s)) {
        std::fprintf(stderr, "uartsim: --sequence takes a count and a seed\n");
        return false;
      }
      o.sequenceBytes = count;
      o.sequenceSeed = static_cast<uint32_t>(s);
      o.sequence = true;
      continue;
    }
    if (a == "--answer") {
      const char *expect = value(), *reply = value();
      auto whole = [](const char *p, std::string *bytes) {
        if (!p) return false;
        *bytes = hexPairs(p);
        return !bytes->empty() && *p == '\0';
      };
      if (!whole(expect, &o.expect) || !whole(reply, &o.reply)) {
        std::fprintf(stderr, "uartsim: --answer takes two strings of hex byte pairs\n");
        return false;
      }
      continue;
    }
    if (!(v = value())) {
      std::fprintf(stderr, "uartsim: %s needs a value\n", a.c_str());
      return false;
    }
    double num = 0.0;
    unsigned long long whole = 0;
    bool ok = true;
    if (a == "--dir") o.dir = v;
    else if (a == "--port") o.port = v;
    else if (a == "--log") o.log = v;
    else if (a == "--stream") o.stream = v;
    else if (a == "--out") o.out = v;
    else if (a == "--listen") o.listen = v;
    else if (a == "--usb") o.usb = v;
    else if (a == "--name-file") o.nameFile = v;
    else if (a == "--pace-log") o.paceLog = v;
    else if (a == "--baud") {
      ok = parseReal(v, 0.0, kMaxBaud, num) && num == std::floor(num);
      if (ok) o.baud = static_cast<long>(num);
    } else if (a == "--rate") ok = parseReal(v, 0.0, kMaxRate, o.rate);
    else if (a == "--freq") ok = parseReal(v, 0.0, kMaxWave, o.freq);
    else if (a == "--noise") ok = parseReal(v, 0.0, kMaxWave, o.noise);
    else if (a == "--seconds") ok = parseReal(v, 0.0, kMaxSeconds, o.seconds);
    else if (a == "--seed") {
      ok = parseWhole(v, UINT32_MAX, whole);
      if (ok) o.seed = static_cast<uint32_t>(whole);
    } else {
      std::fprintf(stderr, "uartsim: unknown option %s\n", a.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "uartsim: bad value for %s: %s\n", a.c_str(), v);
      return false;
    }
  }
  if (o.stream != "off" && o.stream != "text" && o.stream != "bin") {
    std::fprintf(stderr, "uartsim: --stream takes off, text or bin\n");
    return false;
  }
  if (!o.nameFile.empty() && !o.listen.empty()) {
    std::fprintf(stderr, "uartsim: --name-file names a pty, not a --listen socket\n");
    return false;
  }
  if (!o.usb.empty() && (o.listen.empty() || !usbsim::isModel(o.usb))) {
    std::fprintf(stderr, "uartsim: --usb takes ftdi or acm, with --listen\n");
    return false;
  }
  return true;
}

bool writeAll(int fd, const uint8_t *p, size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A listening Unix socket at path, replacing a stale one; -1 on failure.
int listenOn(const std::string &path)
{
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "uartsim: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    std::fprintf(stderr, "uartsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) (void)close(fd);
    return -1;
  }
  return fd;
}

// One round of the line as a USB adapter: protocol bytes in, the line's
// queue into the host's bulk-in requests, protocol bytes out. False when
// the connection ended or the far end broke the protocol.
bool serveUsb(int fd, usbsim::UsbSerial &usb, TxQueue &tx, Clock::time_point now, int dueMs,
              unsigned long long *sent)
{
  usb.tick(now);
  auto feed = [&]() {
    size_t took = usb.feed(tx.data(), tx.size());
    tx.consume(took);
    *sent += took;
  };
  feed();
  pollfd pfd{fd, POLLIN, 0};
  if (usb.outSize() > 0) pfd.events |= POLLOUT;
  int n = poll(&pfd, 1, std::min(dueMs, usb.msUntilDue(now)));
  if (n < 0 && errno != EINTR) return false;
  if (n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
    uint8_t buf[16384];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (r > 0) usb.input(buf, static_cast<size_t>(r));
    if (usb.failed()) return false;
    feed();
  }
  while (usb.outSize() > 0) {
    ssize_t w = write(fd, usb.outData(), usb.outSize());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break; // the next poll waits for room
    if (w <= 0) return false;
    usb.outConsume(static_cast<size_t>(w));
  }
  return true;
}

// Writes text to path whole or not at all: a reader polling for the file
// never sees half of it.
bool writeWhole(const std::string &path, const std::string &text)
{
  std::string tmp = path + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Whether the bytes received so far hold the --answer's expected string;
// keeps only the tail a match may still start in.
class Expectation {
public:
  explicit Expectation(const std::string &expect) : expect_(expect) {}
  bool seen(const uint8_t *p, size_t n)
  {
    if (expect_.empty() || seen_) return false;
    tail_.append(reinterpret_cast<const char *>(p), n);
    if (tail_.find(expect_) != std::string::npos) {
      seen_ = true;
      return true;
    }
    if (tail_.size() >= expect_.size()) tail_.erase(0, tail_.size() - (expect_.size() - 1));
    return false;
  }
  bool pending() const { return !expect_.empty() && !seen_; }

private:
  std::string expect_, tail_;
  bool seen_ = false;
};

int writeSequence(const Options &opt)
{
  std::vector<uint8_t> bytes = uartbox_test::sequenceBytes(opt.sequenceBytes, opt.sequenceSeed);
  int fd = opt.out.empty() ? STDOUT_FILENO
                           : open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "uartsim: cannot open %s: %s\n", opt.out.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  if (!ok) std::fprintf(stderr, "uartsim: cannot write the sequence: %s\n", std::strerror(errno));
  if (fd != STDOUT_FILENO && close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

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

  int logFd = -1;
  if (!opt.log.empty()) {
    logFd = open(opt.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
      std::fprintf(stderr, "uartsim: cannot open log %s: %s\n", opt.log.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  uartbox_test::PtyPair pty;
  std::string link;
  int lineFd = -1, listenFd = -1;
  if (!opt.listen.empty()) {
    listenFd = listenOn(opt.listen);
    if (listenFd < 0) return 1;
    std::printf("uartsim: listening on %s (baud %ld, stream %s)\n", opt.listen.c_str(), opt.baud,
                opt.stream.c_str());
  } else {
    if (!uartbox_test::openPtyPair(&pty)) {
      std::fprintf(stderr, "uartsim: cannot open a pty: %s\n", std::strerror(errno));
      return 1;
    }
    lineFd = pty.master;
  }
  if (!opt.nameFile.empty()) {
    if (!writeWhole(opt.nameFile, pty.slavePath + "\n")) {
      std::fprintf(stderr, "uartsim: cannot write %s: %s\n", opt.nameFile.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::printf("uartsim: %s named in %s (baud %ld, stream %s)\n", pty.slavePath.c_str(),
                opt.nameFile.c_str(), opt.baud, opt.stream.c_str());
  } else if (opt.listen.empty()) {
    link = opt.dir + "/" + opt.port;
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      // A link left by a killed run is replaced; anything else is not ours.
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "uartsim: %s exists and is not a link\n", link.c_str());
        return 1;
      }
      (void)unlink(link.c_str());
    }
    if (symlink(pty.slavePath.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "uartsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("uartsim: %s -> %s (baud %ld, stream %s)\n", link.c_str(), pty.slavePath.c_str(),
                opt.baud, opt.stream.c_str());
  }
  std::fflush(stdout);

  SensorStream stream(opt);
  Device device(opt, stream);
  PacedRun paced;
  TxQueue tx;
  Pacer pacer(opt.baud);
  unsigned long long received = 0, sent = 0, overrun = 0;
  bool logFailed = false;
  Expectation expectation(opt.expect);
  std::string hex;
  // What the host sent on the line: logged, then the device's commands.
  auto fromHost = [&](const uint8_t *p, size_t n) {
    received += n;
    const uint8_t *logged = p;
    size_t loggedBytes = n;
    if (opt.logHex) {
      hex.clear();
      for (size_t i = 0; i < n; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex.push_back(digits[p[i] >> 4]);
        hex.push_back(digits[p[i] & 0xF]);
      }
      logged = reinterpret_cast<const uint8_t *>(hex.data());
      loggedBytes = hex.size();
    }
    if (logFd >= 0 && !logFailed && !writeAll(logFd, logged, loggedBytes)) {
      std::fprintf(stderr, "uartsim: log write failed: %s\n", std::strerror(errno));
      logFailed = true;
    }
    if (opt.commands) device.receive(p, n, tx);
    if (expectation.seen(p, n)) tx.push(opt.reply);
  };
  std::unique_ptr<usbsim::UsbSerial> usb;
  if (!opt.usb.empty()) {
    usb = usbsim::UsbSerial::make(opt.usb, fromHost);
    device.setUsb(usb.get());
  } else {
    device.setPaced(&paced);
  }
  const bool dropWhenFull = opt.overrun && !pacer.unlimited();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.seconds));
  int rc = 0;

  Clock::time_point downUntil{};
  while (!stopRequested) {
    auto now = Clock::now();
    if (opt.seconds > 0 && now >= deadline) break;
    if (!opt.listen.empty()) {
      int downMs = 0;
      if (usb && device.unplugDue(now, &downMs)) {
        // Pulled from the bus; the socket stays, so the re-plug is on time.
        usb->unplug(downMs, now);
        tx = TxQueue();
        std::printf("uartsim: unplugged for %d ms\n", downMs);
        std::fflush(stdout);
      } else if (device.unplugDue(now, &downMs)) {
        // Pulled: the connection goes and no new one is taken for a while.
        if (lineFd >= 0) (void)close(lineFd);
        if (listenFd >= 0) (void)close(listenFd);
        (void)unlink(opt.listen.c_str());
        lineFd = listenFd = -1;
        tx = TxQueue();
        downUntil = now + std::chrono::milliseconds(downMs);
        std::printf("uartsim: unplugged for %d ms\n", downMs);
        std::fflush(stdout);
      }
      if (listenFd < 0 && now >= downUntil && (listenFd = listenOn(opt.listen)) < 0) {
        rc = 1;
        break;
      }
      if (lineFd < 0) {
        pollfd lp{listenFd, POLLIN, 0};
        if (listenFd >= 0 && poll(&lp, 1, 50) == 1) {
          lineFd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (lineFd >= 0) std::printf("uartsim: connected\n");
          std::fflush(stdout);
          if (lineFd >= 0 && usb) usb->connected();
        } else if (listenFd < 0) {
          (void)usleep(10000);
        }
        continue;
      }
    }
    stream.tick(now, tx);
    device.tick(now, tx);
    if (usb) {
      if (!serveUsb(lineFd, *usb, tx, now, std::min(stream.msUntilDue(now), device.msUntilDue(now)),
                    &sent)) {
        (void)close(lineFd);
        lineFd = -1;
        usb->disconnected();
        tx = TxQueue();
      }
      if (logFailed) {
        rc = 1;
        break;
      }
      continue;
    }
    size_t allow = pacer.allowance(now);
    if (tx.size() == 0) allow = 0;

    pollfd pfd{lineFd, POLLIN, 0};
    if (allow > 0 && !dropWhenFull) pfd.events |= POLLOUT;
    int timeout = std::min({stream.msUntilDue(now), device.msUntilDue(now),
                            paced.msUntilDue(now),
                            tx.size() > 0 && allow == 0 ? pacer.waitMs() : 50});
    if (dropWhenFull && allow > 0) timeout = 0; // due now, room or not
    int n = poll(&pfd, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "uartsim: poll: %s\n", std::strerror(errno));
      rc = 1;
      break;
    }
    if (pfd.revents & POLLIN) {
      uint8_t buf[4096];
      ssize_t r = read(lineFd, buf, sizeof buf);
      if (r == 0 && !opt.listen.empty()) {
        // The other end went; what was queued for it is lost with the line.
        (void)close(lineFd);
        lineFd = -1;
        tx = TxQueue();
        continue;
      }
      if (r > 0) {
        fromHost(buf, static_cast<size_t>(r));
        if (logFailed) {
          rc = 1;
          break;
        }
      }
    }
    if (dropWhenFull && allow > 0) {
      // The line carries on at its rate whether or not the other side reads.
      size_t chunk = std::min(allow, tx.size());
      ssize_t w = write(lineFd, tx.data(), chunk);
      size_t took = w > 0 ? static_cast<size_t>(w) : 0;
      tx.consume(chunk);
      pacer.spend(chunk);
      sent += took;
      overrun += chunk - took;
    } else if ((pfd.revents & POLLOUT) && allow > 0) {
      size_t chunk = std::min(allow, tx.size());
      ssize_t w = write(lineFd, tx.data(), chunk);
      if (w > 0) {
        tx.consume(static_cast<size_t>(w));
        pacer.spend(static_cast<size_t>(w));
        sent += static_cast<unsigned long long>(w);
      }
    }
    paced.step(lineFd, Clock::now());
    // Defensive: HUP without data would otherwise make poll return at once.
    if ((pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) (void)usleep(10000);
  }

  paced.finish();
  sent += paced.deliveredAll();
  overrun += paced.refusedAll();
  if (!link.empty()) (void)unlink(link.c_str());
  if (opt.listen.empty()) {
    (void)close(pty.slaveHold);
  } else {
    if (listenFd >= 0) (void)unlink(opt.listen.c_str());
    if (listenFd >= 0) (void)close(listenFd);
  }
  if (lineFd >= 0) (void)close(lineFd);
  if (logFd >= 0) (void)close(logFd);
  std::printf("uartsim: stopped: received %llu bytes, sent %llu bytes, dropped %lu samples, "
              "%llu bytes overrun\n",
              received, sent, stream.dropped(), overrun);
  if (expectation.pending()) {
    std::fprintf(stderr, "uartsim: what --answer expects never came\n");
    if (rc == 0) rc = 3;
  }
  return rc;
}
