/*
 * Exercises events, threads, a lock, clocks and UUID text. Event rules are probed on one thread
 * with zero or short waits, then across threads with an infinite wait that only a signal ends.
 * Events captured by reference must outlive the thread that waits on them.
 */
#include <atomic>
#include <gtest/gtest.h>

#include "platform/clock_source.h"
#include "platform/sync.h"
#include "platform/uuid.h"

using namespace zv::platform;

TEST(Event, AutoResetReleasesOneWaitPerSignal) {
  Event e;
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));  // consumed
  e.set();
  e.reset();
  EXPECT_FALSE(e.wait(10));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  // The arguments make it manual-reset and set from the start, so the first wait succeeds without
  // a set().
  Event e(true, true);
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(0));
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  Event e;
  Thread t;
  std::atomic<bool> woke{false};
  ASSERT_TRUE(t.start([&] { woke = e.wait(kInfinite); }));
  // This may run before the thread reaches its wait; the event stays signalled until a wait
  // consumes it, so the wake-up is not lost.
  e.set();
  EXPECT_TRUE(t.wait(5000));
  EXPECT_TRUE(woke);
}

TEST(Thread, TimedOutWaitLeavesTheThreadRunningAndClosable) {
  Event go;
  auto counter = std::make_shared<std::atomic<int>>(0);
  {
    Thread t;
    ASSERT_TRUE(t.start([&go, counter] {
      go.wait(kInfinite);
      ++*counter;
    }));
    EXPECT_NE(t.id(), 0u);
    EXPECT_FALSE(t.wait(20));
    t.close();  // detaches: the thread keeps its own state
    go.set();
  }
  // A closed thread cannot be waited for, so the counter is polled for about a second.
  for (int i = 0; i < 500 && *counter == 0; ++i) sleepMillis(2);
  EXPECT_EQ(*counter, 1);
}

TEST(CriticalSection, MayBeReEnteredByItsOwner) {
  CriticalSection cs;
  CriticalSectionLock a(cs);
  CriticalSectionLock b(cs);
  SUCCEED();
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock c(500);
  EXPECT_EQ(c.nowMs(), 500u);
  c.advance(250);
  EXPECT_EQ(c.nowMs(), 750u);
  uint64_t a = systemClock().nowMs();
  EXPECT_GE(systemClock().nowMs(), a);
}

TEST(LocalEpoch, IsUtcPlusTheLocalOffset) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  uint64_t utc = static_cast<uint64_t>(::time(nullptr));
  uint64_t local = localEpochSeconds();
  // Two hours are 7200 s; the tolerance covers a second passing between the two readings.
  EXPECT_NEAR(static_cast<double>(local - utc), 7200.0, 2.0);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Uuid, IsVersion4InLowerCaseText) {
  std::string a = newUuidString();
  std::string b = newUuidString();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(isUuidText(a));
  EXPECT_EQ(a[14], '4');
  // Position 14 holds the version digit and 19 the variant, whose top bits 10 allow only 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  // Has the right length of 36 but no hyphens.
  EXPECT_FALSE(isUuidText("0123456789abcdef0123456789abcdef0123"));
  EXPECT_FALSE(isUuidText(a.substr(1)));
  std::string notHex = a;
  notHex[0] = 'g';
  EXPECT_FALSE(isUuidText(notHex));
}
