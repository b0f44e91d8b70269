// The time base of a simulated world. The simulators are passive: they read
// the clock whenever they are called and catch up on everything due by then.
// Tests replace the monotonic clock with a manual one to step time exactly.
#pragma once

#include <cstdint>

namespace zv::sim {

constexpr uint64_t kNever = UINT64_MAX;

class SimClock {
public:
    virtual ~SimClock() = default;
    // Microseconds since the clock's origin; never goes back.
    virtual uint64_t nowUs() = 0;
    // Blocks (or, for a manual clock, moves on) until nowUs() >= timeUs.
    virtual void sleepUntilUs(uint64_t timeUs) = 0;
};

// CLOCK_MONOTONIC, with its origin at construction.
class MonotonicClock final : public SimClock {
public:
    MonotonicClock();
    uint64_t nowUs() override;
    void sleepUntilUs(uint64_t timeUs) override;

private:
    uint64_t originUs_;
};

// Time that moves only when told to.
class ManualClock final : public SimClock {
public:
    explicit ManualClock(uint64_t startUs = 0) : nowUs_(startUs) {}
    uint64_t nowUs() override { return nowUs_; }
    void sleepUntilUs(uint64_t timeUs) override;
    void advanceUs(uint64_t us) { nowUs_ += us; }
    void setUs(uint64_t us);

private:
    uint64_t nowUs_;
};

}  // namespace zv::sim
