#include <gtest/gtest.h>

#include "protocol_server/engine/log.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine/engine_harness.h"

namespace {

using zv::test::setFakeMicros;

class TimerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TIMER_clock.origin = 0;
    TIMER_vSetCounterSource(nullptr, 0);
    LOG_vSetLocalTimeSource(nullptr);
  }
};

TEST_F(TimerTest, RunsForItsDurationInHundredMicroseconds) {
  setFakeMicros(1000);
  TIMER t{};
  TIMER_vStart(&t, 10);  // 1 ms
  EXPECT_EQ(t.state, TIMER_RUNNING);
  setFakeMicros(1999);
  EXPECT_FALSE(TIMER_bIsExpired(&t));
  EXPECT_EQ(TIMER_ulGetRemainingUs(&t), 1u);
  EXPECT_EQ(TIMER_ulGetElapsed(&t), 9u);
  setFakeMicros(2000);
  EXPECT_TRUE(TIMER_bIsExpired(&t));
  EXPECT_EQ(t.state, TIMER_EXPIRED);
  EXPECT_EQ(TIMER_ulGetRemaining(&t), 0u);
  EXPECT_EQ(TIMER_ulGetElapsed(&t), 10u);
  EXPECT_EQ(TIMER_ulGetDuration(&t), 10u);
}

TEST_F(TimerTest, WrapOfTheClockDoesNotStretchATimer) {
  // Started 1 ms before `now` wraps past 2^32 microseconds.
  setFakeMicros(0xFFFFFFFFll - 999);
  TIMER t{};
  TIMER_vStart(&t, 20);  // 2 ms
  setFakeMicros(0x100000000ll + 500);
  EXPECT_FALSE(TIMER_bIsExpired(&t));
  setFakeMicros(0x100000000ll + 1000);
  EXPECT_TRUE(TIMER_bIsExpired(&t));
}

TEST_F(TimerTest, ZeroDurationHasExpiredAtTheNextTest) {
  setFakeMicros(5000);
  TIMER t{};
  TIMER_vStart(&t, 0);
  EXPECT_TRUE(TIMER_bIsExpired(&t));
}

TEST_F(TimerTest, StoppedTimerNeverExpiresAndHasNoRemainder) {
  setFakeMicros(5000);
  TIMER t{};
  EXPECT_FALSE(TIMER_bIsExpired(&t));
  EXPECT_EQ(TIMER_ulGetRemaining(&t), 0u);
  EXPECT_EQ(TIMER_ulGetDuration(&t), 0u);
  TIMER_vStart(&t, 5);
  TIMER_vClear(&t);
  EXPECT_EQ(t.state, TIMER_STOPPED);
  EXPECT_EQ(t.end, 0u);
}

TEST_F(TimerTest, NowLeavingTheIntervalBackwardsCountsAsExpired) {
  setFakeMicros(10000);
  TIMER t{};
  TIMER_vStart(&t, 100);
  TIMER_clock.now = 9999;  // before start
  EXPECT_TRUE(TIMER_bIsExpired(&t));
}

void localTime(uint32_t* seconds, uint32_t* millis) {
  *seconds = 1000000;
  *millis = 250;
}

TEST_F(TimerTest, TimeBaseMakesTheClientsSecondTimeZero) {
  setFakeMicros(7000000);
  LOG_vSetLocalTimeSource(localTime);
  TIMER_vSetTimeBase(999990);  // the client's second is 10 s behind the local one
  EXPECT_EQ(TIMER_ulUpdateNow(), 10250000u);
  setFakeMicros(8000000);
  EXPECT_EQ(TIMER_clock.now, 11250000u);
}

TEST_F(TimerTest, LongCounterTimesDoNotOverflow) {
  // A nanosecond counter after 30 days.
  static int64_t ns = 0;
  ns = 30ll * 86400 * 1000000000ll + 123456789;
  TIMER_vSetCounterSource([] { return ns; }, 1000000000);
  TIMER_vReadFrequency();
  TIMER_clock.origin = 0;
  uint64_t expected = (30ull * 86400 * 1000000 + 123456) & 0xFFFFFFFFull;
  EXPECT_EQ(TIMER_ulUpdateNow(), static_cast<uint32_t>(expected));
}

}  // namespace

namespace {

// What one serving-loop pass learns of the timers bounds the rest after it.
TEST_F(TimerTest, APassNotesTheEarliestEndOfWhatItStartsTestsOrNotes) {
  setFakeMicros(10000);
  TIMER early{}, late{}, untested{};
  TIMER_vStart(&untested, 5);  // started before the pass, never tested in it
  TIMER_vStart(&late, 80);     // 8 ms
  TIMER_vBeginPass();
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 20000u);  // nothing seen yet: the bound
  EXPECT_FALSE(TIMER_bIsExpired(&late));
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 8000u);
  TIMER_vStart(&early, 12);
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 1200u);
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(1000), 1000u);  // never past the bound
  TIMER_vNotePassDue(300);  // a deadline that is no TIMER
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 300u);
  EXPECT_FALSE(TIMER_bPassTimerFell());
  TIMER_vBeginPass();  // the next pass forgets all of it
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 20000u);
  EXPECT_EQ(TIMER_ulGetRemainingUs(&early), 1200u);  // elapsed and remaining are tests too
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 1200u);
  setFakeMicros(10000 + 1500);
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 0u);  // the end noted has passed
}

// A timer started with a ComParam's FFFFFFFF (a time without limit) runs
// far beyond what a pass compares: the rest after the pass is bounded by
// the pass's own bound, never cut to nothing by the end's wrap (the loop
// would spin for as long as the timer runs).
TEST_F(TimerTest, ATimerWithoutLimitNeverMakesThePassRestNothing) {
  setFakeMicros(10000);
  TIMER endless{};
  TIMER_vStart(&endless, 0xFFFFFFFFu);
  TIMER_vBeginPass();
  EXPECT_FALSE(TIMER_bIsExpired(&endless));
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 20000u);
  EXPECT_FALSE(TIMER_bPassTimerFell());
  setFakeMicros(10000 + 60000000);  // a minute later it still runs
  TIMER_vBeginPass();
  EXPECT_FALSE(TIMER_bIsExpired(&endless));
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 20000u);
}

// A pass held up after its device read: a timer started before the read
// falls due only if it ended before the read (the next pass's read takes
// what came meanwhile); one started after the read is judged at `now`.
TEST_F(TimerTest, ATimerStartedBeforeTheDeviceReadIsJudgedAtTheRead) {
  setFakeMicros(0);
  TIMER before{};
  TIMER_vStart(&before, 10);  // ends at 1 ms
  setFakeMicros(900);
  TIMER_vNoteDeviceRead();
  setFakeMicros(5000);
  TIMER after{};
  TIMER_vStart(&after, 10);
  EXPECT_FALSE(TIMER_bIsExpired(&before));
  EXPECT_EQ(TIMER_ulPassMicrosToNextEnd(20000), 0u);  // due: the next pass follows at once
  setFakeMicros(6000);
  EXPECT_TRUE(TIMER_bIsExpired(&after));
  TIMER_vForgetDeviceRead();
  EXPECT_TRUE(TIMER_bIsExpired(&before));
}

TEST_F(TimerTest, ATimerFoundExpiredOrSomethingDueAsksForTheNextPassAtOnce) {
  setFakeMicros(0);
  TIMER t{};
  TIMER_vStart(&t, 10);
  setFakeMicros(1000);
  TIMER_vBeginPass();
  EXPECT_TRUE(TIMER_bIsExpired(&t));
  EXPECT_TRUE(TIMER_bPassTimerFell());
  TIMER_vBeginPass();
  EXPECT_TRUE(TIMER_bIsExpired(&t));  // still expired: nothing new for the pass
  EXPECT_FALSE(TIMER_bPassTimerFell());
  TIMER_vNotePassDue(0);
  EXPECT_TRUE(TIMER_bPassTimerFell());
}

}  // namespace

namespace {

// A timer started before the device read and judged there: what remains is
// measured against `now`, and is nothing once its end has passed, at
// whichever moment its expiry is judged.
TEST_F(TimerTest, RemainingTimeOfATimerJudgedAtTheDeviceReadNeverWraps) {
  struct Case {
    const char* name;
    uint32_t endUs;        // the timer runs from 0 to here
    bool expired;          // as judged at the read (900 us)
    uint32_t remainingUs;  // at `now` (5000 us)
  };
  const Case cases[] = {
      {"end before the read", 800, true, 0},
      {"end between the read and now", 1000, false, 0},
      {"end at now", 5000, false, 0},
      {"end after now", 5300, false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFakeMicros(0);
    TIMER t{};
    TIMER_vStart(&t, c.endUs / 100);
    setFakeMicros(900);
    TIMER_vNoteDeviceRead();
    setFakeMicros(5000);
    EXPECT_EQ(TIMER_bIsExpired(&t), c.expired);
    EXPECT_EQ(TIMER_ulGetRemainingUs(&t), c.remainingUs);
    EXPECT_EQ(TIMER_ulGetRemaining(&t), c.remainingUs / 100);
    TIMER_vForgetDeviceRead();
  }
}

}  // namespace
