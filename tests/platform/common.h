/* Shared fixture of the platform tests: COM1 on a fresh pty pair. */
#ifndef UARTBOX_PLATFORM_TEST_COMMON_H
#define UARTBOX_PLATFORM_TEST_COMMON_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal.h"
#include "pty.h"
#include "sequence.h"
#include "testctl.h"

inline HANDLE openPort(const char *name)
{
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

inline uint64_t msSince(uint64_t start) { return ubx::nowMs() - start; }

class PortTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dev.ok());
    dev.exportDir();
    h = openPort("COM1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override
  {
    ubxFaultClear();
    ubxModemEmulate(0, 0);
    ubxForceInQueue(0);
    ubxRoundSpeed(0, 0);
    ubxHeldOutput(0, 0, 0);
    ubxWaitAtOnce(0);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    (void)unsetenv("UARTBOX_PORTS");
  }
  void timeouts(DWORD ri, DWORD rm, DWORD rc, DWORD wm = 0, DWORD wc = 0)
  {
    COMMTIMEOUTS t{ri, rm, rc, wm, wc};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
  }
  /* Waits until the port has n bytes queued (the pty delivers a little
  ** after the master's write returns). */
  DWORD queued(DWORD n)
  {
    COMSTAT st{};
    for (uint64_t t0 = ubx::nowMs(); msSince(t0) < 2000; Sleep(1)) {
      if (!ClearCommError(h, nullptr, &st) || st.cbInQue >= n) break;
    }
    return st.cbInQue;
  }

  uartbox_test::PtyPort dev;
  HANDLE h = INVALID_HANDLE_VALUE;
};

#endif
