/*
 * Drives the timer thread with a hand-set clock, and once with the real one. The first firing
 * comes 1000 ms after the start whatever the period, later ones a period apart. After moving the
 * clock, a test calls settle where the next step depends on the thread having seen that time.
 */
#include <gtest/gtest.h>

#include "device_tools/common/timer.h"
#include "platform/sync.h"

using zv::device::CTimer;
using zv::platform::ManualClock;

namespace {
// Waits (in real time) until the timer thread has seen the clock's time.
void settle(const CTimer& t, const ManualClock& c) {
  for (int i = 0; i < 2000 && t.Now() != c.nowMs(); ++i) zv::platform::sleepMillis(1);
  ASSERT_EQ(t.Now(), c.nowMs());
}
}  // namespace

TEST(Timer, FirstFiringOneSecondAfterStartThenEveryPeriod) {
  ManualClock clock;
  CTimer t(100, zv::platform::kInfinite, clock);
  ASSERT_TRUE(t.Start());
  settle(t, clock);
  clock.advance(999);
  EXPECT_FALSE(t.Wait(30));
  clock.advance(1);
  EXPECT_TRUE(t.Wait(3000));
  // Lets the thread take in the firing time before the clock moves on; the next firing is due 100
  // ms after it.
  settle(t, clock);
  EXPECT_FALSE(t.Wait(20));
  clock.advance(99);
  EXPECT_FALSE(t.Wait(20));
  clock.advance(1);
  EXPECT_TRUE(t.Wait(3000));
  t.Stop();
  t.Stop();  // a second stop does nothing
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(t.GetEvent(), nullptr);
}

TEST(Timer, RestartDelaysTheNextFiringByAFullPeriod) {
  ManualClock clock;
  CTimer t(100, zv::platform::kInfinite, clock);
  ASSERT_TRUE(t.Start());
  settle(t, clock);
  clock.advance(1000);
  ASSERT_TRUE(t.Wait(3000));
  settle(t, clock);
  clock.advance(90);
  settle(t, clock);
  t.Restart();
  // The restart came 90 ms into the period, so the next firing moves from 100 to 190: 110 is too
  // early, and the 80 ms below reach it.
  clock.advance(20);  // the old schedule would have fired now
  settle(t, clock);
  EXPECT_FALSE(t.Wait(20));
  clock.advance(80);
  EXPECT_TRUE(t.Wait(3000));
}

TEST(Timer, PeriodZeroNeverFiresButKeepsLastFiringCurrent) {
  ManualClock clock;
  CTimer t(0, zv::platform::kInfinite, clock);
  ASSERT_TRUE(t.Start());
  settle(t, clock);
  clock.advance(5000);
  settle(t, clock);
  EXPECT_FALSE(t.Wait(30));
  for (int i = 0; i < 2000 && t.LastFiring() != clock.nowMs(); ++i) zv::platform::sleepMillis(1);
  EXPECT_EQ(t.LastFiring(), clock.nowMs());
}

TEST(Timer, KeepsAnEventItWasGivenAndRealClockFiresAfterOneSecond) {
  auto ev = std::make_shared<zv::platform::Event>();
  CTimer t(50);
  t.SetEvent(ev);
  uint64_t start = zv::platform::systemClock().nowMs();
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ev->wait(5000));
  // The period is 50 ms, yet the first firing still waits the full second.
  EXPECT_GE(zv::platform::systemClock().nowMs() - start, 1000u);
  t.Stop();
  EXPECT_EQ(t.GetEvent(), ev);
}
