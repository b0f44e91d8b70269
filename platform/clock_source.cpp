/*
 * Provides the shared monotonic clock and the wall clock shifted to local time.
 */
#include "platform/clock_source.h"

#include <ctime>

#include "platform/perf_counter.h"

namespace zv::platform {

namespace {
class SystemMonotonicClock final : public MonotonicClock {
 public:
  uint64_t nowMs() const override { return monotonicMillis(); }
};
}  // namespace

MonotonicClock& systemClock() {
  // Kept on the heap so that code running during static destruction can still use it.
  static SystemMonotonicClock* clock = new SystemMonotonicClock();
  return *clock;
}

uint64_t localEpochSeconds() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // At UTC+1 tm_gmtoff adds 3600.
  return static_cast<uint64_t>(static_cast<int64_t>(now) + local.tm_gmtoff);
}

}  // namespace zv::platform
