// The command line: the options and their ranges, and the usage that
// --help prints, whose list of commands comes from the device's table.

#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "usb/adapter.h"

// Reads hex digit pairs, in either case, while both characters are hex digits, and advances p past
// each pair. It stops at the first odd or non-hex character and leaves p there for the caller to
// check. "0A1" gives one byte 0x0A with p at "1".
std::string hexPairs(const char *&p)
{
  std::string bytes;
  while (std::isxdigit(static_cast<unsigned char>(p[0])) &&
         std::isxdigit(static_cast<unsigned char>(p[1]))) {
    // A three-character buffer, so strtoul sees only this pair.
    char hex[3] = {p[0], p[1], 0};
    bytes.push_back(static_cast<char>(std::strtoul(hex, nullptr, 16)));
    p += 2;
  }
  return bytes;
}

void usage(FILE *f)
{
  std::fprintf(
      f, "usage: uartsim [--dir DIR] [--port COMn] [--baud N] [--stream off|text|bin]\n"
         "               [--rate HZ] [--freq HZ] [--noise SD] [--seed N] [--seconds N]\n"
         "               [--log FILE] [--no-commands] [--overrun] [--verbose]\n"
         "               [--listen SOCKET [--usb ftdi|acm]]\n"
         "               [--name-file FILE] [--log-hex] [--answer EXPECT_HEX REPLY_HEX]\n"
         "               [--pace-log DIR] [--ack] [--crlf]\n"
         "       uartsim --sequence N SEED [--out FILE]\n"
         "Links a pty slave as DIR/COMn (DIR defaults to $UARTBOX_PORTS, else .): the\n"
         "device's line, paced like a UART at --baud (10 bits a byte; 0: as fast as the\n"
         "pty takes). --overrun: at --baud, bytes the pty has no room for when due are\n"
         "dropped instead of waiting, as on a real line. --stream starts the sensor\n"
         "stream (a noisy sine of --freq with --noise, --rate samples a second).\n"
         "--listen serves the line on a Unix socket instead of a pty.\n"
         "--usb makes it a USB adapter over QEMU's usb-redir protocol: ftdi (0403:6001)\n"
         "or acm (CDC-ACM).\n"
         "--sequence writes the first N bytes of BURST/RECV's sequence of SEED and exits.\n");
  std::fprintf(f, "--name-file writes the slave's path to FILE instead of a link; --log-hex logs\n"
                  "in hex. --answer sends REPLY_HEX once the bytes received hold EXPECT_HEX;\n"
                  "the exit status is 3 when they never did.\n");
  std::fprintf(f, "--pace-log DIR: a PACE with a tag logs DIR/pace-TAG.log. --ack: ENQ (05) gets\n"
                  "ACK (06) at once and NUL bytes are skipped. --crlf: the text stream's lines end\n"
                  "in CR/LF, as many boards' do, instead of LF.\n");
  // The ranges come from the same constants the parsers check against, so usage and parsing agree.
  std::fprintf(f,
               "Ranges: --baud 0 to %.0f, --rate 0 to %.0f, --freq and --noise 0 to %.0f,\n"
               "--seconds 0 to %.0f (0: until stopped), --seed and SEED 0 to %lu,\n"
               "N 0 to %llu.\n",
               kMaxBaud, kMaxRate, kMaxWave, kMaxSeconds, static_cast<unsigned long>(UINT32_MAX),
               kMaxSequence);
  std::fprintf(f, "\n");
  printCommands(f);
}

namespace {

// A whole number of decimal digits only (no sign, no blanks) up to max.
bool parseWhole(const char *s, unsigned long long max, unsigned long long &out)
{
  // The first character must be a digit, which refuses a sign or leading blanks that strtoull
  // would otherwise accept.
  if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  // ERANGE catches numbers beyond unsigned long long, and *end refuses trailing text such as
  // "12x".
  if (errno == ERANGE || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// A finite number from lo to hi; NaN and infinities are refused.
bool parseReal(const char *s, double lo, double hi, double &out)
{
  char *end = nullptr;
  double v = std::strtod(s, &end);
  // strtod also takes exponent and hex forms ("1e3" is 1000). isfinite refuses "inf" and "nan".
  if (end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

} // namespace

bool parseArgs(int argc, char **argv, Options &o)
{
  const char *env = std::getenv("UARTBOX_PORTS");
  // UARTBOX_PORTS is used only when set and non-empty, otherwise "."; a later --dir overrides it.
  o.dir = env && *env ? env : ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, or gives null when none is left.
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
    if (a == "--crlf") {
      o.crlf = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      // Prints usage to stdout and exits at once with status 0.
      std::exit(0);
    }
    if (a == "--sequence") {
      // Takes the next two arguments. If only one remains, seed is null and parseWhole refuses it.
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
        // The argument must be hex pairs only: "0D0A" passes, while "0D0" and "" fail.
        return !bytes->empty() && *p == '\0';
      };
      if (!whole(expect, &o.expect) || !whole(reply, &o.reply)) {
        std::fprintf(stderr, "uartsim: --answer takes two strings of hex byte pairs\n");
        return false;
      }
      continue;
    }
    // Every option not handled above takes a value. An unknown option also consumes the next
    // argument before being reported. An unknown option given last is reported as needing a value
    // instead.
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
      // Baud must be a whole number: "9600.0" and "1e4" pass, "9600.5" is refused.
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
  // Checked after all options, so option order does not matter; a repeated option keeps its last
  // value.
  if (o.stream != "off" && o.stream != "text" && o.stream != "bin") {
    std::fprintf(stderr, "uartsim: --stream takes off, text or bin\n");
    return false;
  }
  // --name-file only names a pty, so it cannot be combined with --listen.
  if (!o.nameFile.empty() && !o.listen.empty()) {
    std::fprintf(stderr, "uartsim: --name-file names a pty, not a --listen socket\n");
    return false;
  }
  // --usb needs --listen and a model that usbsim::isModel accepts.
  if (!o.usb.empty() && (o.listen.empty() || !usbsim::isModel(o.usb))) {
    std::fprintf(stderr, "uartsim: --usb takes ftdi or acm, with --listen\n");
    return false;
  }
  return true;
}

