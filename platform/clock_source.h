// Time sources of the device-side programs. Deadlines, periodic timers and
// table expiry run on a monotonic millisecond clock that the caller can
// replace (tests drive a ManualClock); calendar readings that go into
// protocol fields come from the wall clock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zv::platform {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual uint64_t nowMs() const = 0;
};

// The process's monotonic clock (CLOCK_MONOTONIC); shared, never destroyed.
MonotonicClock& systemClock();

// A clock that moves only when told to.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(uint64_t startMs = 1000000) : now_(startMs) {}
  uint64_t nowMs() const override { return now_.load(); }
  void advance(uint64_t ms) { now_ += ms; }
  void set(uint64_t ms) { now_ = ms; }

 private:
  std::atomic<uint64_t> now_;
};

// Seconds since 1970-01-01 00:00 of the local clock: the UTC epoch plus the
// local offset from UTC in force now.
uint64_t localEpochSeconds();

}  // namespace zv::platform
