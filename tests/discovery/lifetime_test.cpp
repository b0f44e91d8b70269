#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include "device_tools/discovery/lifetime.h"

using zv::device::IsDynamicCommandLine;
using zv::device::RunDynamicLifetime;

TEST(CommandLine, OnlyTheWholeTailDynamicSelectsTheDynamicMode) {
  struct Case {
    std::vector<const char*> args;
    bool dynamic;
  } cases[] = {
      {{"zelvornapp", "/dynamic"}, true},
      {{"zelvornapp", "/DYNAMIC"}, true},
      {{"zelvornapp", "/Dynamic"}, true},
      {{"zelvornapp"}, false},
      {{"zelvornapp", "/dynamic", "x"}, false},
      {{"zelvornapp", "/dynamic "}, false},
      {{"zelvornapp", "dynamic"}, false},
      {{"zelvornapp", "--help"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDynamicCommandLine(static_cast<int>(c.args.size()), c.args.data()), c.dynamic)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

// The lifetime may fire while the locator is still there: with a period
// shorter than the loop's one-second pass it fires in every pass, and a
// pass held up past the period (a loaded machine) sees the same. The
// process must live on until the locator's mutex is gone.
TEST(DynamicLifetime, EndsOnlyOnceTheLocatorIsGone) {
  std::atomic<int> looks{0};
  std::atomic<bool> lastSaw{true};
  RunDynamicLifetime(200, [&] {
    bool inUse = ++looks <= 6;
    lastSaw = inUse;
    return inUse;
  });
  EXPECT_GT(looks.load(), 6);
  EXPECT_FALSE(lastSaw.load()) << "ended while the locator was in use";
}
