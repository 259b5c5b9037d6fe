/*
** Random calls through the test host, before Init and with the port open:
** argument counts, output counts, classes, shapes and values a caller could
** pass. Every call must end in one of the outcomes the extension names, and
** leave the host only arrays it can use.
**
** UARTBOX_FUZZ_SEED repeats a run; UARTBOX_FUZZ_SECONDS runs rounds for that
** long instead of the short default (make fuzz).
*/
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ext_fixture.h"

using namespace testhost;

namespace {

// handlePutc's text for a first argument that is not uint8; an open port must print exactly this
// for such a call and set no output.
const char REFUSAL[] = "This program supports only uint8 array data\n";

// Edge values for hostScalarToInt and the settings. 9223372036854775808.0 is the first value
// refused (range is v < 2^63) and gives 0, while its negative is kept. 4294967304.0 keeps its low
// 32 bits, 8, a valid ByteSize. 263 and 264 mask to 7 and 8. 1.49, 1.5, 1.99 and 2 sit on the
// StopBits thresholds. 32767 and 32768 straddle POLL_MAX_MS.
const double SPECIALS[] = {
    0.0,
    -0.0,
    1,
    -1,
    NAN,
    INFINITY,
    -INFINITY,
    1e300,
    -1e300,
    9223372036854775808.0,
    -9223372036854775808.0,
    18446744073709551616.0,
    2147483648.0,
    -2147483648.0,
    2147483647.0,
    4294967296.0,
    4294967304.0,
    4.9e-324,
    0.5,
    1.49,
    1.5,
    1.99,
    2,
    2.5,
    3,
    4,
    5,
    7,
    8,
    9,
    263,
    264,
    9600,
    115200,
    32767,
    32768,
    1e12,
    1e10,
    -7,
};

// Port names for makeDevicePath's length rule: four or five characters pass it, any other count
// gives 331. The tenth entry is C, O, NUL, 1, kept as two literals so the NUL does not join the 1.
const char *const WORDS[] = {
    "COM1",
    "COM2",
    "COM10",
    "COM99",
    "com1",
    "CoM1",
    "COM0",
    "COM01",
    "COM1\x01",
    "CO\0"
    "1",
    "\\\\.\\",
    "COMx",
    "COM100",
    "",
    "/dev",
    "/nonexistent/ttyUSB0",
};

// Everything draws from this one 64-bit generator, so a seed repeats the whole run; below needs n
// above 0.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  size_t below(size_t n) { return (size_t)(g() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; }
};

struct Shape {
  size_t m, n;
};

// Of 100 draws: 35 give a scalar and 20 an empty shape. 35 give up to 4x8 and 9 give a row of 100
// to 20099. The last one gives a million elements, only where allowHuge holds and the class is
// neither cell nor struct.
Shape randomShape(Rng &r, ArrayClass cls, bool allowHuge)
{
  size_t k = r.below(100);
  if (k < 35) return {1, 1};
  if (k < 55) {
    // 2^40 by 0 has a zero element count, so the gateway's product stays 0 and the call reads as
    // Getc.
    const Shape empties[] = {
        {0, 0}, {1, 0}, {0, 1}, {0, 5}, {(size_t)1 << 40, 0}, {0, (size_t)1 << 40}};
    return empties[r.below(6)];
  }
  if (k < 90) return {1 + r.below(4), 1 + r.below(8)};
  if (k < 99 || !allowHuge || cls == CELL || cls == STRUCT) return {1, 100 + r.below(20000)};
  return {1, 1000000};
}

double randomValue(Rng &r)
{
  if (r.chance(0.7)) return SPECIALS[r.below(sizeof SPECIALS / sizeof SPECIALS[0])];
  return std::uniform_real_distribution<double>(-1e6, 1e6)(r.g);
}

/* Char arrays of 0 to 8 characters in any 2-D shape, from the words above
** or random bytes. */
mxArray *randomChar(Rng &r, std::string &what)
{
  std::string text;
  if (r.chance(0.6)) {
    size_t i = r.below(sizeof WORDS / sizeof WORDS[0]);
    // Index 9 is the name with a NUL inside; built from the bare pointer it would stop at two
    // characters, so its length 4 is given.
    text = i == 9 ? std::string("CO\0"
                                "1",
                                4)
                  : std::string(WORDS[i]);
  } else {
    // Random text may hold any byte, NUL included, at 0 to 8 characters.
    size_t len = r.below(9);
    for (size_t i = 0; i < len; i++) text.push_back((char)r.below(256));
  }
  size_t len = text.size();
  Shape s{1, len};
  // A reshape is kept only when the rows divide the length: 6 characters with 3 rows become 3x2,
  // with 4 rows they stay 1x6.
  if (len > 1 && r.chance(0.3)) {
    size_t rows = 1 + r.below(len);
    if (len % rows == 0) s = {rows, len / rows};
  }
  what += "char " + std::to_string(s.m) + "x" + std::to_string(s.n);
  return makeCharMatrix(s.m, s.n, text);
}

mxArray *randomArray(Rng &r, bool allowHuge, std::string &what)
{
  static const ArrayClass classes[] = {DOUBLE, DOUBLE,  DOUBLE, UINT8, UINT8, CHAR,
                                       CHAR,   LOGICAL, SINGLE, CELL,  STRUCT};
  // Double is three entries in eleven and uint8 and char two each, so the classes the gateway acts
  // on come up most.
  ArrayClass cls = classes[r.below(sizeof classes / sizeof classes[0])];
  if (cls == CHAR) return randomChar(r, what);
  Shape s = randomShape(r, cls, allowHuge);
  static const char *const NAMES[] = {"double", "uint8", "char",  "logical",
                                      "single", "cell",  "struct"};
  what += std::string(NAMES[cls]) + " " + std::to_string(s.m) + "x" + std::to_string(s.n);
  size_t count = s.m * s.n;
  if (cls == DOUBLE) {
    std::vector<double> v(count < 64 ? count : 64);
    for (double &x : v) x = randomValue(r);
    // A scalar's exact value goes into the trace at 17 digits, so a failing call can be rebuilt.
    if (count == 1) {
      char buf[40];
      (void)snprintf(buf, sizeof buf, " [%.17g]", v[0]);
      what += buf;
    }
    return makeDouble(s.m, s.n, v);
  }
  if (cls == UINT8 || cls == LOGICAL) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes) b = (uint8_t)r.g();
    mxArray *a = makeUint8(s.m, s.n, bytes);
    if (cls == UINT8) return a;
    // The bytes are drawn either way, so the generator advances the same for uint8 and logical.
    destroy(a);
    return makeEmpty(LOGICAL, s.m, s.n); /* zeros: as good as any for a logical */
  }
  return makeEmpty(cls, s.m, s.n);
}

std::string trimBanner(const std::string &out, bool *hadBanner)
{
  std::string banner = usageBanner();
  *hadBanner = out.size() >= banner.size() &&
               out.compare(out.size() - banner.size(), banner.size(), banner) == 0;
  // Only a banner at the very end counts; what precedes it is the console text the checks compare.
  return *hadBanner ? out.substr(0, out.size() - banner.size()) : out;
}

/* COMn as the port layer reads it: what exists is COM1 only. */
bool namesCom1(const std::string &path)
{
  // Strips the device-namespace prefix of five-character names, so COM10 and the like never match.
  std::string name = path.compare(0, 4, "\\\\.\\") == 0 ? path.substr(4) : path;
  return name.size() == 4 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' &&
         (name[2] | 0x20) == 'm' && name[3] == '1';
}

/* The outcome of a call before Init (the open itself always fails here),
** checked against the shapes the gateway and the line settings produce. */
void checkClosedCall(const Args &args, const CallResult &r, std::map<std::string, int> &seen)
{
  // The build date, as the probe's failure line prints it.
  const std::string date = __DATE__;
  bool banner = false;
  std::string head = trimBanner(r.output, &banner);
  size_t site = head.rfind("Error in uartbox[");
  // 17 is the length of "Error in uartbox[", so the three characters after it are the site code.
  seen[site == std::string::npos ? "?" : head.substr(site + 17, 3)]++;
  EXPECT_TRUE(r.raised) << "a failed Init must end in the host's error";
  EXPECT_TRUE(banner) << "an error exit ends with the banner";
  EXPECT_EQ(r.errorText, " ");
  for (mxArray *out : r.outputs) EXPECT_EQ(out, nullptr);

  size_t nrhs = args.arrays.size();
  if (nrhs != 6 && nrhs != 7) {
    EXPECT_EQ(head, "Error in uartbox[315]\n");
    return;
  }
  const mxArray *port = args.arrays[0];
  size_t count = mxGetM(port) * mxGetN(port);
  std::vector<char> text(count + 1);
  // The same test as makeDevicePath's device-path branch, with room for the whole name so
  // mxGetString does not fail on length.
  if (classOf(port) == CHAR && count >= 1 && mxGetString(port, text.data(), count + 1) == 0 &&
      text[0] == '/') {
    /* A device path: taken whole, refused with a NUL inside. */
    std::string name(text.data(), count);
    if (name.find('\0') != std::string::npos) {
      EXPECT_EQ(head, "Error in uartbox[334]\n");
      return;
    }
    // Any of error 1, 2 or 206 from the probe of a path that does not exist is accepted, followed
    // by exit 336.
    static const std::regex refused("CreateFile Failed GetLastError = (1|2|206) uartbox line 84 "
                                    "[A-Z][a-z]{2} [ 0-9]{2} [0-9]{4}\nError in uartbox\\[336\\]\n");
    std::string echo = "[Port=" + name + ",";
    ASSERT_EQ(head.compare(0, echo.size(), echo), 0) << head;
    EXPECT_TRUE(std::regex_match(head.substr(echo.size()), refused)) << head;
    return;
  }
  if (count != 4 && count != 5) {
    EXPECT_EQ(head, "Error in uartbox[331]\n");
    return;
  }
  // Four or five elements of another class reach mxGetString and fail there, hence 334 and not
  // 331.
  if (classOf(port) != CHAR) {
    EXPECT_EQ(head, "Error in uartbox[334]\n");
    return;
  }
  char buf[8] = {0};
  ASSERT_EQ(mxGetString(port, buf, 6), 0);
  std::string path = (count == 5 ? std::string("\\\\.\\") : std::string()) + buf;
  std::string echo = "[Port=" + path + ",";
  ASSERT_EQ(head.compare(0, echo.size(), echo), 0) << head;
  std::string rest = head.substr(echo.size());
  // Names other than COM1 fail at the probe with error 2 before any line setting is parsed.
  if (!namesCom1(path)) {
    EXPECT_EQ(rest, "CreateFile Failed GetLastError = 2 uartbox line 84 " + date +
                        "\nError in uartbox[336]\n");
    return;
  }
  // The class check comes before the first echo, so the rest holds nothing but 111.
  for (size_t i = 1; i <= 5; i++) {
    if (classOf(args.arrays[i]) != DOUBLE) {
      EXPECT_EQ(rest, "Error in uartbox[111]\n");
      return;
    }
  }
  // 120 follows the ByteSize echo; 125 also follows it, since the parity is echoed only when
  // valid. Otherwise the full echo comes, then the refused open at 197 with error 5, then 338.
  static const std::regex settings(
      "BaudRate=-?[0-9]+,ByteSize=([0-9]+),"
      "(Error in uartbox\\[120\\]\n|Error in uartbox\\[125\\]\n|"
      "Parity=(0\\(none\\)|1\\(odd\\)|2\\(even\\)|3\\(mark\\)|4\\(space\\)),"
      "StopBits=(1\\(1bit\\)|1\\.5\\(1\\.5bit\\)|2\\(2bit\\)),"
      "(Xon/Xoff=1|Hardware=2|DISABLE|None=0),Sleep=-?[0-9]+\\(mS\\)\\]\n"
      "CreateFile Failed GetLastError = 5 uartbox line 197 [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4}\n"
      "Error in uartbox\\[338\\]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rest, m, settings)) << rest;
  // ByteSize is echoed after masking to a byte, so 263 prints 7 and passes; 120 must appear
  // exactly when the printed size is neither 7 nor 8.
  int byteSize = atoi(m[1].str().c_str());
  EXPECT_LT(byteSize, 256);
  EXPECT_EQ(m[2].str() == "Error in uartbox[120]\n", byteSize != 7 && byteSize != 8) << rest;
}

class Fuzz : public ExtensionTest {
protected:
  uint64_t seed = 0;
  double seconds = 0;
  long calls = 0;
  std::map<std::string, int> seen; /* outcomes met, for the summary */

  void SetUp() override
  {
    ExtensionTest::SetUp();
    const char *s = getenv("UARTBOX_FUZZ_SEED");
    // Base 0 takes decimal, hex or octal; with no seed the clock picks one, printed below so it
    // can be given back.
    seed = s && *s ? strtoull(s, nullptr, 0)
                   : (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    const char *d = getenv("UARTBOX_FUZZ_SECONDS");
    // Zero seconds still runs one round, as the test's loop checks the time only after it.
    seconds = d && *d ? atof(d) : 0;
    printf("fuzz seed %llu (UARTBOX_FUZZ_SEED repeats it)\n", (unsigned long long)seed);
    RecordProperty("seed", std::to_string(seed));
  }

  /* Calls before Init. Every open fails (the probe's open succeeds, the
  ** real one is refused), so any argument list reaches as far as it can. */
  void closedRound(Rng &r, int n)
  {
    for (int i = 0; i < n && !HasFatalFailure(); i++, calls++) {
      std::string what;
      Args args;
      // Half the calls have Init's six or seven arguments, so most reach past the count check.
      size_t nrhs = r.chance(0.5) ? 6 + r.below(2) : r.below(11);
      for (size_t k = 0; k < nrhs; k++) {
        what += k ? ", " : "";
        if (k == 0 && r.chance(0.3)) {
          what += "'COM1'";
          args.arrays.push_back(makeChar("COM1"));
        } else if (k == 0 && r.chance(0.6)) args.arrays.push_back(randomChar(r, what));
        else if (k > 0 && r.chance(k <= 5 ? 0.9 : 0.5)) {
          /* Often a valid byte size and parity, so later checks are reached. */
          static const double byteSizes[] = {7, 8, 263, 7.9};
          // 263 and 7.9 both become ByteSize 7; parity 0 to 4 is valid.
          double v = k == 2 && r.chance(0.6)   ? byteSizes[r.below(4)]
                     : k == 3 && r.chance(0.6) ? (double)r.below(5)
                                               : randomValue(r);
          char buf[40];
          (void)snprintf(buf, sizeof buf, "%.17g", v);
          what += buf;
          args.arrays.push_back(makeScalar(v));
        } else args.arrays.push_back(randomArray(r, false, what));
      }
      int nlhs = (int)r.below(6);
      SCOPED_TRACE("seed " + std::to_string(seed) + " call " + std::to_string(calls) + ": nlhs " +
                   std::to_string(nlhs) + " (" + what + ")");
      // Armed before every call, so with COM1 the probe's open goes through and the real open is
      // refused with access denied.
      fault(UBX_OP_CreateFileA, 2, ERROR_ACCESS_DENIED);
      CallResult res = call(nlhs, args);
      checkClosedCall(args, res, seen);
    }
    // Cleared so the open round's Init can succeed.
    clearFaults();
  }

  /* Calls on an open port, with the device sending a counted stream and
  ** taking everything sent: at the end both directions must match. */
  void openRound(Rng &r, int master, int n)
  {
    // Mode 1 is left out: the counted stream carries every byte value, and XON/XOFF would take
    // 0x11 and 0x13 as flow control.
    static const double flows[] = {0, 2, 3, 4, 5, 6, 7};
    static const double sleeps[] = {0, 1, 5, 20};
    CallResult opened = init(1, flows[r.below(7)], sleeps[r.below(4)]);
    ASSERT_FALSE(opened.raised) << opened.output;

    std::vector<uint8_t> deviceSent, hostGot, hostSent;
    // The stream counts modulo 256, so an order or loss mismatch shows in the final comparison.
    uint8_t next = 0;
    for (int i = 0; i < n && !HasFatalFailure(); i++, calls++) {
      if (r.chance(0.2)) {
        std::vector<uint8_t> chunk(1 + r.below(300));
        for (uint8_t &b : chunk) b = next++;
        deviceWrite(master, chunk);
        deviceSent.insert(deviceSent.end(), chunk.begin(), chunk.end());
      }
      std::string what;
      Args args;
      size_t nrhs = r.below(11);
      int nlhs = (int)r.below(6);
      /* Far from the ring's size, so that nothing may be dropped. */
      bool mustDrain = deviceSent.size() - hostGot.size() > 8000;
      if (mustDrain) {
        nrhs = 1;
        nlhs = 1;
      }
      for (size_t k = 0; k < nrhs; k++) {
        what += k ? ", " : "";
        if (k == 0 && mustDrain) {
          what += "[]";
          args.arrays.push_back(makeEmpty(DOUBLE));
        } else args.arrays.push_back(randomArray(r, true, what));
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + " call " + std::to_string(calls) + ": nlhs " +
                   std::to_string(nlhs) + " (" + what + ")");
      CallResult res = call(nlhs, args);
      const mxArray *first = nrhs ? args.arrays[0] : nullptr;
      size_t firstCount = first ? mxGetM(first) * mxGetN(first) : 0;

      if (nlhs == 0 && nrhs == 0) {
        seen["354"]++;
        EXPECT_TRUE(res.raised);
        EXPECT_EQ(res.output, "Error in uartbox[354]\n" + usageBanner());
        continue;
      }
      EXPECT_FALSE(res.raised) << res.output;
      // Four outputs make the call Getflag, whatever the arguments.
      if (nlhs == 4) {
        seen["getflag"]++;
        EXPECT_EQ(res.output, "");
        for (mxArray *out : res.outputs) {
          ASSERT_NE(out, nullptr);
          EXPECT_EQ(doubles(out), std::vector<double>{0}) << "a pseudo-terminal has no modem lines";
        }
        continue;
      }
      for (size_t k = 1; k < res.outputs.size(); k++) EXPECT_EQ(res.outputs[k], nullptr);
      // No argument or zero elements reads like Getc: a 1-by-N double of bytes 0 to 255, appended
      // to what the host got.
      if (nrhs == 0 || firstCount == 0) {
        seen["getc"]++;
        EXPECT_EQ(res.output, "");
        ASSERT_NE(res.outputs[0], nullptr);
        EXPECT_EQ(classOf(res.outputs[0]), DOUBLE);
        EXPECT_EQ(mxGetM(res.outputs[0]), 1u);
        for (double v : doubles(res.outputs[0])) {
          ASSERT_TRUE(v >= 0 && v <= 255 && v == floor(v)) << v;
          hostGot.push_back((uint8_t)v);
        }
        continue;
      }
      EXPECT_EQ(res.outputs[0], nullptr);
      // A non-empty first argument is Putc; only uint8 is sent, any other class prints the
      // refusal.
      seen[classOf(first) == UINT8 ? "putc" : "refused"]++;
      if (classOf(first) == UINT8) {
        EXPECT_EQ(res.output, "");
        const uint8_t *bytes = (const uint8_t *)mxGetPr(first);
        hostSent.insert(hostSent.end(), bytes, bytes + firstCount);
      } else {
        EXPECT_EQ(res.output, REFUSAL);
      }
    }

    // Reads the remainder bounded by 5000, then both directions must match byte for byte.
    std::vector<double> rest = getcUntil(deviceSent.size() - hostGot.size(), 5000);
    for (double v : rest) hostGot.push_back((uint8_t)v);
    EXPECT_TRUE(hostGot == deviceSent)
        << "device to host: " << deviceSent.size() << " bytes sent, " << hostGot.size() << " came";
    std::vector<uint8_t> arrived = received(hostSent.size(), 20000);
    EXPECT_TRUE(arrived == hostSent)
        << "host to device: " << hostSent.size() << " bytes sent, " << arrived.size() << " came";
    EXPECT_EQ(strayArrays(), 0);
    EXPECT_EQ(foreignThreadCalls(), 0);

    // The at-exit handler releases the port and prints the banner; afterwards no port, thread,
    // lock or event may remain.
    EXPECT_EQ(runAtExit(), usageBanner());
    UbxLive after = live();
    EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
    reload();
  }
};

} // namespace

TEST_F(Fuzz, RandomCallsBeforeAndAfterInitEndAsDesigned)
{
  int master = addPty(1);
  startReceiving(master);
  Rng r(seed);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  // At least one closed and one open round run; further rounds run while nothing failed and time
  // remains.
  do {
    closedRound(r, 500);
    openRound(r, master, 500);
    rounds++;
  } while (!HasFailure() && secondsSince(start) < seconds);
  std::string summary;
  for (const auto &kv : seen) summary += " " + kv.first + ":" + std::to_string(kv.second);
  printf("fuzz: %ld calls in %d rounds;%s\n", calls, rounds, summary.c_str());
  RecordProperty("calls", std::to_string(calls));
}
