/*
** The simulated device as the bench drives it (--baud 0 --ack --pace-log):
** the ENQ/ACK probe through NUL filler, and a PACE run the reader leaves
** unread, whose log must account for every byte: what arrived is exactly
** the sequence without the ranges the log says the pty refused.
*/
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sequence.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets a fresh directory and its own uartsim, linked as COM1 there, and talks to it
// through that link; TearDown stops the process and removes the directory.
class SimPace : public ::testing::Test {
protected:
  std::string dir;
  pid_t sim = -1;
  int fd = -1;

  void SetUp() override
  {
    char tmpl[] = "/tmp/simpaceXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // --baud 0 takes pacing off the replies, and --seconds 120 bounds how long the simulator runs.
    const char *argv[] = {UARTBOX_SIM, "--dir",      dir.c_str(), "--baud",    "0",  "--ack",
                          "--pace-log", dir.c_str(), "--seconds", "120", nullptr};
    // Its final line goes to a file, for the totals it reports.
    posix_spawn_file_actions_t fa;
    ASSERT_EQ(posix_spawn_file_actions_init(&fa), 0);
    std::string out = dir + "/sim.out";
    ASSERT_EQ(posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                               0600),
              0);
    int rc = posix_spawn(&sim, UARTBOX_SIM, &fa, nullptr, const_cast<char **>(argv), environ);
    (void)posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    std::string link = dir + "/COM1";
    // The link appears only after uartsim has opened its pty, so the test polls for it for up to
    // 10 s.
    ASSERT_TRUE(waitFor([&] { return access(link.c_str(), F_OK) == 0; }, 10))
        << "uartsim did not link COM1";
    // Non-blocking, so take() drains whatever is there and goes back to its wait loop instead of
    // blocking.
    fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode keeps the line discipline from echoing or translating the bytes.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  }

  void TearDown() override
  {
    if (fd >= 0) (void)close(fd);
    stop();
    (void)system(("rm -rf '" + dir + "'").c_str());
  }
  void stop()
  {
    if (sim <= 0) return;
    (void)kill(sim, SIGTERM);
    int status;
    if (!waitFor([&] { return waitpid(sim, &status, WNOHANG) != 0; }, 10)) {
      (void)kill(sim, SIGKILL);
      (void)waitpid(sim, &status, 0);
    }
    // Cleared so that TearDown does not signal a process that an explicit stop() already reaped.
    sim = -1;
  }

  template <class F> static bool waitFor(F done, double seconds)
  {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void send(const std::string &s)
  {
    size_t off = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          // A full pty gives EAGAIN; the loop retries until every byte is written.
          ssize_t w = write(fd, s.data() + off, s.size() - off);
          if (w > 0) off += static_cast<size_t>(w);
          return off == s.size();
        },
        10));
  }

  // Reads until `want` bytes have come or `seconds` have passed.
  std::string take(size_t want, double seconds)
  {
    std::string got;
    (void)waitFor(
        [&] {
          char buf[65536];
          ssize_t r;
          while ((r = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
          // take may return fewer than want bytes when time runs out; the caller's EXPECT then
          // shows the shortfall.
          return got.size() >= want;
        },
        seconds);
    return got;
  }

  std::string slurp(const std::string &path)
  {
    // A file not there yet reads as empty, so the wait for END simply keeps polling.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

} // namespace

TEST_F(SimPace, AckAnswersEnqAndNulFillerLeavesCommandsWhole)
{
  // More NULs than a command line holds: they must not swallow the next line.
  send(std::string(20000, '\0'));
  send("\x05");
  EXPECT_EQ(take(1, 10), "\x06");
  send(std::string(300, '\0') + "PING\n");
  EXPECT_EQ(take(5, 10), "PONG\n");
}

TEST_F(SimPace, RefusedTagsAndArgumentsStartNothing)
{
  // A tag with a path separator, baud 0, an extra field, a negative ms and a missing ms must each
  // get ERR and start no run.
  for (const char *bad : {"PACE 115200 100 1 ../x", "PACE 115200 100 1 a/b", "PACE 0 100 1 z",
                          "PACE 115200 100 1 z extra", "PACE 115200 -5 1 z", "PACE 115200"}) {
    send(std::string(bad) + "\n");
    EXPECT_EQ(take(1, 10), "ERR " + std::string(bad) + "\n");
  }
  send("PING\n");
  EXPECT_EQ(take(5, 10), "PONG\n");
  struct stat st;
  // No log may appear anywhere, not even outside dir through the ../x tag.
  EXPECT_NE(stat((dir + "/../x.log").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/pace-z.log").c_str(), &st), 0);
}

TEST_F(SimPace, UnreadRunLogsExactlyWhatThePtyRefused)
{
  // 360,000 bytes in 0.3 s, far more than a pty holds while nobody reads.
  const uint32_t seed = 9;
  // 12,000,000 baud at 10 bits a byte is 1,200,000 bytes/s; over 300 ms that makes 360,000.
  const uint64_t total = 12000000 / 10 * 300 / 1000;
  send("PACE 12000000 300 9 unread\n");
  const std::string logPath = dir + "/pace-unread.log";
  // END is written when the run finishes, so once it is there the log is complete.
  ASSERT_TRUE(waitFor([&] { return slurp(logPath).find("END") != std::string::npos; }, 30));

  std::istringstream log(slurp(logPath));
  std::vector<std::pair<uint64_t, uint64_t>> refused;
  uint64_t emitted = 0, delivered = 0, lastT = 0, refusedTotal = 0;
  double lastWall = 0;
  for (std::string line; std::getline(log, line);) {
    double wall;
    unsigned long long a, b;
    if (sscanf(line.c_str(), "T %lf %llu", &wall, &a) == 2) {
      EXPECT_GE(wall, lastWall);
      EXPECT_GE(a, lastT);
      lastWall = wall;
      lastT = a;
    } else if (sscanf(line.c_str(), "D %llu %llu", &a, &b) == 2) {
      EXPECT_LT(a, b);
      if (!refused.empty()) {
        // Strictly greater: a range ends only when a write takes bytes, so two ranges never touch.
        EXPECT_GT(a, refused.back().second);
      }
      refused.push_back({a, b});
      refusedTotal += b - a;
    } else if (sscanf(line.c_str(), "END %llu %llu", &a, &b) == 2) {
      emitted = a;
      delivered = b;
    } else {
      ADD_FAILURE() << "log line: " << line;
    }
  }
  EXPECT_EQ(emitted, total);
  EXPECT_EQ(lastT, total);
  EXPECT_GT(refusedTotal, 0u);
  // Every emitted byte is either delivered or inside a D range.
  EXPECT_EQ(delivered + refusedTotal, emitted);

  // The delivered bytes still sit in the pty, since nothing was read during the run.
  std::string got = take(delivered, 30);
  std::vector<uint8_t> seq = uartbox_test::sequenceBytes(emitted, seed);
  std::string expected;
  size_t at = 0;
  for (auto &r : refused) {
    // Keeps the sequence between refused ranges: ranges [4000, 9000) and [12000, 20000) keep [0,
    // 4000), [9000, 12000) and [20000, emitted).
    expected.append(seq.begin() + static_cast<long>(at), seq.begin() + static_cast<long>(r.first));
    at = r.second;
  }
  expected.append(seq.begin() + static_cast<long>(at), seq.end());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes received are not the sequence less the refused ranges";

  // The final line counts the run: what the pty took as sent, the rest as
  // overrun (PACE itself answers nothing).
  stop();
  unsigned long long sent = 0, overrun = 0;
  std::string last = slurp(dir + "/sim.out");
  size_t at2 = last.find("stopped:");
  ASSERT_NE(at2, std::string::npos) << last;
  // %*u skips the received and dropped counts.
  ASSERT_EQ(sscanf(last.c_str() + at2, "stopped: received %*u bytes, sent %llu bytes, dropped %*u "
                                       "samples, %llu bytes overrun",
                   &sent, &overrun),
            2)
      << last;
  EXPECT_EQ(sent, delivered);
  EXPECT_EQ(overrun, refusedTotal);
}
