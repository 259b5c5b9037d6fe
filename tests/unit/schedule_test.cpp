/* The reader's schedule on its own: no thread, no port, no clock. A line is
** simulated as bytes per millisecond of the pause just taken. */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "schedule.h"

namespace {

/* What Getc may find besides a drain of 14,000 bytes: one pass. */
const DWORD kHeadroom = RING_KEPT_BYTES - 14000;

TEST(Schedule, IntervalIsSleepHeldToTheBannersRange)
{
  const struct {
    int sleep;
    DWORD interval;
  } cases[] = {{INT_MIN, 0}, {-1, 0},        {0, 0},         {1, 1},
               {100, 100},   {32767, 32767}, {32768, 32767}, {INT_MAX, 32767}};
  for (const auto &c : cases) EXPECT_EQ(pollInterval(c.sleep), c.interval) << "Sleep " << c.sleep;
}

TEST(Schedule, OnePassInEachRegime)
{
  const struct {
    DWORD pause, arrived, interval, next;
    const char *what;
  } cases[] = {
      {100, 0, 100, 100, "idle at the interval stays there"},
      {4, 0, 100, 8, "quiet: doubles"},
      {64, 0, 100, 100, "quiet: doubles, held to the interval"},
      {10, PASS_SLOW_BYTES - 1, 100, 20, "slow: doubles"},
      {10, PASS_SLOW_BYTES, 100, 10, "steady band, low edge: holds"},
      {10, PASS_BYTES, 100, 10, "steady band, high edge: holds"},
      {10, 2 * PASS_BYTES, 100, 5, "fast: shrinks in proportion"},
      {100, READ_CAP, 100, 100 * PASS_BYTES / READ_CAP, "a full read from the interval"},
      {2, 100000, 100, PAUSE_MIN_MS, "fast: not below the floor"},
      {0, 0, 100, PAUSE_MIN_MS, "after a wake, quiet: the floor"},
      {0, PASS_BYTES, 100, PAUSE_MIN_MS, "after a wake, steady: the floor"},
      {0, 0, 0, 0, "Sleep 0: never a pause"},
      {0, 100000, 0, 0, "Sleep 0, fast: never a pause"},
      {1, 0, 1, 1, "Sleep 1: the interval is the floor"},
      {32767, UINT32_MAX, 32767, PAUSE_MIN_MS, "largest pause, largest count"},
      {UINT32_MAX, 0, 32767, 32767, "a pause above the interval is held to it"},
      {30000, 0, UINT32_MAX, POLL_MAX_MS, "an interval above the range is held to it"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pauseAfterPass(c.pause, c.arrived, c.interval), c.next) << c.what;
}

/* The pauses the reader takes after a wake on a quiet line. */
std::vector<DWORD> afterWake(DWORD interval, int passes)
{
  std::vector<DWORD> seen;
  DWORD pause = pauseAfterWake();
  for (int i = 0; i < passes; i++) {
    pause = pauseAfterPass(pause, 0, interval);
    seen.push_back(pause);
  }
  return seen;
}

TEST(Schedule, AWakeLooksAtOnceThenDoublesBackFromTheFloor)
{
  EXPECT_EQ(pauseAfterWake(), 0u);
  EXPECT_EQ(afterWake(100, 9), (std::vector<DWORD>{1, 2, 4, 8, 16, 32, 64, 100, 100}));
  EXPECT_EQ(afterWake(10, 6), (std::vector<DWORD>{1, 2, 4, 8, 10, 10}));
  EXPECT_EQ(afterWake(0, 3), (std::vector<DWORD>{0, 0, 0}));
}

/*
** A line that starts at `rate` bytes per ms on an idle reader and runs for
** 200 passes. Each pause lasts at least `tickMs` (a coarse timer), and a
** pass itself takes a tenth of a millisecond. Reports the largest pass
** once `settle` passes have gone, and the pause the last pass left.
*/
struct LineRun {
  DWORD settledMax;
  DWORD lastPause;
};

LineRun runLine(double rate, DWORD interval, double tickMs, int settle)
{
  LineRun r = {0, 0};
  DWORD pause = interval;
  for (int i = 0; i < 200; i++) {
    double took = pause < tickMs && pause > 0 ? tickMs : pause;
    DWORD moved = (DWORD)(rate * (took + 0.1));
    if (i >= settle && moved > r.settledMax) r.settledMax = moved;
    pause = pauseAfterPass(pause, moved, interval);
  }
  r.lastPause = pause;
  return r;
}

TEST(Schedule, AFastLineSettlesToPassesThatLeaveTheRingItsHeadroom)
{
  /* Bytes per ms: 1, 3 and 12 Mbaud at 10 bits a byte, and 115200 baud. */
  const struct {
    double rate;
    DWORD interval;
    double tick;
    int settle;
    DWORD most;
  } cases[] = {
      {100, 100, 0, 3, PASS_BYTES},
      {100, 10, 0, 0, PASS_BYTES},
      {300, 100, 0, 3, PASS_BYTES},
      {300, 10, 0, 3, PASS_BYTES},
      {1200, 100, 0, 3, 1400},
      {1200, 10, 0, 3, 1400},
      {11.52, 100, 0, 2, PASS_BYTES},
      {300, 0, 0, 0, 100},
      /* A timer that ticks every 15.6 ms: the pause stays at the floor
      ** instead of being taken for a slow line. */
      {300, 100, 15.6, 3, 4800},
  };
  for (const auto &c : cases) {
    LineRun r = runLine(c.rate, c.interval, c.tick, c.settle);
    EXPECT_LE(r.settledMax, c.most) << c.rate << " B/ms, Sleep " << c.interval;
    if (c.tick == 0) {
      EXPECT_LE(r.settledMax, kHeadroom) << c.rate << " B/ms, Sleep " << c.interval;
    } else {
      EXPECT_EQ(r.lastPause, (DWORD)PAUSE_MIN_MS) << "tick " << c.tick;
    }
  }
}

TEST(Schedule, ALineThatGoesQuietIsPolledAtTheIntervalAgain)
{
  for (DWORD interval : {10u, 100u, 2000u, 32767u}) {
    DWORD pause = PAUSE_MIN_MS;
    int passes = 0;
    while (pause < interval && passes < 64) {
      pause = pauseAfterPass(pause, 0, interval);
      passes++;
    }
    EXPECT_EQ(pause, interval);
    EXPECT_LE(passes, 16) << "Sleep " << interval;
  }
}

TEST(Schedule, AFullRingLeavesBytesQueuedOnlyWhileNothingMustBeLost)
{
  const struct {
    DWORD queued, room;
    int overwritten, lineWaits;
    DWORD take;
    const char *what;
  } cases[] = {
      {0, RING_KEPT_BYTES, 0, 0, 0, "nothing queued"},
      {RING_KEPT_BYTES, RING_KEPT_BYTES, 0, 0, RING_KEPT_BYTES, "all of it fits"},
      {5000, 1000, 0, 0, 1000, "fills the ring, leaves the rest"},
      {HOLD_BYTES, 0, 0, 0, 0, "a full ring leaves up to HOLD_BYTES queued"},
      {1000 + HOLD_BYTES, 1000, 0, 0, 1000, "the same beside some room"},
      {1001 + HOLD_BYTES, 1000, 0, 0, 1001 + HOLD_BYTES,
       "one more: takes all, the ring keeps the newest"},
      {READ_CAP, 0, 0, 0, READ_CAP, "a full queue: takes all"},
      {10, 0, 1, 0, 10, "once overwritten: takes all until the next Getc"},
      /* A line that can wait is left to wait: the ring is never overwritten. */
      {RING_KEPT_BYTES, RING_KEPT_BYTES, 0, 1, RING_KEPT_BYTES, "flow control, all of it fits"},
      {5000, 1000, 0, 1, 1000, "flow control: fills the ring, leaves the rest"},
      {1001 + HOLD_BYTES, 1000, 0, 1, 1000, "flow control: beyond HOLD_BYTES still only the room"},
      {READ_CAP, 0, 0, 1, 0, "flow control: a full ring takes nothing from a full queue"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bytesToTake(c.queued, c.room, c.overwritten, c.lineWaits), c.take) << c.what;
}

} // namespace
