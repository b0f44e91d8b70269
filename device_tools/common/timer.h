// CTimer: a periodic timer that signals an auto-reset event. Its thread
// waits 1000 ms after Start, then checks about every millisecond whether a
// period has passed since the last firing; the period counts from the last
// firing or Restart. A period of 0 never fires. Times come from a monotonic
// clock that the owner may replace.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock_source.h"
#include "platform/sync.h"

namespace zv::device {

class CTimer {
 public:
  // `stopWaitMs`: how long Stop waits for the thread (kInfinite: no limit).
  explicit CTimer(uint32_t periodMs = 0, uint32_t stopWaitMs = platform::kInfinite,
                  platform::MonotonicClock& clock = platform::systemClock());
  ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Creates the event when none is set, sets run and starts the thread.
  bool Start();
  // A full period counts from now; an earlier firing is forgotten.
  void Restart();
  // Ends the thread; closes an event the timer made itself. Idempotent.
  void Stop();

  void SetPeriod(uint32_t periodMs) { state_->period = periodMs; }
  uint32_t Period() const { return state_->period; }
  // Uses `event` instead of one of its own (before Start).
  void SetEvent(std::shared_ptr<platform::Event> event);
  std::shared_ptr<platform::Event> GetEvent() const;
  // Waits for a firing (consumes it). False when none came in time or no event.
  bool Wait(uint32_t timeoutMs) const;

  uint64_t LastFiring() const { return state_->lastFiring; }
  uint64_t Now() const { return state_->now; }
  bool Running() const { return thread_.started(); }

 private:
  struct State {
    platform::MonotonicClock* clock;
    std::atomic<bool> run{false};
    std::atomic<uint64_t> start{0};
    std::atomic<uint64_t> now{0};
    std::atomic<uint64_t> lastFiring{0};
    std::atomic<uint32_t> period{0};
    std::mutex fireLock;  // a firing and a Restart never interleave
    std::shared_ptr<platform::Event> event;
  };
  static void ThreadTimer(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
  bool ownsEvent_ = false;
  uint32_t stopWaitMs_;
  platform::Thread thread_;
};

}  // namespace zv::device
