#include "setup/common/setup_sleep.h"

#include <chrono>
#include <thread>

namespace zv::setup {

namespace {

void realSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepFunction g_sleeper = realSleep;

}  // namespace

void setupSleep(uint32_t milliseconds) { g_sleeper(milliseconds); }

void setSetupSleeper(SleepFunction sleeper) { g_sleeper = sleeper != nullptr ? sleeper : realSleep; }

}  // namespace zv::setup
