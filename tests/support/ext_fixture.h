/*
** Fixture for tests that drive the extension through the test host: the
** extension is loaded afresh for each test and unloaded after it, with the
** platform layer's live objects checked to be gone.
*/
#ifndef UARTBOX_EXT_FIXTURE_H
#define UARTBOX_EXT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "testctl.h"
#include "testhost.h"

/* A control of testctl.h in the loaded extension, typed by its declaration
** there (TEST_CONTROL(ubxReadLog) is an int (*)(DWORD *, int)); null when
** the extension has none. */
#define TEST_CONTROL(name) (reinterpret_cast<decltype(&::name)>(testhost::symbol(#name)))

std::string usageBanner();
using uartbox_test::openFdCount;

/* Sleeps ms milliseconds: the step of a wait with a deadline, or a pause
** that is about time itself (passes of the reader, a paced device). */
void settle(int ms);
double secondsSince(std::chrono::steady_clock::time_point t);
/* Waits until done() holds, at most timeoutMs; returns whether it held. */
bool waitFor(const std::function<bool()> &done, int timeoutMs);

class ExtensionTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  /* The module the test loads: the call forms' unless a test says other. */
  virtual const char *modulePath() const { return UARTBOX_TESTEXT; }

  /* A fresh directory, removed after the test. */
  std::string tempDir();
  /* Points the platform layer's port names at dir (UARTBOX_PORTS). */
  void setPortsDir(const std::string &dir);
  /* A pseudo-terminal linked as COMn in a ports directory; returns the
  ** master side, which plays the device. Raw, or with the kernel's default
  ** settings as a freshly plugged adapter has them. */
  int addPty(int comNumber, bool raw = true);
  /* The port's side (/dev/pts/N) of a device side from addPty. */
  std::string slavePath(int master);
  /* Closes a device side from addPty now, as a pulled cable does (the
  ** receiving device of startReceiving stops first). */
  void pullCable(int master);

  /* Calls of a platform operation since load, by its name. */
  int callCount(const char *op);
  /* Arms a platform fault (see testctl.h). */
  void fault(int op, int countdown, DWORD error, int persist = 0);
  void clearFaults();
  UbxLive live();

  /* Init on COMn with FlowCtl; the seventh argument, Sleep, only when given
  ** (NaN too). */
  testhost::CallResult init(int comNumber, double flow = 0,
                            std::optional<double> sleepMs = std::nullopt, double baud = 9600);
  /* Unloads now (running the at-exit handler) and returns what it printed. */
  std::string unloadOutput();
  /* Unloads and loads the extension again: a fresh module, same ports. */
  void reload();

  /* Writes all bytes to the device side. */
  void deviceWrite(int master, const std::vector<uint8_t> &bytes);
  /* The device keeps reading what is sent to it, as a real one does (a
  ** flush waits for that), at most bytesPerSecond if given; received() waits up to timeoutMs for `expected`
  ** bytes and returns, and forgets, what has come. */
  void startReceiving(int master, size_t bytesPerSecond = 0);
  std::vector<uint8_t> received(size_t expected, int timeoutMs);

  /* Getc, waiting up to timeoutMs until at least `expected` bytes came. */
  std::vector<double> getcUntil(size_t expected, int timeoutMs);

private:
  void stopReceiving();
  std::thread receiver_;
  std::atomic<bool> receiving_{false};
  std::mutex receivedMutex_;
  std::vector<uint8_t> received_;
  std::vector<std::string> dirs_;
  std::vector<int> masters_;
  std::map<int, std::string> slaves_;
  std::string portsDir_;
  bool unloaded_ = false;
  int fdsAtStart_ = 0;
};

#endif
