/*
 * Runs ExecuteAndWait and its retrying variant against real child programs placed on the mapped
 * drive C, and checks the returned flag, the exit code written through the reference, and the
 * lines left in the install log. The fixture fixes the log clock, swaps the setup sleeper for one
 * that only records, and opens a fresh log, so retry waits cost no time and log lines can be
 * compared whole. Most cases use one small test child whose arguments tell it to exit, sleep,
 * spawn another program or write its arguments to a file.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/special_folders.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_process.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/test_support.h"

using namespace zv::setup;
using namespace zv::test;
namespace pf = zv::platform;

namespace {

class SetupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fixLogClock({2026, 3, 4, 5, 6, 7, 89});
    recordSleeps();
    // A fatal failure here makes gtest skip the test body, so no test runs without an open log.
    ASSERT_TRUE(LogOpen(LogMode::Fresh));
    installTestChild("C:\\KelvaneInstTemp\\innersetup.exe");
  }
  // gtest calls this even when SetUp stopped at its assertion, so LogClose can also meet a log
  // that did not open.
  void TearDown() override { LogClose(); }
};

}  // namespace

TEST(SetupProcessCodes, PassThroughCodes) {
  for (uint32_t code : {13u, 87u, 120u, 1259u, 1601u, 1603u, 1654u, 3010u}) EXPECT_TRUE(isMsiPassThroughCode(code)) << code;
  // 1600 and 1655 lie just outside the accepted 1601 and 1654, and 12 and 3011 next to 13 and
  // 3010. 1460, the code ExecuteAndWait stores for a time-out, is refused too.
  for (uint32_t code : {0u, 1u, 12u, 1600u, 1655u, 1460u, 3011u}) EXPECT_FALSE(isMsiPassThroughCode(code)) << code;
}

TEST_F(SetupProcess, ExitCodesAndStartFailures) {
  // No child here returns 4711, so a 0 afterwards must come from the child, and a 4711 after a
  // failed start shows that nothing was written.
  uint32_t code = 4711;
  EXPECT_TRUE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "exit 0", code, false, pf::kInfinite));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "exit 1603", code, false, pf::kInfinite));
  EXPECT_EQ(code, 1603u);

  code = 4711;
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\none.exe", "exit 0", code, false, pf::kInfinite));
  EXPECT_EQ(code, 4711u) << "a child that never started leaves the code";
  EXPECT_TRUE(logHasLine("ExecuteAndWait failed with error 2: The system cannot find the file specified."));
}

TEST_F(SetupProcess, ProgramPathsWithBlanksStayOneArgument) {
  installTestChild("C:\\Program Files\\x\\child.exe");
  uint32_t code = 1;
  // The program path is passed bare while the second string is a ready-made argument tail. The
  // child writes each argument after the file name on its own line, so a path cut at its blank or
  // a split "a b" would change out.txt.
  EXPECT_TRUE(ExecuteAndWait("C:\\Program Files\\x\\child.exe", "args C:\\out.txt \"a b\"", code, false, pf::kInfinite));
  EXPECT_EQ(readFile("C:\\out.txt"), "a b\n");
}

TEST_F(SetupProcess, CloseLogPrintsTheSummaryAndReopens) {
  uint32_t code = 1;
  // Marked before the run, so that the summary printed when the log is closed has a line to look
  // for.
  installSummary().steps[kStepTempFiles].creation = kStepSucceeded;
  EXPECT_TRUE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "exit 0", code, true, pf::kInfinite));
  EXPECT_TRUE(LogIsOpen());
  EXPECT_TRUE(logHasLine("Temp files  creation : Succeeded."));
}

TEST_F(SetupProcess, ATimedOutChildIsEndedWithItsInstallersAndCountsAsFailed) {
  // The spawn command below names msiexec.exe without a folder, so the copy goes to the system
  // folder, where bare names are looked up.
  installTestChild(*pf::getSpecialFolder(pf::SpecialFolder::System) + "\\msiexec.exe");
  uint32_t code = 0;
  // The child starts an msiexec.exe that hangs, and hangs itself. The
  // time-out leaves the child ample time to start its installer first.
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "spawn \"msiexec.exe sleep 60000 0\" 60000",
                              code, false, 6000));
  EXPECT_EQ(code, 1460u);
  EXPECT_TRUE(logHasLine("Warning: Timeout (6 sec) waiting for process has been elapsed."));
  EXPECT_TRUE(logHasLine("Warning: First terminate msiexec.exe."));
  EXPECT_TRUE(logHasLine("killProcessByName \"msiexec.exe\"."));
  EXPECT_TRUE(logHasLine("Found a process \"msiexec.exe\"."));
  EXPECT_TRUE(logHasLine("Killing it."));
  // The child goes on sleeping after its installer is gone, so ending msiexec.exe is not enough
  // and the child itself has to be ended.
  EXPECT_TRUE(logHasLine("Terminating msiexec.exe unsuccessful, terminating \"C:\\KelvaneInstTemp\\innersetup.exe\"."));
  EXPECT_TRUE(logHasLine("Successfully terminated process."));
  // The 6 second time-out passes in real time and not through the sleeper; one 500 ms wait is all
  // that is recorded.
  EXPECT_EQ(recordedSleeps(), std::vector<uint32_t>{500});

  // A time-out of 0 ends the child at once, also when it would succeed.
  code = 0;
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "sleep 2000 0", code, false, 0));
  EXPECT_EQ(code, 1460u);
}

TEST_F(SetupProcess, RetriesAfterNinetySecondsWhileTheCodeIsNotZero) {
  uint32_t code = 0;
  EXPECT_FALSE(ExecuteAndWaitWithRetry("C:\\KelvaneInstTemp\\innersetup.exe", "exit 1603", code, false,
                                       pf::kInfinite, 2));
  EXPECT_EQ(code, 1603u);
  // Two retries mean up to three runs: 1603, wait, 1603, wait, 1603, stop. No wait follows the
  // last run.
  EXPECT_EQ(recordedSleeps(), (std::vector<uint32_t>{90000, 90000}));
  EXPECT_TRUE(logHasLine("Warning: MSIExec returned with exitCode 1603. Retry 1 will commence after 90s."));
  EXPECT_TRUE(logHasLine("Warning: MSIExec returned with exitCode 1603. Retry 2 will commence after 90s."));
  EXPECT_TRUE(logHasLine("Warning: MSIExec returned with exitCode 1603. No more retries."));

  // Empties the record, so the checks below see only the waits of later calls.
  recordSleeps();
  EXPECT_TRUE(ExecuteAndWaitWithRetry("C:\\KelvaneInstTemp\\innersetup.exe", "exit 0", code, false, pf::kInfinite, 2));
  EXPECT_TRUE(recordedSleeps().empty());

  // A child that never starts: the caller's initial value decides.
  code = 0;
  // The failed start leaves code at 0, which counts as nothing to repeat: no wait is recorded
  // although two retries are allowed and the call returns false.
  EXPECT_FALSE(ExecuteAndWaitWithRetry("C:\\KelvaneInstTemp\\none.exe", "", code, false, pf::kInfinite, 2));
  EXPECT_TRUE(recordedSleeps().empty());
  code = 1;
  EXPECT_FALSE(ExecuteAndWaitWithRetry("C:\\KelvaneInstTemp\\none.exe", "", code, false, pf::kInfinite, 0));
  // The 1 in this line is the caller's own value, since no child ran to replace it.
  EXPECT_TRUE(logHasLine("Warning: MSIExec returned with exitCode 1. No more retries."));
}

TEST_F(SetupProcess, TheSetupStandInWhoseInstallerHangsIsEndedAndFails) {
  // SetUp has already put the plain test child at this path, so the copy must be allowed to
  // overwrite it.
  std::filesystem::copy_file(zv::test::program("innersetup"), hostOf("C:\\KelvaneInstTemp\\innersetup.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  putFile("C:\\KelvaneInstTemp\\innersetup.ini", "[Scenario]\r\nSpawnMsiexec=1\r\nExitCodes=0\r\n");
  std::string system = *pf::getSpecialFolder(pf::SpecialFolder::System);
  std::filesystem::create_directories(hostOf(system));
  std::filesystem::copy_file(zv::test::program("msiexec_sim"), hostOf(system + "\\msiexec.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  // An installer of another name in the tree is not ended by the name rule.
  installTestChild("C:\\Tools\\MSIEXEC.EXE");
  pf::ChildProcess other;
  // Apart from its folder, this program differs from msiexec.exe in letter case only, so it would
  // be ended as well if the names were compared without regard to case.
  ASSERT_TRUE(other.start("C:\\Tools\\MSIEXEC.EXE sleep 60000 5"));

  uint32_t code = 0;
  // The time-out leaves the stand-in ample time to start its installer,
  // also on a loaded machine; the installer never ends by itself.
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\innersetup.exe", "/exenoui /qn", code, false, 10000));
  // Once its msiexec.exe had been ended the stand-in finished with 0, but it
  // had run out of time: that counts as failed.
  EXPECT_EQ(code, 1460u);
  EXPECT_TRUE(logHasLine("Terminating of msiexec.exe was successfully."));
  EXPECT_TRUE(other.running());
  // Left alone it would sleep for 60 seconds and outlast the test.
  other.terminate(0);
  other.wait(pf::kInfinite);
}

TEST_F(SetupProcess, AChildContinuesTheLogWhileItIsClosed) {
  std::filesystem::copy_file(ZV_LOG_APPENDER, hostOf("C:\\KelvaneInstTemp\\appender.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  LogPrintf("before the child\n");
  uint32_t code = 1;
  // While instlaunch holds the log, a second writer cannot open it.
  EXPECT_FALSE(ExecuteAndWait("C:\\KelvaneInstTemp\\appender.exe", "held", code, false, pf::kInfinite));
  EXPECT_EQ(code, 1u);
  // The same program now succeeds because the log is closed while the child runs and opened again
  // afterwards.
  EXPECT_TRUE(ExecuteAndWait("C:\\KelvaneInstTemp\\appender.exe", "\"from the child\"", code, true, pf::kInfinite));
  EXPECT_EQ(code, 0u);
  LogPrintf("after the child\n");
  // The child's continue block ends with a bare LF, so look at the text.
  std::string text = installLogText();
  size_t before = text.find("] before the child\r\n");
  size_t summary = text.find("] Install summary:\r\n");
  size_t block = text.find("] >>>> Continue with new trace block.\n[");
  size_t appended = text.find("] appended: from the child\r\n");
  size_t after = text.find("] after the child\r\n");
  // npos is the largest size_t, so this check and the chain of less-than checks below also prove
  // that each of the other texts was found.
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(before, summary);
  EXPECT_LT(summary, block);
  EXPECT_LT(block, appended);
  EXPECT_LT(appended, after);
  EXPECT_EQ(text.find("held"), std::string::npos);
}
