// The high-resolution counter behind the engine clock and the tester-present
// group timers, and the millisecond clock that stands for the run-time
// library's clock. Both are monotonic: wall-clock steps never move them.
#pragma once

#include <cstdint>

namespace zv::platform {

// Ticks per second of perfCounterNow().
uint64_t perfCounterFrequency();

// Current tick count of the monotonic high-resolution counter.
uint64_t perfCounterNow();

// Monotonic milliseconds since an arbitrary origin (process-wide).
uint64_t monotonicMillis();

}  // namespace zv::platform
