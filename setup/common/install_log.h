// The install log: one time-stamped text file per run of instlaunch, in the
// folder "<32-bit program files>\Kelvane\D-PDU API\1.20.041\log", that
// rootedit continues while instlaunch waits for it. It also names the two
// logs of the embedded setup, carries the install summary and prunes the
// files of old runs.
//
// Line format: "[YYYY/MM/DD - HH:MM:SS.mmm] " and the text; every LF of a
// format string is written as CR LF, LFs that come in through arguments stay
// as they are. Each line is one write. Lines written while the log is closed
// are lost without notice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::setup {

enum class LogMode { Fresh, Reopen, ContinueNewest };

enum StepStatus : int { kStepNotTried = 0, kStepSucceeded = 1, kStepAborted = 2, kStepFailed = 3 };

// The steps of the summary, in print order.
enum InstallStep : int {
  kStepTempFiles = 0,
  kStepPhysicalInstallation,
  kStepLocalInstallation,
  kStepRootFile,
  kStepUninstallEntry,
  kInstallStepCount
};

struct InstallSummary {
  struct Step {
    int creation = kStepNotTried;
    int removal = kStepNotTried;
  };
  Step steps[kInstallStepCount];
};

// The three log files of a run: install.log (this log), advlog.log (the
// embedded setup's bootstrapper log), msilog.log (its Windows Installer log).
enum LogFileKind : int { kLogInstall = 0, kLogAdvlog, kLogMsilog, kLogFileCount };

struct LogFileName {
  std::string baseName;  // "install.log", ...
  std::string fullName;  // run stamp, "_", base name; the base name until a stamp is chosen
};

// A local time reading with milliseconds (GetLocalTime).
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
using LocalClock = LocalTime (*)();

bool LogOpen(LogMode mode);
// Formats and writes one line; true when it was written. A line longer than
// the 65,536-byte line buffer is cut to what fits.
bool LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes a fixed text as LogPrintf writes a format without arguments (its
// LFs become CR LF); for message texts kept in tables.
bool LogPuts(const char* text);
// Writes "<what> failed with error <code>: <text>" (or, with `info`, "Info:
// <what> returned <code>: <text>"); code 0 takes the thread's last error.
// Returns the code used.
uint32_t LogSystemError(uint32_t code, const char* what, bool info);
void LogContinueBlock();
// Puts the stamp at the start of the line buffer; returns its length.
int LogTimestamp();
void LogSummary();
void LogSelectFileNames(LogMode mode);
std::vector<std::string> LogListFiles(const char* pattern);
std::string LogNewestInstallLog();
void LogReportFiles();
void deleteOldLogFiles(const std::vector<std::string>& names, int keepNumOldLogFiles);
void LogFinish();
void LogClose();
bool LogIsOpen();

// The run's state.
InstallSummary& installSummary();
const std::string& logFolder();            // empty until LogOpen computed it
const std::string& runStamp();             // empty until chosen
const LogFileName& logFileName(LogFileKind kind);
void setKeepNumOldLogFiles(int keep);      // 20 unless the command line sets it
int keepNumOldLogFiles();

// Replaces the local clock behind stamps and run stamps (nullptr: the real one).
void setLogClock(LocalClock clock);
LocalTime logLocalTime();

// True for a name that starts with a run stamp (at least 20 characters,
// '-' at 4 and 7, '_' at 10 and 19).
bool hasRunStamp(const std::string& name);

}  // namespace zv::setup
