// The engine clock and the software timers of the engine and the CAN
// protocol layers. `now` counts microseconds (unsigned 32-bit, wrapping
// after about 71.6 minutes) since the time origin; durations handed to
// timers are in units of 100 microseconds.
#pragma once

#include <cstdint>

struct ENGINE_CLOCK {
  int64_t frequency;  // counter ticks per second, read once at start-up
  int64_t origin;     // counter value of time 0; 0 until the client synchronises
  uint32_t now;       // microseconds since the origin, as last refreshed
};

// The engine clock. Timer tests read `TIMER_clock.now` as stored; the
// serving loop refreshes it once per pass and for every client message.
extern ENGINE_CLOCK TIMER_clock;

enum TIMER_STATE : uint32_t { TIMER_STOPPED = 0, TIMER_RUNNING = 1, TIMER_EXPIRED = 2 };

struct TIMER {
  uint32_t state;
  uint32_t end;    // `now` at which it expires
  uint32_t start;  // `now` when it was started
};

// The counter behind the clock: the platform's performance counter unless a
// test installs its own (nullptr restores the platform counter).
using TIMER_COUNTER_SOURCE = int64_t (*)(void);
void TIMER_vSetCounterSource(TIMER_COUNTER_SOURCE source, int64_t frequency);

// The counter itself and its ticks per second, read directly (the
// tester-present groups time their periods on it, apart from `now`).
int64_t TIMER_llCounterNow(void);
int64_t TIMER_llCounterFrequency(void);

// Start-up: read the counter frequency.
void TIMER_vReadFrequency(void);

// Refreshes `now` from the counter and returns it.
uint32_t TIMER_ulUpdateNow(void);

void TIMER_vStart(TIMER* timer, uint32_t duration);
bool TIMER_bIsExpired(TIMER* timer);
uint32_t TIMER_ulGetDuration(const TIMER* timer);
uint32_t TIMER_ulGetElapsed(TIMER* timer);
uint32_t TIMER_ulGetRemaining(TIMER* timer);
uint32_t TIMER_ulGetRemainingUs(TIMER* timer);
void TIMER_vClear(TIMER* timer);

// Microseconds until the earliest end of the timers started since that end
// last fell due, at most `limit`; `limit` when none is known. Only a bound
// for the serving loop's wait: a timer started earlier than the remembered
// one and ending later is not remembered.
uint32_t TIMER_ulMicrosToNextEnd(uint32_t limit);

// What one serving-loop pass learns of the timers, for the wait after it
// while work is under way: TIMER_vBeginPass forgets the last pass; every
// start and every test of a running timer (expiry, elapsed, remaining)
// notes its end. A timer that nothing tests cannot change what a pass does,
// and a test skipped because of the state of the link is made again in the
// pass after whatever changes that state. TIMER_bPassTimerFell: a running
// timer was found expired in this pass (its consequences may need the next
// pass at once). TIMER_ulPassMicrosToNextEnd: microseconds from `now` to
// the earliest end noted, at most `limit`; `limit` when none was.
void TIMER_vBeginPass(void);
bool TIMER_bPassTimerFell(void);
// Notes a deadline that is no TIMER (the K-line base's timers, the
// tester-present groups, the echo time-out) `microsFromNow` after `now`;
// 0: something is due, the next pass follows at once.
void TIMER_vNotePassDue(uint32_t microsFromNow);
uint32_t TIMER_ulPassMicrosToNextEnd(uint32_t limit);

// The engine pass's read of the device: from TIMER_vNoteDeviceRead (just
// before the read) to TIMER_vForgetDeviceRead, a timer started before the
// read falls due only when its end passed before the read. A frame that came
// in time is then never taken for a time-out because the process was held
// up between the read and the timer's test; the next pass reads again.
void TIMER_vNoteDeviceRead(void);
void TIMER_vForgetDeviceRead(void);

// Time synchronisation: the client's local second `seconds` becomes the
// engine's time 0.
void TIMER_vSetTimeBase(uint32_t seconds);
