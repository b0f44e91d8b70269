#include <gtest/gtest.h>
#include <vector>

#include "device_tools/discovery/lifetime.h"

using zv::device::IsDynamicCommandLine;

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
