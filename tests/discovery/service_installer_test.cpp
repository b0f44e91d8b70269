/*
 * Checks three things the service installer relies on: the path of the service program, the choice
 * and outcome of process terminations, and the module name of a running or ended process. The
 * first two work on plain strings and a made-up process list with a callback in place of real
 * termination. The last forks a real child and follows it from zombie to reaped.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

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
  // Names match without regard to case or the .exe ending, but only as a whole, so 10 and 12 match
  // and "zelvornapp-tool" does not.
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
    // The callback reports success for each pid. A failure at 10 is overridden by the later
    // success at 12, and both are asked in either case.
    bool result = TerminateAppProcesses(snapshot, [&](int pid) {
      asked.push_back(pid);
      return std::find(c.failing.begin(), c.failing.end(), pid) == c.failing.end();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(asked, (std::vector<int>{10, 12}));  // never another program
  }
  // With no matching process the result is true, and the failing callback has no influence.
  EXPECT_TRUE(TerminateAppProcesses({{11, 1, "sleep"}}, [](int) { return false; }));
}

// /termapp names processes by their first module: one that has ended but is
// not yet reaped has none (though the process list still shows it), so it
// is neither ended again nor waited for.
TEST(ServiceInstaller, AnEndedProcessHasNoModule) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator; the byte held back keeps the zero from the initialisation.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string own = self;
  EXPECT_EQ(zv::platform::processModuleName(::getpid()), own.substr(own.rfind('/') + 1));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, without running the test program's exit handlers a second time in the
  // child.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_EQ(zv::platform::processModuleName(child), "");
  auto snapshot = zv::platform::processSnapshot();
  EXPECT_TRUE(std::any_of(snapshot.begin(), snapshot.end(), [&](const ProcessEntry& p) { return p.pid == child; }));
  // This reaps the child; WNOWAIT above had left it in the process list.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(zv::platform::processModuleName(child), "");
  EXPECT_EQ(zv::platform::processModuleName(-1), "");
}

}  // namespace
