#include <gtest/gtest.h>

#include "device_tools/discovery/service_installer.h"

namespace {

using zv::device::ServiceProgramPath;
using zv::device::TerminateAppProcesses;
using zv::platform::ProcessEntry;

TEST(ServiceInstaller, TheServiceProgramLiesBesideTheExecutable) {
  EXPECT_EQ(ServiceProgramPath("C:\\Program Files\\Zelvorn\\zelvornset.exe"),
            "C:\\Program Files\\Zelvorn\\zelvornservice.exe");
  EXPECT_EQ(ServiceProgramPath("/opt/zelvorn/bin/zelvornset"), "/opt/zelvorn/bin/zelvornservice.exe");
}

TEST(ServiceInstaller, TheLastTerminationDecides) {
  const std::vector<ProcessEntry> snapshot = {
      {10, 1, "zelvornapp.exe"}, {11, 1, "sleep"}, {12, 1, "ZELVORNAPP"}, {13, 1, "zelvornapp-tool"}};
  const struct {
    const char* name;
    std::vector<int> failing;
    bool result;
  } cases[] = {
      {"all ended", {}, true},
      {"second fails", {12}, false},
      {"only first fails", {10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    bool result = TerminateAppProcesses(snapshot, [&](int pid) {
      asked.push_back(pid);
      return std::find(c.failing.begin(), c.failing.end(), pid) == c.failing.end();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(asked, (std::vector<int>{10, 12}));  // never another program
  }
  EXPECT_TRUE(TerminateAppProcesses({{11, 1, "sleep"}}, [](int) { return false; }));
}

}  // namespace
