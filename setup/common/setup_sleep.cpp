/*
 * Sends the waits through a replaceable function pointer, which starts out as a real thread sleep
 * scaled by a platform factor.
 */
#include "setup/common/setup_sleep.h"

#include <chrono>
#include <thread>

#include "platform/system_info.h"

namespace zv::setup {

namespace {

void realSleep(uint32_t milliseconds) {
  // Read once, at the first real sleep, and kept until the process ends.
  static const double scale = zv::platform::pauseTimeScale();
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds * scale));
}

SleepFunction g_sleeper = realSleep;

}  // namespace

void setupSleep(uint32_t milliseconds) { g_sleeper(milliseconds); }

void setSetupSleeper(SleepFunction sleeper) { g_sleeper = sleeper != nullptr ? sleeper : realSleep; }

}  // namespace zv::setup
