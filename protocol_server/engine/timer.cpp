#include "protocol_server/engine/timer.h"

#include "platform/perf_counter.h"
#include "protocol_server/engine/log.h"

ENGINE_CLOCK TIMER_clock = {1, 0, 0};

namespace {

int64_t platformCounter() { return static_cast<int64_t>(zv::platform::perfCounterNow()); }

TIMER_COUNTER_SOURCE g_counter = platformCounter;
bool g_endKnown = false;
uint32_t g_nextEnd = 0;  // `now` of the earliest end remembered
// What the running pass learnt of its timers (TIMER_vBeginPass).
bool g_passEndKnown = false;
uint32_t g_passEnd = 0;  // earliest end of a timer started or found running
bool g_passTimerFell = false;

void notePassEnd(uint32_t end) {
  if (!g_passEndKnown || static_cast<int32_t>(end - g_passEnd) < 0) {
    g_passEnd = end;
    g_passEndKnown = true;
  }
}
int64_t g_sourceFrequency = 0;  // 0: the platform's

// (counter - origin) x 1000000 / frequency, cut to 32 bits. Whole seconds
// and the rest are scaled apart: with a nanosecond counter the plain 64-bit
// product would overflow after about 2.5 hours of counter time.
uint32_t microsSinceOrigin(int64_t counter) {
  // Unsigned arithmetic: only the low 32 bits are kept, and they stay exact
  // modulo 2^32 even when the seconds part wraps (a counter read before the
  // frequency is known counts with frequency 1).
  const uint64_t f = TIMER_clock.frequency > 0 ? static_cast<uint64_t>(TIMER_clock.frequency) : 1u;
  const uint64_t ticks = static_cast<uint64_t>(counter) - static_cast<uint64_t>(TIMER_clock.origin);
  const uint64_t us = (ticks / f) * 1000000u + (ticks % f) * 1000000u / f;
  return static_cast<uint32_t>(us);
}

bool g_readKnown = false;
uint32_t g_readAt = 0;  // `now` just before the pass's device read

// The time a timer is judged at: the device read for a timer started
// before it, `now` otherwise.
uint32_t judgedAt(const TIMER* t) {
  const uint32_t now = TIMER_clock.now;
  if (!g_readKnown || static_cast<int32_t>(g_readAt - now) >= 0) return now;
  return static_cast<int32_t>(g_readAt - t->start) >= 0 ? g_readAt : now;
}

// Whether `moment` lies outside the timer's interval [start, end).
bool endPassedAt(const TIMER* t, uint32_t moment) {
  if (t->end >= t->start) return moment >= t->end || moment < t->start;
  return moment >= t->end && moment < t->start;
}

bool hasExpired(const TIMER* t) { return endPassedAt(t, judgedAt(t)); }

// Moves a running timer to the expired state when its time is up. Every
// test of a running timer tells the pass when it will expire.
bool checkExpired(TIMER* t) {
  if (t->state == TIMER_RUNNING) {
    if (hasExpired(t)) {
      t->state = TIMER_EXPIRED;
      g_passTimerFell = true;
    } else {
      notePassEnd(t->end);
    }
  }
  return t->state == TIMER_EXPIRED;
}

}  // namespace

void TIMER_vSetCounterSource(TIMER_COUNTER_SOURCE source, int64_t frequency) {
  g_counter = source != nullptr ? source : platformCounter;
  g_sourceFrequency = source != nullptr ? frequency : 0;
}

int64_t TIMER_llCounterNow(void) { return g_counter(); }

int64_t TIMER_llCounterFrequency(void) {
  const int64_t f = g_sourceFrequency != 0 ? g_sourceFrequency
                                           : static_cast<int64_t>(zv::platform::perfCounterFrequency());
  return f > 0 ? f : 1;
}

void TIMER_vReadFrequency(void) {
  int64_t f = g_sourceFrequency != 0 ? g_sourceFrequency
                                     : static_cast<int64_t>(zv::platform::perfCounterFrequency());
  TIMER_clock.frequency = f > 0 ? f : 1;
}

uint32_t TIMER_ulUpdateNow(void) {
  TIMER_clock.now = microsSinceOrigin(g_counter());
  return TIMER_clock.now;
}

// The longest a timer runs, in 100 us: the clock's ends are compared as
// signed distances, so a longer time (a ComParam's FFFFFFFF, "no limit")
// would wrap into an end that looks past and make every pass rest nothing.
constexpr uint32_t kLongestDuration = 0x7FFFFFFFu / 100u;

void TIMER_vStart(TIMER* timer, uint32_t duration) {
  if (duration > kLongestDuration) duration = kLongestDuration;
  timer->start = TIMER_clock.now;
  timer->end = TIMER_clock.now + duration * 100u;
  timer->state = TIMER_RUNNING;
  notePassEnd(timer->end);
  if (!g_endKnown || static_cast<int32_t>(timer->end - g_nextEnd) < 0) {
    g_nextEnd = timer->end;
    g_endKnown = true;
  }
}

uint32_t TIMER_ulMicrosToNextEnd(uint32_t limit) {
  if (!g_endKnown) return limit;
  const int32_t left = static_cast<int32_t>(g_nextEnd - TIMER_clock.now);
  if (left <= 0) {
    g_endKnown = false;
    return 0;
  }
  return static_cast<uint32_t>(left) < limit ? static_cast<uint32_t>(left) : limit;
}

void TIMER_vNoteDeviceRead(void) {
  g_readAt = microsSinceOrigin(g_counter());
  g_readKnown = true;
}

void TIMER_vForgetDeviceRead(void) { g_readKnown = false; }

void TIMER_vBeginPass(void) {
  g_passEndKnown = false;
  g_passTimerFell = false;
}

bool TIMER_bPassTimerFell(void) { return g_passTimerFell; }

void TIMER_vNotePassDue(uint32_t microsFromNow) {
  if (microsFromNow == 0) {
    g_passTimerFell = true;
    return;
  }
  notePassEnd(TIMER_clock.now + microsFromNow);
}

uint32_t TIMER_ulPassMicrosToNextEnd(uint32_t limit) {
  if (!g_passEndKnown) return limit;
  const int32_t left = static_cast<int32_t>(g_passEnd - TIMER_clock.now);
  if (left <= 0) return 0;
  return static_cast<uint32_t>(left) < limit ? static_cast<uint32_t>(left) : limit;
}

bool TIMER_bIsExpired(TIMER* timer) {
  if (timer->state == TIMER_STOPPED) return false;
  return checkExpired(timer);
}

uint32_t TIMER_ulGetDuration(const TIMER* timer) {
  if (timer->state == TIMER_STOPPED) return 0;
  return (timer->end - timer->start) / 100u;
}

uint32_t TIMER_ulGetElapsed(TIMER* timer) {
  if (timer->state == TIMER_STOPPED) return 0;
  if (checkExpired(timer)) return (timer->end - timer->start) / 100u;
  return (TIMER_clock.now - timer->start) / 100u;
}

uint32_t TIMER_ulGetRemainingUs(TIMER* timer) {
  if (timer->state != TIMER_RUNNING || checkExpired(timer)) return 0;
  // Judged at the device read a timer may still run although its end lies
  // before `now`: nothing of it remains.
  if (endPassedAt(timer, TIMER_clock.now)) return 0;
  return timer->end - TIMER_clock.now;
}

uint32_t TIMER_ulGetRemaining(TIMER* timer) { return TIMER_ulGetRemainingUs(timer) / 100u; }

void TIMER_vClear(TIMER* timer) {
  timer->state = 0;
  timer->end = 0;
  timer->start = 0;
}

void TIMER_vSetTimeBase(uint32_t seconds) {
  g_endKnown = false;  // remembered in the old time base
  TIMER_clock.origin = g_counter();
  uint32_t local = 0;
  uint32_t millis = 0;
  LOG_vGetLocalTime(&local, &millis);
  uint32_t behind = local - seconds;  // unsigned on purpose: wraps like the clock
  TIMER_clock.origin -= static_cast<int64_t>(behind) * TIMER_clock.frequency +
                        static_cast<int64_t>(millis) * TIMER_clock.frequency / 1000;
}
