/*
** Long runs against the simulated device at 115200 baud: seeded bursts
** from the device and seeded uploads to it, with Getc at random intervals
** inside the ring's room. Nothing may be lost, doubled or reordered, and
** memory, descriptors and live objects must stay flat.
**
** UARTBOX_SOAK_SECONDS sets the length (make soak); without it a short run. The
** longest poll intervals' clear (about 33 s each) runs only with it.
*/
#include <gtest/gtest.h>

#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "ext_fixture.h"
#include "sequence.h"

extern char **environ;

using namespace testhost;

namespace {

using Clock = std::chrono::steady_clock;

double soakSeconds()
{
  const char *s = getenv("UARTBOX_SOAK_SECONDS");
  return s && *s ? atof(s) : 0;
}

/* The simulator's seeded sequence. */
std::vector<uint8_t> simSequence(size_t n, uint32_t seed)
{
  return uartbox_test::sequenceBytes(n, seed);
}

long vmRssKb()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  (void)fclose(f);
  return kb;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

} // namespace

class Soak : public ExtensionTest {
protected:
  pid_t sim = -1;

  void TearDown() override
  {
    stopSim();
    ExtensionTest::TearDown();
  }

  /* uartsim linked as COM1 in a fresh ports directory. */
  void startSim(double seconds)
  {
    std::string dir = tempDir();
    setPortsDir(dir);
    std::string secs = std::to_string((long)seconds + 120);
    const char *argv[] = {UARTBOX_SIM, "--dir",  dir.c_str(), "--port",     "COM1",
                          "--baud",    "115200", "--seconds", secs.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&sim, UARTBOX_SIM, nullptr, nullptr, const_cast<char **>(argv), environ),
              0);
    std::string link = dir + "/COM1";
    struct stat st;
    for (int i = 0; i < 200 && lstat(link.c_str(), &st) != 0; i++) settle(10);
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "uartsim did not link COM1";
  }

  void stopSim()
  {
    if (sim <= 0) return;
    (void)kill(sim, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(sim, &status, WNOHANG) == 0; i++) settle(20);
    if (waitpid(sim, &status, WNOHANG) == 0) {
      (void)kill(sim, SIGKILL);
      (void)waitpid(sim, &status, 0);
    }
    sim = -1;
  }

  void putc(const std::vector<uint8_t> &bytes)
  {
    CallResult r = call(0, Args{makeUint8(1, bytes.size(), bytes)});
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(r.output, "");
  }
  void putc(const std::string &text) { putc(std::vector<uint8_t>(text.begin(), text.end())); }
};

TEST_F(Soak, BothWaysAtLineRateNothingLostAndNothingGrows)
{
  double seconds = soakSeconds();
  if (seconds <= 0) seconds = UARTBOX_SOAK_DEFAULT_SECONDS;
  startSim(seconds);
  uint64_t seed = (uint64_t)Clock::now().time_since_epoch().count();
  if (const char *s = getenv("UARTBOX_SOAK_SEED")) seed = strtoull(s, nullptr, 0);
  printf("soak seed %llu for %.0f s\n", (unsigned long long)seed, seconds);
  std::mt19937_64 rng(seed);
  auto below = [&rng](uint64_t n) { return rng() % n; };

  static const double sleeps[] = {1, 20, 100};
  double sleepMs = sleeps[below(3)];
  ASSERT_FALSE(init(1, 0, sleepMs, 115200).raised);

  const double bytesPerSecond = 11520; /* 115200 baud, 10 bits a byte */
  uint64_t bytesIn = 0, bytesOut = 0;
  int rounds = 0, getcs = 0;
  long rssStart = -1;
  int fdsStart = -1;
  auto start = Clock::now();
  while (secondsSince(start) < seconds && !HasFailure()) {
    size_t burst = 500 + below(20000);
    size_t upload = 100 + below(8000);
    uint32_t burstSeed = (uint32_t)below(65536), uploadSeed = (uint32_t)below(65536);

    putc("BURST " + std::to_string(burst) + " " + std::to_string(burstSeed) + "\n");
    putc("RECV " + std::to_string(upload) + " " + std::to_string(uploadSeed) + "\n");
    std::vector<uint8_t> data = simSequence(upload, uploadSeed);
    for (size_t at = 0; at < data.size();) {
      size_t piece = std::min(data.size() - at, (size_t)(1 + below(3000)));
      putc(std::vector<uint8_t>(data.begin() + (long)at, data.begin() + (long)(at + piece)));
      at += piece;
    }
    bytesOut += upload;

    std::vector<uint8_t> expected = simSequence(burst, burstSeed);
    std::string reply = "RECV OK " + std::to_string(upload) + "\n";
    expected.insert(expected.end(), reply.begin(), reply.end());
    std::vector<uint8_t> got;
    auto deadline =
        Clock::now() +
        std::chrono::milliseconds((long)(1000.0 * (double)expected.size() / bytesPerSecond) + 5000);
    while (got.size() < expected.size() && Clock::now() < deadline) {
      /* Well inside the 1.4 s the ring holds at this rate. */
      settle((int)below(1000));
      CallResult r = call(1, Args{makeEmpty(DOUBLE)});
      getcs++;
      ASSERT_FALSE(r.raised);
      ASSERT_EQ(r.output, "");
      for (double v : doubles(r.outputs[0])) got.push_back((uint8_t)v);
    }
    ASSERT_EQ(got.size(), expected.size()) << "round " << rounds;
    if (got != expected) {
      size_t i = 0;
      while (got[i] == expected[i]) i++;
      FAIL() << "round " << rounds << ": first difference at byte " << i << " of " << got.size();
    }
    bytesIn += got.size();
    rounds++;

    UbxLive l = live();
    EXPECT_EQ(l.ports + l.threads + l.locks, 3);
    EXPECT_EQ(l.events, 3);
    if (rounds == 1) {
      rssStart = vmRssKb();
      fdsStart = openFdCount();
    }
  }
  long rssEnd = vmRssKb();
  int fdsEnd = openFdCount();
  printf("soak: %d rounds, %llu bytes in, %llu bytes out, %d Getc calls, Sleep %g ms, "
         "VmRSS %ld -> %ld kB, fds %d -> %d\n",
         rounds, (unsigned long long)bytesIn, (unsigned long long)bytesOut, getcs, sleepMs,
         rssStart, rssEnd, fdsStart, fdsEnd);
  RecordProperty("bytes_in", std::to_string(bytesIn));
  RecordProperty("bytes_out", std::to_string(bytesOut));
  EXPECT_EQ(fdsEnd, fdsStart);
  if (!sanitized()) {
    EXPECT_LE(rssEnd - rssStart, 2048) << "memory grows";
  }
  EXPECT_EQ(strayArrays(), 0);
  EXPECT_EQ(foreignThreadCalls(), 0);

  auto clearStart = Clock::now();
  EXPECT_EQ(runAtExit(), usageBanner());
  EXPECT_LE(secondsSince(clearStart), sleepMs / 1000 + 0.5 + 1.0);
  UbxLive after = live();
  EXPECT_EQ(after.ports + after.threads + after.locks + after.events, 0);
}

/* The poll intervals that take longest to end, each measured: the stop
** cuts the reader's pause short, and where it cannot (the wake fails) the
** pause is the clamped one. */
TEST_F(Soak, ClearAtTheLongestPollIntervalsStaysBounded)
{
  if (soakSeconds() <= 0)
    GTEST_SKIP() << "about two minutes: runs with UARTBOX_SOAK_SECONDS (make soak)";
  addPty(1);
  struct Case {
    double sleepMs;
    double pauseMs; /* as clamped */
  };
  /* 1e10 and 2^31 - 1 keep positive low words, so they clamp to the top. */
  const Case cases[] = {{5000, 5000}, {32767, 32767}, {1e10, 32767}, {2147483647, 32767}};
  for (const Case &c : cases) {
    for (bool wakeFails : {false, true}) {
      SCOPED_TRACE(std::to_string(c.sleepMs) + (wakeFails ? " without the wake" : ""));
      reload();
      ASSERT_FALSE(init(1, 0, c.sleepMs).raised);
      settle(100); /* the reader is now in its first pause: the longest wait */
      if (wakeFails) fault(UBX_OP_SetEvent, 1, ERROR_GEN_FAILURE, 1);
      auto start = Clock::now();
      EXPECT_EQ(runAtExit(), usageBanner());
      double took = secondsSince(start);
      clearFaults();
      printf("clear at Sleep %.0f%s: %.2f s\n", c.sleepMs, wakeFails ? " without the wake" : "",
             took);
      double pause = wakeFails ? c.pauseMs / 1000 : 0;
      EXPECT_GE(took, wakeFails ? pause - 0.2 : 0.45);
      EXPECT_LE(took, pause + 0.5 + 1.0);
    }
  }
}
