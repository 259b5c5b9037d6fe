/*
 * Splits the host's bytes into lines ended by CR or LF and runs each line through the command
 * table: the first entry whose first word matches, whose Where is available on this line and whose
 * handler accepts the line's form answers it; any other printable line gets ERR. While a RECV is
 * counting, receive() sends bytes to the upload check instead. Handlers either queue replies on
 * the TxQueue or schedule work: SEND groups in later_, LINES groups in linesLater_, or an UNPLUG
 * time. The main loop drains these through tick(), msUntilDue() and unplugDue(). printCommands()
 * prints the same table, grouped by Where, for --help.
 */
#include "device.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The commands the device answers on the line, grouped by where they
// work; --help and docs/demo.md's list are this table.
const Device::Command Device::kCommands[] = {
    {"PING", "PONG", Where::Any, &Device::ping},
    {"ID?", "ID uartsim <port>", Where::Any, &Device::id},
    {"ECHO <text>", "<text>", Where::Any, &Device::echo},
    {"BURST <n> [seed]",
     "n raw bytes of the seeded sequence (n up to 16777216); ends a PACE run", Where::Any,
     &Device::burst},
    {"RECV <n> [seed]",
     "the next n bytes received (1 to 16777216) are checked against the sequence, "
     "then RECV OK <n> | RECV BAD <n> at <index>",
     Where::Any, &Device::recv},
    {"STREAM ON|OFF|TEXT|BIN",
     "OK; the sensor stream on (in --stream's format, text if that is off), off, "
     "or on in that format",
     Where::Any, &Device::streamCommand},
    {"RATE <hz>", "OK; the stream's samples a second, from now", Where::Any, &Device::rate},
    {"SEND <hex> [+<ms> <hex>]...",
     "those raw bytes, each later group after its pause (at most 60000 ms): "
     "SEND 68690D +300 0A sends \"hi\" CR at once and LF 300 ms later",
     Where::Any, &Device::send},
    {"PACE <baud> <ms> [seed] [tag]",
     "for ms, the seeded sequence as a UART at baud that does not wait (whatever "
     "--baud says): bytes the line has no room for when due are lost, as with "
     "--overrun. No reply; what is still queued is dropped, and a BURST or a new "
     "PACE ends the run. With --pace-log DIR, a tag (letters, digits, . _ -) "
     "logs the run to DIR/pace-<tag>.log",
     Where::Paced, &Device::pace},
    {"UNPLUG <ms> <down_ms>",
     "after ms, drops the connection and takes none for down_ms (each at most "
     "60000); with --usb, detaches the device on the bus and attaches it again "
     "after down_ms",
     Where::Listen, &Device::unplug},
    {"LINES <cts> <dsr> <ri> <cd> [+<ms> <cts> <dsr> <ri> <cd>]...",
     "OK; sets the modem inputs the adapter reports (0/1), each later group after "
     "its pause: LINES 0 1 0 1 +2000 1 1 0 1 holds CTS off for 2 s. With RTS/CTS "
     "(or DTR/DSR) flow control on, the FTDI takes no data while CTS (DSR) is "
     "off; CDC-ACM has no CTS",
     Where::Usb, &Device::lines},
    {"LINEERR parity|frame|break|overrun",
     "one line error after what is queued, then OK; FTDI marks a NUL byte with "
     "it, CDC-ACM sends it in SERIAL_STATE (for break the driver adds the NUL)",
     Where::Usb, &Device::lineError},
    {"MODEM?",
     "MODEM dtr=<0|1> rts=<0|1> baud=<rate> bits=<n> parity=<0 none|1 odd|2 "
     "even|3 mark|4 space> stop=<1|1.5|2> [flow=none|rtscts|dtrdsr|xonxoff] "
     "breaks=<n> dtrup=<n>: what the host set last (flow: FTDI only; baud: the "
     "rate the FTDI's divisor makes), the breaks and DTR's rises so far",
     Where::Usb, &Device::modem},
};

namespace {

// The command name is everything before the first space, or the whole syntax when there is none:
// "ID?" gives "ID?", "RECV <n> [seed]" gives "RECV".
std::string firstWord(const char *syntax) { return std::string(syntax, std::strcspn(syntax, " ")); }

// An empty string counts as printable. Tab or any byte outside 0x20..0x7E makes the line binary,
// so it is logged as "(binary)" and gets no ERR.
bool printable(const std::string &s)
{
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Groups that group() reads, each after an optional +<ms> pause counted
// from the previous group; false unless the whole text parses.
template <class T, class Group>
bool timedGroups(const std::string &args, Group group,
                 std::vector<std::pair<Clock::time_point, T>> *out)
{
  // Every group is timed from the moment parsing starts, and pauses add up: "A +300 B +200 C" puts
  // A now, B at 300 ms and C at 500 ms.
  auto at = Clock::now();
  const char *p = args.c_str();
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (*p == '+') {
      char *end = nullptr;
      long ms = std::strtol(p + 1, &end, 10);
      // The pause must parse as a number from 0 to 60000 that ends at a space or at the text's
      // end; "+-5" or "+300x" refuses the whole text.
      if (end == p + 1 || ms < 0 || ms > 60000 || (*end && *end != ' ')) return false;
      at += std::chrono::milliseconds(ms);
      p = end;
      continue;
    }
    T value{};
    // group() moves p past what it read. A false here refuses everything, although out may already
    // hold earlier groups.
    if (!group(p, &value)) return false;
    out->emplace_back(at, value);
  }
  // A text of only pauses or blanks yields false, so on success there is at least one group;
  // lines() relies on that when it takes front().
  return !out->empty();
}

// The word after the command's, up to 15 characters, if there is one.
bool secondWord(const std::string &line, char (&word)[16])
{
  // %*s skips the command word. %15s leaves room for the terminator, so a longer argument is read
  // as its first 15 characters.
  return std::sscanf(line.c_str(), "%*s %15s", word) == 1;
}

} // namespace

void printCommands(FILE *f)
{
  // Indexed by Where's value, so the table must list its commands grouped in enum order Any,
  // Paced, Listen, Usb. A heading prints each time the group changes.
  static const char *const headings[] = {
      "Commands on the line, each ended by LF or CR (any other printable line gets\n"
      "ERR <line>; binary junk is ignored):\n",
      "On a pty or a --listen socket, without --usb:\n",
      "With --listen:\n",
      "With --listen --usb:\n",
  };
  // Effects start at column 28 and wrap before passing column 79.
  const size_t column = 28, width = 79;
  int group = -1;
  for (const Device::Command &c : Device::kCommands) {
    if (static_cast<int>(c.where) != group) {
      group = static_cast<int>(c.where);
      std::fputs(headings[group], f);
    }
    std::string out = std::string("  ") + c.syntax;
    // A syntax that would not leave two spaces before the column goes on a line of its own. "
    // BURST <n> [seed]" is 18 characters, so its effect shares the line. "  SEND <hex> [+<ms>
    // <hex>]..." is 29 characters, so its effect starts on the next line.
    if (out.size() + 2 > column) {
      std::fprintf(f, "%s\n", out.c_str());
      out.clear();
    }
    // The effect, wrapped at width from the column on.
    std::istringstream words(c.effect);
    std::string word, text = out;
    bool first = true;
    for (; words >> word; first = false) {
      // Pads to the column while the line is shorter than it; otherwise the word goes one space
      // after the previous one.
      size_t start = text.size() < column ? column : text.size() + 1;
      // The first word is never wrapped, so an effect never begins with an empty line.
      if (!first && start + word.size() > width) {
        std::fprintf(f, "%s\n", text.c_str());
        text.clear();
        start = column;
      }
      text.resize(start, ' ');
      text += word;
    }
    std::fprintf(f, "%s\n", text.c_str());
  }
}

void Device::tick(Clock::time_point now, TxQueue &tx)
{
  // Only the front of later_ is released, so a group stays behind an earlier one that is not yet
  // due. This keeps SEND bytes in the order they were queued.
  while (!later_.empty() && later_.front().first <= now) {
    tx.push(later_.front().second);
    later_.erase(later_.begin());
  }
  while (!linesLater_.empty() && linesLater_.front().first <= now) {
    // Without a USB adapter, a due group is dropped with no effect.
    if (usb_) usb_->setInputs(linesLater_.front().second);
    linesLater_.erase(linesLater_.begin());
  }
}

int Device::msUntilDue(Clock::time_point now) const
{
  // Caps the wait at 50 ms, so the loop comes round at least that often even with nothing
  // scheduled.
  Clock::time_point next = now + std::chrono::milliseconds(50);
  if (!later_.empty()) next = std::min(next, later_.front().first);
  if (!linesLater_.empty()) next = std::min(next, linesLater_.front().first);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // An overdue entry gives a negative count, which is clamped to 0 so the next round does not
  // wait.
  return static_cast<int>(std::clamp<long long>(ms, 0, 50));
}

bool Device::unplugDue(Clock::time_point now, int *downMs)
{
  // A default time_point means no UNPLUG is pending. It is cleared once reported, so each UNPLUG
  // fires once.
  if (unplugAt_ == Clock::time_point() || now < unplugAt_) return false;
  unplugAt_ = Clock::time_point();
  *downMs = unplugDownMs_;
  return true;
}

void Device::receive(const uint8_t *p, size_t n, TxQueue &tx)
{
  for (size_t i = 0; i < n; ++i) {
    // While an upload is counting, every byte goes to the check, including CR, LF, ENQ and NUL,
    // until RECV's n bytes have come.
    if (recvLeft_ > 0) {
      checkUploadByte(p[i], tx);
    } else if (opt_.ack && p[i] == 0x05) {
      tx.push(uint8_t{0x06});
    } else if (opt_.ack && p[i] == 0) {
      continue;
    } else if (p[i] == '\n' || p[i] == '\r') {
      // Empty lines, such as the gap between CR and LF, are ignored. A line that went past 256
      // characters is dropped whole, with no ERR. The overflow mark resets at each line end.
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

bool Device::available(Where w) const
{
  switch (w) {
  case Where::Any:
    return true;
  case Where::Paced:
    // PACE needs a PacedRun and no USB adapter.
    return paced_ && !usb_;
  case Where::Listen:
    return !opt_.listen.empty();
  case Where::Usb:
    return usb_ != nullptr;
  }
  return false;
}

void Device::command(const std::string &line, TxQueue &tx)
{
  if (opt_.verbose)
    std::fprintf(stderr, "uartsim: < %s\n", printable(line) ? line.c_str() : "(binary)");
  char word[16] = {0};
  Args a{line, 0, 0, opt_.seed};
  // fields counts what sscanf read: 1 for the word alone, 2 with n, 3 with a seed. "RECV 10 7"
  // gives 3, n 10, seed 7. Missing numbers keep 0 and --seed's value.
  a.fields = std::sscanf(line.c_str(), "%15s %lu %lu", word, &a.n, &a.seed);
  for (const Command &c : kCommands)
    if (firstWord(c.syntax) == word && available(c.where) && (this->*c.run)(a, tx)) return;
  if (printable(line)) tx.push("ERR " + line + "\n");
}

bool Device::ping(const Args &a, TxQueue &tx)
{
  // An exact match is required, so "PING x" or a trailing space gets ERR.
  if (a.line != "PING") return false;
  tx.push("PONG\n");
  return true;
}

bool Device::id(const Args &a, TxQueue &tx)
{
  if (a.line != "ID?") return false;
  tx.push("ID uartsim " + opt_.port + "\n");
  return true;
}

bool Device::echo(const Args &a, TxQueue &tx)
{
  // Everything after "ECHO " is echoed, including further spaces. "ECHO" alone is refused.
  if (a.line.rfind("ECHO ", 0) != 0) return false;
  tx.push(a.line.substr(5) + "\n");
  return true;
}

bool Device::burst(const Args &a, TxQueue &tx)
{
  // The PACE run ends before the burst is queued, so paced bytes and burst bytes never mix. All n
  // bytes are queued at once.
  if (a.fields < 2 || a.n > kMaxSequence) return false;
  if (paced_) paced_->finish();
  Sequence seq(static_cast<uint32_t>(a.seed));
  for (unsigned long i = 0; i < a.n; ++i) tx.push(seq.next());
  return true;
}

bool Device::recv(const Args &a, TxQueue &)
{
  // n must be 1 to 2^24 (16777216). RECV can only arrive when no upload is pending, because
  // receive() diverts every byte while recvLeft_ is nonzero.
  if (a.fields < 2 || a.n == 0 || a.n > (1ul << 24)) return false;
  recvTotal_ = recvLeft_ = a.n;
  // The seed is cut to 32 bits as in burst(), so BURST n s and RECV n s use the same bytes.
  recvSeq_ = Sequence(static_cast<uint32_t>(a.seed));
  recvBadAt_ = -1;
  return true;
}

bool Device::streamCommand(const Args &a, TxQueue &tx)
{
  char arg[16] = {0};
  // Only the second word is read; any words after it are ignored.
  if (!secondWord(a.line, arg)) return false;
  const std::string s = arg;
  if (s == "OFF") stream_.setFormat("off");
  else if (s == "ON") stream_.setFormat(opt_.stream == "off" ? "text" : opt_.stream);
  else if (s == "TEXT") stream_.setFormat("text");
  else if (s == "BIN") stream_.setFormat("bin");
  else return false;
  tx.push("OK\n");
  return true;
}

bool Device::rate(const Args &a, TxQueue &tx)
{
  if (a.fields < 2) return false;
  stream_.setRate(static_cast<double>(a.n));
  tx.push("OK\n");
  return true;
}

// Hex byte groups, e.g. 68690D +300 0A. Nothing is sent unless the whole
// line parses.
bool Device::send(const Args &a, TxQueue &tx)
{
  if (a.fields < 1) return false;
  std::vector<std::pair<Clock::time_point, std::string>> groups;
  auto hexBytes = [](const char *&p, std::string *bytes) {
    *bytes = hexPairs(p);
    // A group is one or more hex pairs ending at a space or at the text's end. "686" leaves a lone
    // '6' and refuses the line.
    return !bytes->empty() && (!*p || *p == ' ');
  };
  // The text after the four letters of SEND.
  if (!timedGroups(a.line.substr(4), hexBytes, &groups)) return false;
  for (auto &g : groups) {
    // A due group goes straight to tx only when nothing is waiting in later_, so it never
    // overtakes bytes scheduled earlier.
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
bool Device::pace(const Args &a, TxQueue &tx)
{
  std::vector<std::string> f;
  std::istringstream words(a.line);
  for (std::string word; words >> word;) f.push_back(word);
  // At most 19 digits always fits unsigned long long, so stoull cannot overflow before the max
  // check.
  auto whole = [](const std::string &d, unsigned long long max, unsigned long long *v) {
    if (d.empty() || d.size() > 19 ||
        !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    *v = std::stoull(d);
    return *v <= max;
  };
  unsigned long long baud = 0, ms = 0, seed = opt_.seed;
  // Accepts 3 to 5 words: PACE, baud, ms, an optional seed and then an optional tag. A tag
  // therefore needs a seed before it. Baud 0 is refused.
  if (f.size() < 3 || f.size() > 5 ||
      !whole(f[1], static_cast<unsigned long long>(kMaxBaud), &baud) || baud == 0 ||
      !whole(f[2], kMaxPaceMs, &ms) || (f.size() > 3 && !whole(f[3], UINT32_MAX, &seed)))
    return false;
  std::string t = f.size() > 4 ? f[4] : "";
  // Only letters, digits, '.', '_' and '-' are allowed, so a tag holds no '/' and the log stays in
  // DIR.
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  std::string log;
  // Without --pace-log a tag is accepted and ignored; with --pace-log but no tag, nothing is
  // logged.
  if (!t.empty() && !opt_.paceLog.empty()) log = opt_.paceLog + "/pace-" + t + ".log";
  // The queue is emptied only after every check has passed, so a refused PACE leaves queued bytes
  // alone. The queue is gone whatever start() returns.
  tx = TxQueue(); // a BURST the reader gave up on does not run into the sequence
  // PACE sends no reply of its own; start()'s result decides whether the line gets ERR.
  return paced_->start(static_cast<unsigned long>(baud), static_cast<unsigned long>(ms),
                       static_cast<uint32_t>(seed), log);
}

bool Device::unplug(const Args &a, TxQueue &)
{
  // Needs exactly two numbers: n is the delay and the seed field is the down time, each 0 to
  // 60000. A new UNPLUG replaces a pending one, and no reply is sent.
  if (a.fields != 3 || a.n > 60000 || a.seed > 60000) return false;
  unplugAt_ = Clock::now() + std::chrono::milliseconds(a.n);
  unplugDownMs_ = static_cast<int>(a.seed);
  return true;
}

// Groups of four 0/1 inputs, e.g. 0 1 0 1 +2000 1 1 0 1; the first
// applies now. Nothing changes unless the whole line parses.
bool Device::lines(const Args &a, TxQueue &tx)
{
  std::vector<std::pair<Clock::time_point, usbsim::Inputs>> groups;
  // Each input is a single 0 or 1 standing alone. "0101" fails because the character after a digit
  // must be a space or the end.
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
  if (!timedGroups(a.line.substr(5), fourBits, &groups)) return false;
  linesLater_.clear(); // a new LINES replaces what an earlier one scheduled
  // The first group is applied at once, even if a leading +ms pause gave it a later time.
  usb_->setInputs(groups.front().second);
  // The remaining groups wait in linesLater_ for tick().
  linesLater_.assign(groups.begin() + 1, groups.end());
  tx.push("OK\n");
  return true;
}

bool Device::lineError(const Args &a, TxQueue &tx)
{
  char arg[16] = {0};
  usbsim::LineError e{};
  if (!secondWord(a.line, arg) || !usbsim::parseLineError(arg, &e)) return false;
  // Passes how much is already queued, which the table's text says the error comes after.
  usb_->lineError(e, tx.size());
  tx.push("OK\n");
  return true;
}

bool Device::modem(const Args &a, TxQueue &tx)
{
  if (a.line != "MODEM?") return false;
  tx.push(usb_->modemReport() + "\n");
  return true;
}

void Device::checkUploadByte(uint8_t b, TxQueue &tx)
{
  // The zero-based position of this byte. For RECV 4, after one byte left is 3, so the second
  // byte's index is 1.
  unsigned long index = recvTotal_ - recvLeft_;
  // Only the first mismatch is kept. The sequence advances on every byte, so each byte is still
  // compared at its own position.
  if (recvSeq_.next() != b && recvBadAt_ < 0) recvBadAt_ = static_cast<long>(index);
  // The reply comes only after the last byte. recvLeft_ is then 0, and receive() goes back to
  // commands.
  if (--recvLeft_ > 0) return;
  // 80 characters fits the longest reply, "RECV BAD 16777216 at 16777215".
  char reply[80];
  if (recvBadAt_ < 0) std::snprintf(reply, sizeof reply, "RECV OK %lu\n", recvTotal_);
  else std::snprintf(reply, sizeof reply, "RECV BAD %lu at %ld\n", recvTotal_, recvBadAt_);
  tx.push(reply);
}
