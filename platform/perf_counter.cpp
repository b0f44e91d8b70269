/*
 * Counts CLOCK_MONOTONIC in nanoseconds, hence the fixed frequency of 1,000,000,000; one
 * millisecond is 1,000,000 ticks, with the remainder dropped.
 */
#include "platform/perf_counter.h"

#include <ctime>

namespace zv::platform {

uint64_t perfCounterFrequency() { return 1000000000ULL; }

uint64_t perfCounterNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonicMillis() { return perfCounterNow() / 1000000ULL; }

}  // namespace zv::platform
