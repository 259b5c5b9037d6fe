// ttycheck: runs in the lab's guest against a serial device that uartsim
// plays over usb-redir (uartsim --usb), through the guest's own driver.
//
//   ttycheck DEVICE ftdi|acm RXLOG [NAME]
//
// RXLOG is uartsim's --log of what it received (the lab's DIR/usb<i>.rx);
// NAME, uartsim's --port (the lab's usb<i>), makes ID? prove the device is
// the one meant.
// Checks, each bounded: all 256 byte values both ways; LINES reaching
// TIOCMGET and the driver's change counters; LINEERR reaching
// TIOCGICOUNT; MODEM? showing what termios and TIOCMSET set; on the FTDI,
// a write held while CTS is off under CRTSCTS; UNPLUG making the node go
// and come back. Prints "ok ..." or "FAIL ..." per check; the exit status
// is the number of failures.

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int failures = 0;
void report(bool ok, const std::string &name, const std::string &detail)
{
  std::printf("%s %s%s%s\n", ok ? "ok" : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

struct Port {
  std::string path;
  bool ftdi = true;
  int fd = -1;
  std::string in; // read, not yet consumed

  bool open()
  {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }
  void close()
  {
    if (fd >= 0) ::close(fd);
    fd = -1;
    in.clear();
  }

  // Raw at `speed` with CLOCAL, plus `cflag` (CSIZE replaces the 8 bits).
  bool setup(speed_t speed, tcflag_t cflag = 0)
  {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CRTSCTS | PARENB | PARODD | CMSPAR | CSTOPB);
    if (cflag & CSIZE) t.c_cflag &= ~CSIZE;
    t.c_cflag |= cflag;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
  }

  bool write(const std::string &s, double seconds = 10)
  {
    size_t done = 0;
    double end = now() + seconds;
    while (done < s.size()) {
      ssize_t w = ::write(fd, s.data() + done, s.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (now() > end) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, 50);
    }
    return true;
  }

  // Reads whatever comes within `ms`; false when the port failed or hung up.
  bool pump(int ms)
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) in.append(buf, static_cast<size_t>(r));
    return r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR));
  }

  // Waits for `token` in the input; consumes through it. got: what came before.
  bool until(const std::string &token, double seconds, std::string *got = nullptr)
  {
    double end = now() + seconds;
    for (;;) {
      size_t at = in.find(token);
      if (at != std::string::npos) {
        if (got) *got = in.substr(0, at);
        in.erase(0, at + token.size());
        return true;
      }
      if (now() > end || !pump(50)) return false;
    }
  }

  // A request line and the line that answers it, starting with `prefix`
  // after the NULs that line errors bring.
  bool ask(const std::string &line, const std::string &prefix, std::string *answer)
  {
    if (!write(line + "\n")) return false;
    std::string got;
    double end = now() + 10;
    while (now() < end && until("\n", end - now(), &got)) {
      got.erase(0, got.find_first_not_of('\0'));
      if (got.rfind(prefix, 0) == 0) {
        *answer = got;
        return true;
      }
    }
    return false;
  }

  // Until the input has been quiet for 100 ms; a stream an earlier user
  // left on is turned off first, else the input would never settle.
  void drain()
  {
    (void)tcflush(fd, TCIOFLUSH);
    (void)write("STREAM OFF\n");
    double end = now() + 10;
    while (now() < end && pump(100) && !in.empty()) in.clear();
  }

  int modem()
  {
    int m = 0;
    return ioctl(fd, TIOCMGET, &m) == 0 ? m : -1;
  }
};

std::string hex(const unsigned char *p, size_t n)
{
  std::string s;
  for (size_t i = 0; i < n; ++i) s += format("%02X", p[i]);
  return s;
}

void allBytes(Port &port, const char *rxlog)
{
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  // Device to host: SEND lines of 64 bytes each (a command line holds 256).
  std::string got;
  bool ok = true;
  for (int part = 0; part < 4 && ok; ++part)
    ok = port.write("SEND " + hex(all + part * 64, 64) + "\n");
  double end = now() + 20;
  while (ok && port.in.size() < 256 && now() < end) ok = port.pump(50);
  ok = ok && port.in.size() == 256 && std::memcmp(port.in.data(), all, 256) == 0;
  report(ok, "device-to-host 256 values",
         ok ? "" : format("got %zu bytes, first %s", port.in.size(),
                          hex(reinterpret_cast<const unsigned char *>(port.in.data()),
                              std::min<size_t>(port.in.size(), 16)).c_str()));
  port.in.clear();

  // Host to device: the 256 values, then a PING whose PONG says all arrived.
  std::string block(reinterpret_cast<const char *>(all), 256);
  std::string marker = "\nPING\n";
  ok = port.write(block + marker) && port.until("PONG\n", 20);
  std::ifstream f(rxlog, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ok = ok && log.find(block + marker) != std::string::npos;
  report(ok, "host-to-device 256 values", ok ? "" : format("log has %zu bytes", log.size()));
}

struct Counts {
  serial_icounter_struct c{};
  bool read(int fd) { return ioctl(fd, TIOCGICOUNT, &c) == 0; }
};

void lines(Port &port)
{
  struct Row {
    int cts, dsr, ri, cd;
  } rows[] = {{0, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  // From uartsim's own lines, whatever an earlier program left set: the
  // counts below are of changes from the row before.
  Row prev{1, 1, 0, 1};
  {
    std::string ack;
    int mask = TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD;
    int want = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    bool ok = port.ask("LINES 1 1 0 1", "OK", &ack);
    double end = now() + 10;
    while (ok && (port.modem() & mask) != want && now() < end) (void)port.pump(20);
  }
  for (const Row &r : rows) {
    Counts before, after;
    before.read(port.fd);
    std::string ack;
    bool ok = port.ask(format("LINES %d %d %d %d", r.cts, r.dsr, r.ri, r.cd), "OK", &ack);
    // cdc_acm reports CTS on whatever the device says.
    int want = ((r.cts || !port.ftdi) ? TIOCM_CTS : 0) | (r.dsr ? TIOCM_DSR : 0) |
               (r.ri ? TIOCM_RI : 0) | (r.cd ? TIOCM_CD : 0);
    int mask = TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD, got = -1;
    double end = now() + 10;
    while (ok && ((got = port.modem()) & mask) != want && now() < end) (void)port.pump(20);
    ok = ok && (got & mask) == want;
    // Each change is counted once; cdc_acm counts no CTS, and RI on every
    // report that has it.
    after.read(port.fd);
    int d[4] = {after.c.cts - before.c.cts, after.c.dsr - before.c.dsr,
                after.c.rng - before.c.rng, after.c.dcd - before.c.dcd};
    int expect[4] = {port.ftdi ? r.cts != prev.cts : 0, r.dsr != prev.dsr, r.ri != prev.ri,
                     r.cd != prev.cd};
    if (!port.ftdi) expect[2] = r.ri;
    bool counted = true;
    for (int i = 0; i < 4; ++i) counted = counted && (expect[i] ? d[i] >= 1 : d[i] == 0);
    report(ok && counted, format("LINES %d %d %d %d -> TIOCMGET", r.cts, r.dsr, r.ri, r.cd),
           format("modem 0x%03x want 0x%03x; counts cts %+d dsr %+d rng %+d dcd %+d", got & mask,
                  want, d[0], d[1], d[2], d[3]));
    prev = r;
  }
}

void lineErrors(Port &port)
{
  const char *kinds[] = {"parity", "frame", "break", "overrun"};
  for (int k = 0; k < 4; ++k) {
    Counts before, after;
    bool ok = before.read(port.fd);
    std::string ack;
    ok = ok && port.ask(std::string("LINEERR ") + kinds[k], "OK", &ack);
    auto delta = [&](int i) {
      const serial_icounter_struct &a = after.c, &b = before.c;
      int d[4] = {a.parity - b.parity, a.frame - b.frame, a.brk - b.brk, a.overrun - b.overrun};
      return d[i];
    };
    double end = now() + 10;
    while (ok && after.read(port.fd) && delta(k) == 0 && now() < end) (void)port.pump(20);
    bool exact = true;
    for (int i = 0; i < 4; ++i) exact = exact && delta(i) == (i == k ? 1 : 0);
    report(ok && exact, std::string("LINEERR ") + kinds[k] + " -> TIOCGICOUNT",
           format("parity %+d frame %+d brk %+d overrun %+d", delta(0), delta(1), delta(2),
                  delta(3)));
  }
  port.drain();
}

void modemReport(Port &port)
{
  struct Row {
    speed_t speed;
    long baud;
    tcflag_t cflag;
    int bits, parity;
    const char *stop, *flow;
    int dtr, rts;
  } rows[] = {
      {B9600, 9600, CS8, 8, 0, "1", "none", 1, 1},
      {B19200, 19200, CS7 | PARENB, 7, 2, "2", "none", 0, 1},
      {B38400, 38400, CS8 | PARENB | PARODD | CRTSCTS, 8, 1, "1", "rtscts", 1, 0},
      {B4800, 4800, CS8 | PARENB | PARODD | CMSPAR, 8, 3, "1", "none", 0, 0},
      {B115200, 115200, CS8 | PARENB | CMSPAR, 8, 4, "1", "none", 1, 1},
  };
  for (const Row &r : rows) {
    tcflag_t cflag = r.cflag | (r.stop[0] == '2' ? CSTOPB : 0);
    int bits = (r.dtr ? TIOCM_DTR : 0) | (r.rts ? TIOCM_RTS : 0);
    std::string answer;
    bool ok = port.setup(r.speed, cflag) && ioctl(port.fd, TIOCMSET, &bits) == 0 &&
              port.ask("MODEM?", "MODEM ", &answer);
    int dtr = -1, rts = -1, gotBits = -1, parity = -1;
    long baud = -1;
    char stop[8] = "", flow[16] = "none";
    if (ok) {
      std::sscanf(answer.c_str(), "MODEM dtr=%d rts=%d baud=%ld bits=%d parity=%d stop=%7s", &dtr,
                  &rts, &baud, &gotBits, &parity, stop);
      size_t f = answer.find("flow=");
      if (f != std::string::npos) std::sscanf(answer.c_str() + f, "flow=%15s", flow);
    }
    // The FTDI's divisor makes 115385 of 115200; the others come out exact.
    bool rate = port.ftdi ? std::labs(baud - r.baud) * 100 <= r.baud * 3 : baud == r.baud;
    ok = ok && dtr == r.dtr && rts == r.rts && rate && gotBits == r.bits && parity == r.parity &&
         std::strcmp(stop, r.stop) == 0 && (!port.ftdi || std::strcmp(flow, r.flow) == 0);
    report(ok, format("MODEM? after %ld %d bits parity %d stop %s %s dtr %d rts %d", r.baud,
                      r.bits, r.parity, r.stop, r.flow, r.dtr, r.rts),
           answer);
  }
  (void)port.setup(B115200);
}

// With CRTSCTS and CTS off, a FTDI takes no data: a write stays queued in
// the driver until CTS comes back, and nothing reaches the device before.
// A guest too slow to fill the driver's queue within the hold misses the
// window, which is tried again with a longer hold, not failed.
void ctsHold(Port &port)
{
  for (int holdMs : {3000, 15000}) {
    std::string ack;
    bool ok = port.setup(B115200, CRTSCTS) && port.ask("LINES 1 1 0 1", "OK", &ack) &&
              port.ask(format("LINES 0 1 0 1 +%d 1 1 0 1", holdMs), "OK", &ack);
    double end = now() + 10;
    while (ok && (port.modem() & TIOCM_CTS) && now() < end) (void)port.pump(20);
    ok = ok && !(port.modem() & TIOCM_CTS);
    const int pings = 3000;
    std::string out;
    for (int i = 0; i < pings; ++i) out += "PING\n";
    size_t done = 0;
    int pongs = 0;
    double ctsOn = 0, firstPong = 0, start = now(), blockedAt = 0;
    bool pongWhileOff = false;
    end = now() + holdMs / 1000.0 + 60;
    while (ok && (done < out.size() || pongs < pings) && now() < end) {
      if (done < out.size()) {
        ssize_t w = ::write(port.fd, out.data() + done, out.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        else if (w < 0 && errno == EAGAIN && blockedAt == 0) blockedAt = now();
        else if (w < 0 && errno != EAGAIN && errno != EINTR) ok = false;
      }
      if (ctsOn == 0 && (port.modem() & TIOCM_CTS)) ctsOn = now();
      if (!port.pump(20)) ok = false;
      size_t at;
      while ((at = port.in.find("PONG\n")) != std::string::npos) {
        port.in.erase(0, at + 5);
        if (pongs++ == 0) {
          firstPong = now();
          if (ctsOn == 0 && !(port.modem() & TIOCM_CTS)) pongWhileOff = true;
        }
      }
    }
    bool held = blockedAt > 0 && (ctsOn == 0 || blockedAt < ctsOn);
    std::string detail = format("hold %d ms: write blocked after %.2f s, CTS back at %.2f s, "
                                "first PONG at %.2f s, %d/%d PONGs",
                                holdMs, blockedAt ? blockedAt - start : -1,
                                ctsOn ? ctsOn - start : -1, firstPong ? firstPong - start : -1,
                                pongs, pings);
    (void)port.setup(B115200);
    if (ok && !held && !pongWhileOff && pongs == pings && holdMs < 15000) {
      std::printf("note: CRTSCTS hold window missed (%s); again with a longer hold\n",
                  detail.c_str());
      continue;
    }
    report(ok && held && !pongWhileOff && pongs == pings, "CRTSCTS holds writes while CTS is off",
           detail);
    return;
  }
}

void unplug(Port &port)
{
  bool ok = port.write("UNPLUG 200 2000\n");
  double start = now(), gone = 0, hup = 0, back = 0;
  while (ok && hup == 0 && now() < start + 15) {
    pollfd p{port.fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && (p.revents & (POLLHUP | POLLERR))) hup = now();
    else if (p.revents & POLLIN) (void)port.pump(0);
  }
  port.close();
  struct stat st {};
  while (hup > 0 && gone == 0 && now() < start + 20) {
    if (stat(port.path.c_str(), &st) != 0) gone = now();
    else usleep(20000);
  }
  while (gone > 0 && back == 0 && now() < start + 40) {
    if (stat(port.path.c_str(), &st) == 0) back = now();
    else usleep(20000);
  }
  // The node can be there a moment before the driver takes opens.
  bool reopened = false;
  while (back > 0 && !reopened && now() < back + 10) {
    reopened = port.open() && port.setup(B115200);
    if (!reopened) {
      port.close();
      usleep(50000);
    }
  }
  std::string pong;
  ok = ok && reopened && port.ask("PING", "PONG", &pong);
  report(ok, "UNPLUG: hang-up, node gone and back, PING after reopen",
         format("hang-up %.2f s, gone %.2f s, back %.2f s after the command", hup ? hup - start : -1,
                gone ? gone - start : -1, back ? back - start : -1));
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 4 || argc > 5 ||
      (std::strcmp(argv[2], "ftdi") != 0 && std::strcmp(argv[2], "acm") != 0)) {
    std::fprintf(stderr, "usage: ttycheck DEVICE ftdi|acm RXLOG [NAME]\n");
    return 2;
  }
  Port port;
  port.path = argv[1];
  port.ftdi = std::strcmp(argv[2], "ftdi") == 0;
  if (!port.open() || !port.setup(B115200)) {
    std::printf("FAIL open %s: %s\n", port.path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string pong;
  // Answers queued while nobody had the port open are not part of the checks.
  port.drain();
  report(port.ask("PING", "PONG", &pong), "PING", "");
  if (argc == 5) {
    std::string id, want = std::string("ID uartsim ") + argv[4];
    report(port.ask("ID?", "ID ", &id) && id == want, "ID? names " + want, id);
  }
  port.drain();
  allBytes(port, argv[3]);
  lines(port);
  lineErrors(port);
  modemReport(port);
  if (port.ftdi) ctsHold(port);
  unplug(port);
  port.close();
  return failures;
}
