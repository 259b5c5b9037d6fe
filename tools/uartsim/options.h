// uartsim's options, as its command line sets them.

#ifndef UARTBOX_TOOLS_UARTSIM_OPTIONS_H
#define UARTBOX_TOOLS_UARTSIM_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>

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
  bool crlf = false;         // the text stream's lines end in CR/LF
};

// What the options take. Beyond these the pacing and the stream's clock
// would overflow, a sample line would not fit its buffer, and --sequence
// would not fit in memory (16 MB, as much as RECV checks).
constexpr double kMaxBaud = 1e9;
constexpr double kMaxRate = 1e6;
constexpr double kMaxWave = 1000.0;
constexpr double kMaxSeconds = 1e9;
constexpr unsigned long long kMaxSequence = 1ull << 24;
constexpr unsigned long kMaxPaceMs = 3600000;

// False, having said why on stderr, when the command line is not one
// uartsim takes; --help prints the usage and exits.
bool parseArgs(int argc, char **argv, Options &o);
// The options, then the commands the device answers on the line.
void usage(FILE *f);

// Pairs of hex digits from p on, as bytes; p ends after the last pair.
std::string hexPairs(const char *&p);

#endif
