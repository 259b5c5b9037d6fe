/*
** ptydev: the device end of a pseudo-terminal that Wine maps as a COM port.
**
**   ptydev NAME_FILE LOG_FILE EXPECT_HEX REPLY_HEX SECONDS
**
** Writes the slave's path to NAME_FILE, then logs in hex to LOG_FILE every
** byte that arrives, and once the bytes received hold EXPECT_HEX, sends
** REPLY_HEX back. Ends after SECONDS or on SIGTERM: status 0 when it
** replied, 1 when it did not, 2 for a setup failure.
*/
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "pty.h"

static volatile sig_atomic_t stopping = 0;

static void onSignal(int) { stopping = 1; }

static double now()
{
  struct timespec t;
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static bool fromHex(const std::string &hex, std::string &out)
{
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out += (char)v;
  }
  return true;
}

static bool writeAll(int fd, const std::string &data, double deadline)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (now() > deadline || stopping) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    (void)poll(&p, 1, 50);
  }
  return true;
}

int main(int argc, char **argv)
{
  std::string expect, reply;
  if (argc != 6 || !fromHex(argv[3], expect) || !fromHex(argv[4], reply)) {
    fprintf(stderr, "usage: ptydev NAME_FILE LOG_FILE EXPECT_HEX REPLY_HEX SECONDS\n");
    return 2;
  }
  double deadline = now() + atof(argv[5]);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  (void)sigaction(SIGTERM, &sa, nullptr);
  (void)sigaction(SIGINT, &sa, nullptr);

  /* The slave is held open for the whole run: Wine opens and closes it
  ** several times, and with no slave open the master would read EIO. Raw
  ** from the start, before Wine applies its own settings. */
  uartbox_test::PtyPair pty;
  if (!uartbox_test::openPtyPair(&pty)) {
    perror("ptydev: pty");
    return 2;
  }
  int master = pty.master;

  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE *nameFile = fopen(tmp.c_str(), "w");
  if (nameFile == nullptr || fprintf(nameFile, "%s\n", pty.slavePath.c_str()) < 0 ||
      fclose(nameFile) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
    perror("ptydev: name file");
    return 2;
  }
  FILE *log = fopen(argv[2], "w");
  if (log == nullptr) {
    perror("ptydev: log");
    return 2;
  }

  std::string received;
  bool replied = expect.empty() && reply.empty();
  while (!stopping && now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      /* Nothing to read after all; don't spin on an error either. */
      usleep(20000);
      continue;
    }
    received.append(buf, (size_t)n);
    for (ssize_t i = 0; i < n; i++) (void)fprintf(log, "%02x", (unsigned char)buf[i]);
    (void)fflush(log);
    if (!replied && received.find(expect) != std::string::npos) {
      if (!writeAll(master, reply, deadline)) {
        perror("ptydev: reply");
        break;
      }
      replied = true;
    }
  }
  (void)fclose(log);
  (void)close(pty.slaveHold);
  (void)close(master);
  return replied ? 0 : 1;
}
