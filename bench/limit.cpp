/*
** limit: what a plain program gets from the same tty with non-blocking
** read() in a loop; the reference every benchmark row is held against.
**
**   limit flood PORT N SEED [BUSY]       bulk intake: prints "rate_Bps lost";
**                                        with BUSY, reads nothing for BUSY s
**                                        while the pty holds the device, and
**                                        the rate is that after the first read
**   limit pace PORT BAUD MS SEED TAG OUT [EVERY]
**                                        reads a paced run without a pause, or
**                                        drains what is there every EVERY ms
**                                        (on a fixed schedule) and sleeps between;
**                                        writes OUT.bin and OUT.drains
**   limit rtt PORT COUNT                 request-to-reply times in ms
**   limit idle PORT SLEEPMS SECS [BAUD]  CPU % of a core polling every SLEEPMS
**   limit putc PORT N REPS               ms for write() + tcdrain() of N bytes
**   limit calls PORT REPS                us per empty read() and per TIOCMGET
** Output: "metric value" lines. Every wait is bounded.
*/
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "sequence.h"

static double mono(void)
{
  struct timespec ts;
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double wall(void)
{
  struct timespec ts;
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double cpuSeconds(void)
{
  struct rusage u;
  (void)getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec * 1e-6;
}

static void sleepMs(int ms)
{
  if (ms <= 0) {
    (void)sched_yield();
    return;
  }
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

static int openPort(const char *path)
{
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    perror(path);
    exit(2);
  }
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    (void)cfsetspeed(&t, B115200);
    (void)tcsetattr(fd, TCSANOW, &t);
  }
  (void)tcflush(fd, TCIOFLUSH);
  return fd;
}

static void sendAll(int fd, const char *s, size_t n)
{
  double end = mono() + 2.0;
  while (n > 0 && mono() < end) {
    ssize_t w = write(fd, s, n);
    if (w > 0) {
      s += w;
      n -= (size_t)w;
    } else {
      sleepMs(1);
    }
  }
}

static void sendText(int fd, const char *s) { sendAll(fd, s, strlen(s)); }

static void sleepUntil(double t)
{
  double d = t - mono();
  if (d <= 0) return;
  struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

static int flood(const char *port, long n, long seed, double busy)
{
  int fd = openPort(port);
  uint8_t *buf = (uint8_t *)malloc((size_t)n + 65536);
  char cmd[64];
  long got = 0, held = 0;
  if (!buf) return 2;
  (void)snprintf(cmd, sizeof cmd, "BURST %ld %ld\n", n, seed);
  double t0 = mono(), last = t0;
  sendText(fd, cmd);
  if (busy > 0) {
    sleepUntil(t0 + busy);
    ssize_t r = read(fd, buf, (size_t)(n + 65536));
    held = got = r > 0 ? r : 0;
    t0 = last = mono();
  }
  while (got < n && mono() - last < 2.0) {
    ssize_t r = read(fd, buf + got, (size_t)(n + 65536 - got));
    if (r > 0) {
      got += r;
      last = mono();
    }
  }
  uartbox_test::Sequence seq((uint32_t)seed);
  long lost = n, i;
  for (i = 0; i < got && i < n; i++)
    if (buf[i] != seq.next()) break;
  lost = n - i;
  printf("rate_Bps %.1f\nlost %ld\n", last > t0 ? (double)(got - held) / (last - t0) : 0.0, lost);
  free(buf);
  (void)close(fd);
  return 0;
}

static int pace(const char *port, long baud, long ms, long seed, const char *tag, const char *out,
                double everyMs)
{
  int fd = openPort(port);
  size_t cap = (size_t)((double)baud / 10.0 * ((double)ms / 1000.0 + 1.0)) + 65536;
  uint8_t *buf = (uint8_t *)malloc(cap);
  size_t got = 0;
  char cmd[128], path[1024];
  if (!buf) return 2;
  (void)snprintf(path, sizeof path, "%s.drains", out);
  FILE *drains = fopen(path, "w");
  if (!drains) {
    free(buf);
    (void)close(fd);
    return 2;
  }
  (void)snprintf(cmd, sizeof cmd, "PACE %ld %ld %ld %s\n", baud, ms, seed, tag);
  sendText(fd, cmd);
  double t0 = mono(), end = t0 + (double)ms / 1000.0 + 0.4;
  if (everyMs <= 0) {
    while (mono() < end && got < cap) {
      ssize_t r = read(fd, buf + got, cap - got);
      if (r > 0) got += (size_t)r;
    }
    fprintf(drains, "%.6f %zu\n", wall(), got);
  } else {
    for (long k = 1;; k++) {
      double due = t0 + (double)k * everyMs / 1000.0;
      if (due > end) due = end;
      sleepUntil(due);
      size_t before = got;
      ssize_t r;
      while (got < cap && (r = read(fd, buf + got, cap - got)) > 0) got += (size_t)r;
      fprintf(drains, "%.6f %zu\n", wall(), got - before);
      if (due >= end || got >= cap) break;
    }
  }
  (void)fclose(drains);
  (void)snprintf(path, sizeof path, "%s.bin", out);
  FILE *f = fopen(path, "wb");
  if (f) {
    (void)fwrite(buf, 1, got, f);
    (void)fclose(f);
  }
  free(buf);
  (void)close(fd);
  return 0;
}

static int rtt(const char *port, int count)
{
  int fd = openPort(port);
  uint8_t b;
  srand(7);
  for (int i = 0; i < count; i++) {
    double gap = mono() + (rand() % 2000) * 1e-6; /* decorrelate from the device's poll */
    while (mono() < gap) {}
    const char req = 0x05;
    double t0 = mono();
    sendAll(fd, &req, 1);
    int ok = 0;
    while (mono() - t0 < 2.0) {
      if (read(fd, &b, 1) == 1 && b == 0x06) {
        ok = 1;
        break;
      }
    }
    if (ok) printf("rtt_ms %.4f\n", (mono() - t0) * 1e3);
  }
  (void)close(fd);
  return 0;
}

static int idle(const char *port, int ms, double secs, long baud)
{
  int fd = openPort(port);
  uint8_t buf[16384];
  char cmd[128];
  if (baud > 0) {
    (void)snprintf(cmd, sizeof cmd, "PACE %ld %ld 3 limitcpu\n", baud, (long)(secs * 1000 + 500));
    sendText(fd, cmd);
  }
  sleepMs(200);
  double c0 = cpuSeconds(), t0 = mono();
  while (mono() - t0 < secs) {
    while (read(fd, buf, sizeof buf) > 0) {}
    sleepMs(ms);
  }
  printf("cpu_pct %.4f\n", (cpuSeconds() - c0) / (mono() - t0) * 100.0);
  (void)close(fd);
  return 0;
}

static int putc_(const char *port, int n, int reps)
{
  int fd = openPort(port);
  char *buf = (char *)calloc((size_t)n, 1);
  if (!buf) return 2;
  for (int i = 0; i < reps; i++) {
    double t0 = mono();
    sendAll(fd, buf, (size_t)n);
    (void)tcdrain(fd);
    printf("putc_ms %.4f\n", (mono() - t0) * 1e3);
    sleepMs(20);
  }
  free(buf);
  (void)close(fd);
  return 0;
}

static int calls(const char *port, int reps)
{
  int fd = openPort(port);
  uint8_t b[16];
  int bits;
  double t0 = mono();
  for (int i = 0; i < reps; i++) (void)!read(fd, b, sizeof b);
  printf("getc_us %.4f\n", (mono() - t0) / reps * 1e6);
  t0 = mono();
  for (int i = 0; i < reps; i++) (void)ioctl(fd, TIOCMGET, &bits);
  printf("getflag_us %.4f\n", (mono() - t0) / reps * 1e6);
  (void)close(fd);
  return 0;
}

int main(int argc, char **argv)
{
  if (argc >= 5 && !strcmp(argv[1], "flood"))
    return flood(argv[2], atol(argv[3]), atol(argv[4]), argc >= 6 ? atof(argv[5]) : 0.0);
  if (argc >= 8 && !strcmp(argv[1], "pace"))
    return pace(argv[2], atol(argv[3]), atol(argv[4]), atol(argv[5]), argv[6], argv[7],
                argc >= 9 ? atof(argv[8]) : 0);
  if (argc >= 4 && !strcmp(argv[1], "rtt")) return rtt(argv[2], atoi(argv[3]));
  if (argc >= 5 && !strcmp(argv[1], "idle"))
    return idle(argv[2], atoi(argv[3]), atof(argv[4]), argc >= 6 ? atol(argv[5]) : 0);
  if (argc >= 5 && !strcmp(argv[1], "putc")) return putc_(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc >= 4 && !strcmp(argv[1], "calls")) return calls(argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: limit flood|pace|rtt|idle|putc|calls PORT ...\n");
  return 2;
}
