/*
 * Drives the install log through its open modes, line formats, summary, pruning and file report,
 * and compares the resulting files with literal text. The log is shared by the whole process, so a
 * test opens it, writes, reads the file back, and the fixture closes it. A clock fixed by the
 * fixture makes run stamps, and with them file names and line prefixes, predictable. Tests move
 * that clock by hand to tell a stamp taken from the time from one taken from a file name.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"
#include "setup/common/install_log.h"
#include "tests/setup/setup_test_util.h"

using namespace zv::setup;
using namespace zv::test;

namespace {

// Spelled out here so that it can be checked against logFolder, which LogOpen works out from the
// Program Files setting.
const std::string kLogFolder = "C:\\Program Files (x86)\\Kelvane\\D-PDU API\\1.20.041\\log";

class InstallLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last number is milliseconds, printed as .089. The hour 5 is padded with a blank in line
    // prefixes but with a zero in the run stamp.
    fixLogClock({2026, 3, 4, 5, 6, 7, 89});
    recordSleeps();
  }
  // Also runs when an ASSERT has left a test early, so the next one starts with a closed log. It
  // may follow a LogClose made by the test itself.
  void TearDown() override { LogClose(); }
};

}  // namespace

TEST_F(InstallLog, FreshOpenWritesTheHeaderWithStampAndCrLf) {
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  EXPECT_EQ(logFolder(), kLogFolder);
  EXPECT_EQ(runStamp(), "2026-03-04_05.06.07");
  EXPECT_EQ(logFileName(kLogInstall).fullName, "2026-03-04_05.06.07_install.log");
  EXPECT_EQ(logFileName(kLogAdvlog).fullName, "2026-03-04_05.06.07_advlog.log");
  EXPECT_EQ(logFileName(kLogMsilog).fullName, "2026-03-04_05.06.07_msilog.log");

  // Changes the running clock: later lines show 15, while the header keeps the hour of the
  // opening.
  fixedLogTime().hour = 15;
  // The line feed inside the argument stays bare; only the one in the format becomes CR LF.
  // LogPuts below converts those within its text too.
  LogPrintf("line %s and %d\n", "with\nargument LF", 7);
  LogPuts("table text\nwith two lines\n");
  LogSystemError(2, "Opening x", false);
  // With code 0, LogSystemError takes the last error instead and returns it, here 32. Its last
  // argument selects the milder Info wording.
  zv::platform::setLastError(32);
  EXPECT_EQ(LogSystemError(0, "Deleting y", true), 32u);
  EXPECT_EQ(installLogText(),
            "[2026/03/04 -  5:06:07.089] Setup D-PDU API Version 1.20.041 called.\r\r\n"
            "[2026/03/04 - 15:06:07.089] line with\nargument LF and 7\r\n"
            "[2026/03/04 - 15:06:07.089] table text\r\nwith two lines\r\n"
            "[2026/03/04 - 15:06:07.089] Opening x failed with error 2: The system cannot find the file "
            "specified.\r\n\r\n"
            "[2026/03/04 - 15:06:07.089] Info: Deleting y returned 32: The process cannot access the file "
            "because it is being used by another process.\r\n\r\n");
}

TEST_F(InstallLog, ASecondRunInTheSameSecondContinuesTheFile) {
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  LogPrintf("first run\n");
  LogClose();
  // The clock has not moved, so the stamp and file name are the same. A fresh open must then
  // append, with a continue block before the second header, or the first run's lines would be
  // lost.
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  EXPECT_EQ(installLogText(),
            "[2026/03/04 -  5:06:07.089] Setup D-PDU API Version 1.20.041 called.\r\r\n"
            "[2026/03/04 -  5:06:07.089] first run\r\n"
            "\n[2026/03/04 -  5:06:07.089] >>>> Continue with new trace block.\n"
            "[2026/03/04 -  5:06:07.089] Setup D-PDU API Version 1.20.041 called.\r\r\n");
}

TEST_F(InstallLog, ReopenAndContinueNewest) {
  // Without any install log, continue-newest makes a new stamp and a file
  // that begins with the continue block.
  ASSERT_TRUE(LogOpen(LogMode::ContinueNewest));
  EXPECT_EQ(runStamp(), "2026-03-04_05.06.07");
  // Unlike a fresh open, this mode writes no header line.
  EXPECT_EQ(installLogText(), "\n[2026/03/04 -  5:06:07.089] >>>> Continue with new trace block.\n");
  LogClose();

  putFile(kLogFolder + "\\2026-03-05_00.00.00_install.log", "newer\r\n");
  // Sorts after the stamped names, so picking the last name without checking for a stamp would
  // choose it.
  putFile(kLogFolder + "\\zz_install.log", "not a run\r\n");
  // A stamp made from the clock would now be 2026-03-09, so the expected 2026-03-05 can only come
  // from the file name.
  fixedLogTime().day = 9;
  ASSERT_TRUE(LogOpen(LogMode::ContinueNewest));
  EXPECT_EQ(runStamp(), "2026-03-05_00.00.00");
  LogClose();
  // Reopen keeps the names of the running log and writes nothing.
  ASSERT_TRUE(LogOpen(LogMode::Reopen));
  EXPECT_EQ(runStamp(), "2026-03-05_00.00.00");
  LogPrintf("after reopen\n");
  EXPECT_EQ(installLogText(),
            "newer\r\n\n[2026/03/09 -  5:06:07.089] >>>> Continue with new trace block.\n"
            "[2026/03/09 -  5:06:07.089] after reopen\r\n");
}

TEST_F(InstallLog, TheOpenLogKeepsOtherWritersOutButNotReaders) {
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  std::string path = kLogFolder + "\\" + logFileName(kLogInstall).fullName;
  zv::platform::WinFile writer;
  EXPECT_FALSE(writer.open(path, zv::platform::kAccessWrite, zv::platform::kShareRead,
                           zv::platform::Disposition::OpenAlways));
  // Read straight after the failed open, before another call can replace the last error.
  EXPECT_EQ(zv::platform::lastError(), zv::platform::kErrorSharingViolation);
  zv::platform::WinFile reader;
  // The reader must itself share writing, since the log already holds the file with write access;
  // without kShareWrite this open would fail as well.
  EXPECT_TRUE(reader.open(path, zv::platform::kAccessRead, zv::platform::kShareRead | zv::platform::kShareWrite,
                          zv::platform::Disposition::OpenExisting));
}

TEST_F(InstallLog, OpenFailsWithoutAProgramFilesFolder) {
  std::filesystem::path cfg = zv::platform::rootDir() / "shell_folders.ini";
  {
    // The inner block closes the stream, so the settings are on disk before LogOpen reads them. An
    // empty value means the folder does not exist.
    std::ofstream out(cfg);
    out << "ProgramFilesX86=\nProgramFiles=\n";
  }
  EXPECT_FALSE(LogOpen(LogMode::Fresh));
  EXPECT_FALSE(LogIsOpen());
  {
    std::ofstream out(cfg);
    // Rewrites the file without a ProgramFiles line. With the x86 folder still empty, the log
    // falls back to C:\Program Files.
    out << "ProgramFilesX86=\n";
  }
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  EXPECT_EQ(logFolder(), "C:\\Program Files\\Kelvane\\D-PDU API\\1.20.041\\log");
}

TEST_F(InstallLog, SummaryLines) {
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  InstallSummary& s = installSummary();
  // Each pair holds the status of creation, then of removal.
  s.steps[kStepTempFiles] = {kStepSucceeded, kStepFailed};
  s.steps[kStepPhysicalInstallation] = {kStepFailed, kStepSucceeded};
  s.steps[kStepLocalInstallation] = {kStepAborted, kStepNotTried};
  s.steps[kStepUninstallEntry] = {7, 0};
  LogSummary();
  std::vector<std::string> lines = installLogLines();
  // Ten lines: the heading, two for each of the four steps set above, and one for the root file
  // step, which this test leaves unset and which prints no removal line.
  std::vector<std::string> tail(lines.end() - 10, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Install summary:",
                      "Temp files  creation : Succeeded.",
                      "Temp files  removal : Failed.",
                      "Physical installation  creation : Failed.",
                      "Physical installation  removal : Succeeded.",
                      "Local installation  creation : Aborted.",
                      "Local installation  removal : Not tried.",
                      "Creation and writing to root file  creation : Not tried.",
                      "Creation of \"Program Files\" entry  creation : Not tried.",
                      // Any status other than 0 to 3 prints as not tried, but is not 0.
                      "Creation of \"Program Files\" entry  removal : Not tried.",
                  }));
}

namespace {

// Creates the three files of a run with the given stamp.
void makeRun(const std::string& stamp) {
  for (const char* base : {"install.log", "advlog.log", "msilog.log"}) putFile(kLogFolder + "\\" + stamp + "_" + base, "x");
}

// The padded day makes the order of names follow n, so run 1 is the oldest.
std::string stampOf(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2025-01-%02d_10.00.00", n);
  return text;
}

}  // namespace

TEST_F(InstallLog, PruningKeepsTheNewestRunAndTheGivenNumberOfEarlierOnes) {
  struct Row {
    int earlierRuns;
    int keep;
    int expectedSurvivingEarlier;
    bool withForeignNames;
  };
  // The survivors are the smaller of the earlier runs and the number to keep, and a negative
  // number works like 0. The current run is not counted: 25 earlier runs with 20 to keep leave 20
  // besides it.
  const Row rows[] = {{0, 20, 0, false}, {3, 0, 0, false}, {25, 20, 20, true}, {5, 2, 2, true}, {4, -3, 0, false}};
  for (const Row& row : rows) {
    std::filesystem::remove_all(hostOf(kLogFolder));
    fixLogClock({2026, 3, 4, 5, 6, 7, 89});
    for (int i = 1; i <= row.earlierRuns; ++i) makeRun(stampOf(i));
    if (row.withForeignNames) {
      // "pretest.log" sorts before every stamped name; it is not a run.
      putFile(kLogFolder + "\\pretest.log", "hook");
      putFile(kLogFolder + "\\short.log", "s");
      putFile(kLogFolder + "\\20250101x10.00.00_install.log", "no dash at 4");
    }
    ASSERT_TRUE(LogOpen(LogMode::Fresh));
    // LogOpen creates only the install log, so this adds the other two files of the current run.
    makeRun(runStamp());
    // Must be set before LogFinish, which does the pruning.
    setKeepNumOldLogFiles(row.keep);
    LogFinish();
    for (int i = 1; i <= row.earlierRuns; ++i) {
      // For 25 runs with 20 surviving this is i > 5, so runs 1 to 5 must be gone, with their three
      // files each.
      bool kept = i > row.earlierRuns - row.expectedSurvivingEarlier;
      for (const char* base : {"install.log", "advlog.log", "msilog.log"}) {
        EXPECT_EQ(exists(kLogFolder + "\\" + stampOf(i) + "_" + base), kept)
            << "run " << i << " keep " << row.keep << " " << base;
      }
    }
    for (const char* base : {"install.log", "advlog.log", "msilog.log"}) {
      EXPECT_TRUE(exists(kLogFolder + "\\" + runStamp() + "_" + base)) << "keep " << row.keep;
    }
    // Names without a run stamp are neither deleted nor counted as runs; the rows with them still
    // expect exactly the given number of earlier runs.
    if (row.withForeignNames) {
      EXPECT_TRUE(exists(kLogFolder + "\\pretest.log"));
      EXPECT_TRUE(exists(kLogFolder + "\\short.log"));
      EXPECT_TRUE(exists(kLogFolder + "\\20250101x10.00.00_install.log"));
    }
    // Lets the next row delete the folder and open a new log.
    LogClose();
  }
}

TEST_F(InstallLog, ReportListsTheFilesNewestFirst) {
  makeRun(stampOf(1));
  putFile(kLogFolder + "\\other.txt", "");
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  LogReportFiles();
  // Three files of the old run and the open install log; other.txt is not counted.
  EXPECT_TRUE(logHasLine("File(s) (4) in log directory found."));
  EXPECT_TRUE(logHasLine("    1: 2026-03-04_05.06.07_install.log"));
  EXPECT_TRUE(logHasLine("    2: 2025-01-01_10.00.00_msilog.log"));
  EXPECT_TRUE(logHasLine("    4: 2025-01-01_10.00.00_advlog.log"));
  EXPECT_TRUE(logHasLine("Current Log File: 2026-03-04_05.06.07_install.log"));
  // The report counts down by name, so the first file found is the lowest name and the last in the
  // list: advlog sorts before install and msilog.
  EXPECT_TRUE(logHasLine("The first file found is: 2025-01-01_10.00.00_advlog.log."));
  EXPECT_EQ(LogNewestInstallLog(), "2026-03-04_05.06.07_install.log");
  EXPECT_TRUE(hasRunStamp("2026-03-04_05.06.07_install.log"));
  // The stamp alone is not enough; an underscore must follow it.
  EXPECT_FALSE(hasRunStamp("2026-03-04_05.06.07install.log"));
  EXPECT_FALSE(hasRunStamp("pretest.log"));
}

TEST_F(InstallLog, LinesWhileClosedAreLostAndOverlongLinesAreCut) {
  // Returns false and keeps nothing for later, as the search for "lost" below confirms.
  EXPECT_FALSE(LogPrintf("lost\n"));
  ASSERT_TRUE(LogOpen(LogMode::Fresh));
  std::string big(70000, 'x');
  // Cutting the line still counts as success.
  EXPECT_TRUE(LogPrintf("%s\n", big.c_str()));
  std::string text = installLogText();
  // Skips the header line, which ends in CR CR LF, to measure only what the long line added. The
  // 65535 bytes include its time prefix.
  size_t header = text.find("\r\r\n") + 3;
  EXPECT_EQ(text.size() - header, 65535u);
  EXPECT_EQ(text.find("lost"), std::string::npos);
}
