/*
 * Provides the pseudo-terminal helper for tests. openPtyPair opens a non-blocking master, unlocks
 * it, finds the slave's path, can hold the slave open and make both sides raw, and closes whatever
 * it opened if any step fails. PtyPort builds on that pair: it makes or takes a directory, links
 * the slave there as COMn, and its destructor undoes these steps in reverse. write and read loop
 * on the non-blocking master and wait in poll; drain repeats zero-wait reads until nothing is
 * left.
 */
#include "pty.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace uartbox_test {

namespace {

bool makeRaw(int fd)
{
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // With these settings a blocking read of the terminal returns once a single byte is in, with no
  // timer between bytes.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

long long nowMs()
{
  using namespace std::chrono;
  // A steady clock keeps deadlines unaffected by changes to the wall clock.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

PtyPort::PtyPort(int n, const std::string &dir) : n_(n)
{
  if (dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place, which is why it is
    // given the string's writable buffer.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/uartbox-pty.XXXXXX";
    // On failure master_ stays -1 and dir_ stays empty, so ok() is false and the destructor
    // removes nothing.
    if (!mkdtemp(&tmpl[0])) return;
    dir_ = tmpl;
    ownDir_ = true;
  } else {
    dir_ = dir;
  }
  PtyPair pair;
  if (!openPtyPair(&pair)) return;
  master_ = pair.master;
  slaveHold_ = pair.slaveHold;
  slave_ = pair.slavePath;
  link_ = dir_ + "/" + name();
  // linked_ is set only when the link was actually made, for example not when a file of that name
  // is already there, and only then does the destructor unlink it.
  linked_ = symlink(slave_.c_str(), link_.c_str()) == 0;
}

PtyPort::~PtyPort()
{
  closeMaster();
  if (slaveHold_ >= 0) (void)close(slaveHold_);
  if (linked_) (void)unlink(link_.c_str());
  // rmdir only removes an empty directory, so the link must be unlinked first.
  if (ownDir_) (void)rmdir(dir_.c_str());
}

std::string PtyPort::name() const { return "COM" + std::to_string(n_); }

void PtyPort::exportDir() const { (void)setenv("UARTBOX_PORTS", dir_.c_str(), 1); }

size_t PtyPort::write(const void *data, size_t size, int timeoutMs)
{
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  // One deadline covers the whole write: with 1000 ms, if 600 ms are spent waiting, at most 400 ms
  // remain for later waits.
  long long deadline = nowMs() + timeoutMs;
  while (master_ >= 0 && done < size) {
    ssize_t n = ::write(master_, p + done, size - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // A zero count, EAGAIN or EINTR leads to a wait for room; any other error stops early and
    // returns the partial count.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    long long left = deadline - nowMs();
    if (left <= 0) break;
    pollfd pfd{master_, POLLOUT, 0};
    (void)poll(&pfd, 1, int(left));
  }
  return done;
}

std::string PtyPort::read(size_t max, int timeoutMs)
{
  std::string out;
  char buf[4096];
  while (master_ >= 0 && out.size() < max) {
    // Each read asks for at most 4096 bytes: with max 10000 and 8192 already in, it asks for 1808.
    size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
    ssize_t n = ::read(master_, buf, want);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file or a real error ends the read. timeoutMs applies to each wait, so a slow trickle
    // can run longer overall.
    if (n == 0 || errno != EAGAIN) break;
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) break;
  }
  return out;
}

size_t PtyPort::drain()
{
  size_t total = 0;
  for (;;) {
    // A zero timeout makes read return as soon as nothing is waiting, so the loop ends once the
    // master is empty.
    std::string s = read(1 << 16, 0);
    if (s.empty()) return total;
    total += s.size();
  }
}

void PtyPort::closeMaster()
{
  if (master_ >= 0) (void)close(master_);
  // Setting -1 makes later reads and writes return at once and makes a second call do nothing.
  master_ = -1;
}

bool openPtyPair(PtyPair *pair, bool raw, bool holdSlave)
{
  PtyPair p;
  char buf[128];
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The && chain skips every step after the first one that fails.
  bool ok = p.master >= 0 && grantpt(p.master) == 0 && unlockpt(p.master) == 0 &&
            ptsname_r(p.master, buf, sizeof buf) == 0;
  if (ok) {
    p.slavePath = buf;
    if (holdSlave) {
      p.slaveHold = open(buf, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ok = p.slaveHold >= 0;
    }
  }
  if (ok && raw) ok = makeRaw(p.master) && (p.slaveHold < 0 || makeRaw(p.slaveHold));
  // On failure *pair is left untouched.
  if (!ok) {
    if (p.slaveHold >= 0) (void)close(p.slaveHold);
    if (p.master >= 0) (void)close(p.master);
    return false;
  }
  *pair = p;
  return true;
}

int openFdCount()
{
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  (void)closedir(d);
  // Names beginning with '.' (the '.' and '..' entries) are skipped, and one more is subtracted
  // for opendir's own descriptor: entries 0, 1, 2 and the stream give 3.
  return n - 1; /* the directory stream itself */
}

} // namespace uartbox_test
