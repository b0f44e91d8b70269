// The fixed waits of the setup operations (retry pauses of 50 ms to 90 s).
// Tests replace the sleeper so that retry sequences run without waiting.
#pragma once

#include <cstdint>

namespace zv::setup {

using SleepFunction = void (*)(uint32_t milliseconds);

// Waits `milliseconds` through the current sleeper.
void setupSleep(uint32_t milliseconds);

// Installs `sleeper` (nullptr restores the real one).
void setSetupSleeper(SleepFunction sleeper);

}  // namespace zv::setup
