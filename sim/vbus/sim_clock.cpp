/*
 * Supplies simulation time in microseconds, either as real monotonic time counted from
 * construction or as a manual clock, where sleeping just moves the time forward.
 */
#include "sim/vbus/sim_clock.h"

#include <cerrno>
#include <ctime>

namespace zv::sim {

namespace {
uint64_t monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

MonotonicClock::MonotonicClock() : originUs_(monotonicUs()) {}

uint64_t MonotonicClock::nowUs()
{
    return monotonicUs() - originUs_;
}

void MonotonicClock::sleepUntilUs(uint64_t timeUs)
{
    const uint64_t target = originUs_ + timeUs;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(target / 1000000u);
    ts.tv_nsec = static_cast<long>(target % 1000000u * 1000u);
    // The target is absolute, so restarting after a signal does not lengthen the sleep.
    // clock_nanosleep returns the error code itself instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void ManualClock::sleepUntilUs(uint64_t timeUs)
{
    setUs(timeUs);
}

void ManualClock::setUs(uint64_t us)
{
    // An earlier time is ignored, so the clock cannot run backwards.
    if (us > nowUs_) {
        nowUs_ = us;
    }
}

}  // namespace zv::sim
