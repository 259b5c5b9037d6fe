/*
 * Implements the ExtensionTest fixture and its free helpers. SetUp clears UARTBOX_PORTS, records
 * the open descriptor count and loads the module; TearDown unloads it unless unloadOutput already
 * did, joins the receiver thread, closes the pty masters, removes the temp directories and checks
 * the descriptor count is back. Port names reach the extension through UARTBOX_PORTS, which
 * setPortsDir sets to a directory where addPty links COMn to pty slaves. The platform controls are
 * looked up by symbol on each use, so they follow reload to the new module. A receiver thread,
 * guarded by receivedMutex_, plays the device's reading side and feeds received().
 */
#include "ext_fixture.h"

#include <algorithm>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace testhost;

namespace {

// Indexed by operation id because it is built by expanding UBX_OPS with OP_NAME, so callCount can
// turn a name back into the index the extension counts by.
const char *const OP_NAMES[UBX_OP_COUNT] = {
#define OP_NAME(id, name) name,
    UBX_OPS(OP_NAME)
#undef OP_NAME
};

} // namespace

/* The banner as tests/e2e/banner.txt has it, the one copy. Its build line
** is a regular expression there; here it is this build's own text. */
std::string usageBanner()
{
  // A function-local static, so the banner file is read once per process and later calls return
  // the cached text.
  static const std::string text = [] {
    std::ifstream in(UARTBOX_BANNER_FILE);
    std::string all, line;
    while (std::getline(in, line)) {
      // Tilde lines are the regular-expression lines: the tilde is dropped, @DATE@ becomes this
      // build's __DATE__, and each backslash is removed while the character after it is kept. For
      // example, ~built \(x\) @DATE@ becomes "built (x) " followed by the date.
      if (!line.empty() && line[0] == '~') {
        std::string plain;
        for (size_t i = 1; i < line.size(); i++) {
          if (line.compare(i, 6, "@DATE@") == 0) {
            plain += __DATE__;
            // Skips five more characters of the placeholder; the loop's own increment skips the
            // sixth.
            i += 5;
          } else if (line[i] != '\\') {
            plain += line[i];
          }
        }
        line = plain;
      }
      // Every line gets a newline, the last one too, even if the file ends without one; a file
      // that cannot be opened gives an empty string.
      all += line + "\n";
    }
    return all;
  }();
  return text;
}

void settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double secondsSince(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// done() is checked before the deadline, so a condition that already holds returns true even with
// timeoutMs 0; otherwise it is checked again every 2 ms.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    settle(2);
  }
  return true;
}

// Without this, a value left in the environment or by an earlier test could point the extension at
// other ports.
void ExtensionTest::SetUp()
{
  (void)unsetenv("UARTBOX_PORTS");
  // The count is taken before load, so descriptors the module opens and keeps after unloading show
  // up in TearDown's check.
  fdsAtStart_ = openFdCount();
  ASSERT_TRUE(load(modulePath()));
}

void ExtensionTest::TearDown()
{
  // unloadOutput sets unloaded_, so a test that already unloaded is not unloaded twice.
  if (!unloaded_) (void)unloadOutput();
  EXPECT_TRUE(unloadedCleanly()) << "the extension stayed in memory";
  // The receiver is joined before the masters close, since it may be polling one of them.
  stopReceiving();
  for (int fd : masters_) (void)close(fd);
  for (const std::string &d : dirs_) {
    std::string cmd = "rm -rf '" + d + "'";
    (void)system(cmd.c_str());
  }
  (void)unsetenv("UARTBOX_PORTS");
  EXPECT_EQ(openFdCount(), fdsAtStart_) << "a file descriptor was left open";
}

std::string ExtensionTest::tempDir()
{
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/uartbox-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own buffer; on
  // failure the expectation fails and an empty path is kept.
  const char *d = mkdtemp(&templ[0]);
  EXPECT_NE(d, nullptr);
  dirs_.push_back(d ? d : "");
  return dirs_.back();
}

void ExtensionTest::setPortsDir(const std::string &dir)
{
  portsDir_ = dir;
  (void)setenv("UARTBOX_PORTS", dir.c_str(), 1);
}

int ExtensionTest::addPty(int comNumber, bool raw)
{
  // The first pty of a test creates the ports directory; later ones share it, so the COM numbers
  // in one test must differ for symlink to succeed.
  if (portsDir_.empty()) setPortsDir(tempDir());
  /* No slave of our own held: the device side sees the port's close, as
  ** the tests of a pulled cable need. */
  uartbox_test::PtyPair pty;
  EXPECT_TRUE(uartbox_test::openPtyPair(&pty, raw, false));
  std::string link = portsDir_ + "/COM" + std::to_string(comNumber);
  EXPECT_EQ(symlink(pty.slavePath.c_str(), link.c_str()), 0);
  // Kept so TearDown closes the master, and mapped to its slave path for slavePath.
  masters_.push_back(pty.master);
  slaves_[pty.master] = pty.slavePath;
  return pty.master;
}

std::string ExtensionTest::slavePath(int master)
{
  auto it = slaves_.find(master);
  if (it == slaves_.end()) {
    ADD_FAILURE() << "no device side " << master;
    return std::string();
  }
  return it->second;
}

void ExtensionTest::pullCable(int master)
{
  for (size_t i = 0; i < masters_.size(); i++) {
    if (masters_[i] == master) {
      stopReceiving(); /* it may be polling this descriptor */
      masters_.erase(masters_.begin() + (long)i);
      slaves_.erase(master);
      (void)close(master);
      return;
    }
  }
  ADD_FAILURE() << "no device side " << master;
}

int ExtensionTest::callCount(const char *op)
{
  // The name is matched against OP_NAMES; a known name gives -1 when the module lacks the control,
  // and an unknown name fails the test.
  auto count = TEST_CONTROL(ubxCallCount);
  for (int i = 0; i < UBX_OP_COUNT; i++)
    if (strcmp(OP_NAMES[i], op) == 0) return count ? count(i) : -1;
  ADD_FAILURE() << "no operation " << op;
  return -1;
}

void ExtensionTest::fault(int op, int countdown, DWORD error, int persist)
{
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on past a
  // missing control.
  auto set = TEST_CONTROL(ubxFaultSet);
  ASSERT_NE(set, nullptr);
  set(op, countdown, error, persist);
}

void ExtensionTest::clearFaults()
{
  auto clear = TEST_CONTROL(ubxFaultClear);
  ASSERT_NE(clear, nullptr);
  clear();
}

UbxLive ExtensionTest::live()
{
  // Zero-initialized, so a module without ubxLiveCounts reports every count as 0.
  UbxLive out{};
  auto get = TEST_CONTROL(ubxLiveCounts);
  if (get) get(&out);
  return out;
}

CallResult ExtensionTest::init(int comNumber, double flow, std::optional<double> sleepMs,
                               double baud)
{
  // The data bits, parity and stop bits are fixed at 8, 0 and 1; only the port, baud and flow
  // control vary.
  Args args{makeChar("COM" + std::to_string(comNumber)),
            makeScalar(baud),
            makeScalar(8),
            makeScalar(0),
            makeScalar(1),
            makeScalar(flow)};
  // An absent Sleep leaves the call at six arguments, which is not the same as passing one; a NaN
  // is passed as given.
  if (sleepMs) args.arrays.push_back(makeScalar(*sleepMs));
  return call(0, args);
}

std::string ExtensionTest::unloadOutput()
{
  unloaded_ = true;
  return unload();
}

void ExtensionTest::reload()
{
  (void)unload();
  // The first unload's output is dropped and unloaded_ is left unchanged, so TearDown still
  // unloads the new module.
  ASSERT_TRUE(load(modulePath()));
}

void ExtensionTest::deviceWrite(int master, const std::vector<uint8_t> &bytes)
{
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A write that returns 0 or -1 is retried after 1 ms, and a partial write resumes where it
  // stopped, all within 10 s in total.
  while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += (size_t)n;
    else settle(1);
  }
  ASSERT_EQ(done, bytes.size());
}

void ExtensionTest::startReceiving(int master, size_t bytesPerSecond)
{
  // Any earlier receiver is joined first, so at most one thread reads the device side at a time.
  stopReceiving();
  receiving_ = true;
  receiver_ = std::thread([this, master, bytesPerSecond] {
    auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    while (receiving_) {
      size_t room = 4096;
      if (bytesPerSecond) {
        /* A UART's pace: no more than the line has carried so far. */
        size_t allowed = (size_t)(secondsSince(start) * (double)bytesPerSecond);
        room = allowed > taken ? std::min(allowed - taken, room) : 0;
        if (room == 0) {
          settle(2);
          continue;
        }
      }
      struct pollfd p = {master, POLLIN, 0};
      // The 20 ms timeout limits how long stopReceiving waits for the loop to see receiving_ turn
      // false.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = read(master, buf, room);
      if (n > 0) {
        taken += (size_t)n;
        std::lock_guard<std::mutex> lock(receivedMutex_);
        received_.insert(received_.end(), buf, buf + n);
      }
    }
  });
}

void ExtensionTest::stopReceiving()
{
  receiving_ = false;
  if (receiver_.joinable()) receiver_.join();
}

std::vector<uint8_t> ExtensionTest::received(size_t expected, int timeoutMs)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(receivedMutex_);
      // The result may hold more than expected, or fewer when the deadline passed; either way the
      // buffer is emptied.
      if (received_.size() >= expected || std::chrono::steady_clock::now() >= deadline) {
        std::vector<uint8_t> out;
        out.swap(received_);
        return out;
      }
    }
    settle(5);
  }
}

std::vector<double> ExtensionTest::getcUntil(size_t expected, int timeoutMs)
{
  std::vector<double> all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Getc is called at least once, even with timeoutMs 0, and the result may hold more values than
  // expected.
  do {
    CallResult r = call(1, Args{makeEmpty(DOUBLE)});
    std::vector<double> got = doubles(r.outputs[0]);
    all.insert(all.end(), got.begin(), got.end());
    if (all.size() >= expected) break;
    settle(5);
  } while (std::chrono::steady_clock::now() < deadline);
  return all;
}
