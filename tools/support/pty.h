/*
** A stand-in serial device for tests: a pseudo-terminal pair, both sides
** raw, whose slave is linked as <dir>/COMn so that the POSIX layer opens it
** when UARTBOX_PORTS names <dir>. The test plays the device on the master.
**
**   uartbox_test::PtyPort dev;          // COM1 in a fresh temp dir
**   dev.exportDir();                    // setenv UARTBOX_PORTS=<dir>
**   HANDLE h = CreateFileA("COM1", ...);
**   dev.write("abc", 3);                // the device sends
**   std::string got = dev.read(10, 100);  // what the port sent
**
** The helper keeps a slave descriptor open of its own (it reads nothing
** from it): without one, the master fails with EIO whenever the port under
** test is closed. Not thread-safe; pure C++, no test framework needed.
*/
#ifndef UARTBOX_TEST_PTY_H
#define UARTBOX_TEST_PTY_H

#include <cstddef>
#include <string>

namespace uartbox_test {

/* A pseudo-terminal pair for a program that plays the device on the
** master: non-blocking and close-on-exec; raw unless raw is false (then
** the kernel's defaults, as a freshly plugged adapter has them); and the
** slave held open so that the master never reads EIO while no program has
** the port open, unless holdSlave is false (then slaveHold stays -1 and
** the master sees the port's last close). On failure returns false with
** nothing left open. */
struct PtyPair {
  int master = -1;
  int slaveHold = -1;
  std::string slavePath;
};
bool openPtyPair(PtyPair *pair, bool raw = true, bool holdSlave = true);

class PtyPort {
public:
  /* Creates the pair and links its slave as COM<n>, in dir if given (it
  ** must exist) or else in a new temporary directory removed again by the
  ** destructor. ok() tells whether all of it worked. */
  explicit PtyPort(int n = 1, const std::string &dir = std::string());
  ~PtyPort();
  PtyPort(const PtyPort &) = delete;
  PtyPort &operator=(const PtyPort &) = delete;

  bool ok() const { return master_ >= 0 && linked_; }
  const std::string &dir() const { return dir_; }
  std::string name() const;                               /* "COMn" */
  const std::string &slavePath() const { return slave_; } /* /dev/pts/N */
  int master() const { return master_; }

  /* Sets UARTBOX_PORTS to dir(). */
  void exportDir() const;

  /* Writes all of data as the device, waiting at most timeoutMs for room;
  ** returns the bytes written. */
  size_t write(const void *data, size_t size, int timeoutMs = 1000);
  size_t write(const std::string &s, int timeoutMs = 1000)
  {
    return write(s.data(), s.size(), timeoutMs);
  }
  /* Reads what the port sent: up to max bytes, returning once max are in
  ** or nothing more came for timeoutMs. */
  std::string read(size_t max, int timeoutMs = 100);
  /* Reads and drops everything the port has sent so far. */
  size_t drain();

  /* Closes the master, as a pulled cable or a removed adapter would; the
  ** slave then reads end of file. */
  void closeMaster();

private:
  int master_ = -1;
  int slaveHold_ = -1;
  bool ownDir_ = false;
  bool linked_ = false;
  int n_;
  std::string dir_, link_, slave_;
};

/* Open file descriptors of this process (entries of /proc/self/fd). */
int openFdCount();

} // namespace uartbox_test

#endif
