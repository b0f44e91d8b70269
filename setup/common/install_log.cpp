/*
 * Writes time-stamped lines to a log file named after the run, and lists and prunes the files of
 * older runs. LogOpen computes the folder, chooses the run stamp and opens the file at its end, in
 * that order, because the stamp may come from a file already in the folder. The line writers share
 * one buffer in LogState: LogTimestamp starts it, the text is appended at `fill`, and flushLine
 * writes and empties it. Since nothing locks that state, logging calls must not overlap. LogFinish
 * relies on the descending name order of LogListFiles to tell new runs from old ones.
 */
#include "setup/common/install_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "platform/file_ops.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_path.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_version.h"

namespace zv::setup {

namespace {

constexpr size_t kLineBufferSize = 65536;
constexpr size_t kMaxPathChars = 260;
// The stamp has 19 characters, as in "2024-03-05_09.07.02", and the underscore before the base
// name makes 20.
constexpr size_t kRunPrefixLength = 20;

const char* const kStepNames[kInstallStepCount] = {
    "Temp files", "Physical installation", "Local installation", "Creation and writing to root file",
    "Creation of \"Program Files\" entry"};

LocalTime realLocalTime() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  // The tm structure counts years from 1900 and months from 0.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(tv.tv_usec / 1000)};
}

struct LogState {
  platform::WinFile file;
  char lineBuffer[kLineBufferSize];
  size_t fill = 0;
  std::string folder;
  std::string stamp;
  LogFileName names[kLogFileCount] = {{"install.log", "install.log"},
                                      {"advlog.log", "advlog.log"},
                                      {"msilog.log", "msilog.log"}};
  InstallSummary summary;
  int keep = 20;
  LocalClock clock = realLocalTime;
};

// Built on first use, so logging and the accessors work even before LogOpen has run.
LogState& state() {
  static LogState s;
  return s;
}

// Writes the line buffer's content as one write.
bool flushLine() {
  LogState& s = state();
  // With a closed file the write is skipped. `fill` is reset in either case, so a lost line does
  // not leak into the next one.
  bool ok = s.file.isOpen() && s.file.write(s.lineBuffer, s.fill);
  s.fill = 0;
  return ok;
}

// The format string with CR put before every LF.
std::string withCrLf(const char* format) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '\n') out += '\r';
    out += *p;
  }
  return out;
}

std::string computeLogFolder() {
  // The 32-bit program folder is preferred, with the plain one as fallback. An empty result means
  // that no folder could be formed, and LogOpen then fails.
  auto base = platform::getSpecialFolder(platform::SpecialFolder::ProgramFilesX86);
  if (!base) base = platform::getSpecialFolder(platform::SpecialFolder::ProgramFiles);
  if (!base) return {};
  std::string folder = *base;
  if (!platform::PathAppend(folder, "Kelvane\\D-PDU API\\") || !platform::PathAppend(folder, kPackageVersion) ||
      !platform::PathAppend(folder, "log")) {
    return {};
  }
  return folder;
}

std::string stampFromClock() {
  LocalTime t = state().clock();
  char text[32];
  // Fixed widths with leading zeros make the alphabetical order of the names their order in time;
  // sorting and pruning depend on that.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d.%02d.%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

void printStatus(const char* name, const char* what, int status) {
  switch (status) {
    case kStepSucceeded: LogPrintf("%s %s: Succeeded.\n", name, what); break;
    case kStepAborted: LogPrintf("%s %s: Aborted.\n", name, what); break;
    case kStepFailed: LogPrintf("%s %s: Failed.\n", name, what); break;
    default: LogPrintf("%s %s: Not tried.\n", name, what); break;
  }
}

// LogReportFiles' listing, also handed to the pruning.
std::vector<std::string> reportFiles() {
  std::vector<std::string> names = LogListFiles("*.log");
  LogPrintf("File(s) (%d) in log directory found.\n", static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) LogPrintf("  %3d: %s\n", static_cast<int>(i + 1), names[i].c_str());
  // LogNewestInstallLog logs lines of its own. It runs as an argument, before LogPrintf starts to
  // fill the shared buffer, so those lines come out whole ahead of this one.
  LogPrintf("Current Log File: %s\n", LogNewestInstallLog().c_str());
  return names;
}

}  // namespace

bool hasRunStamp(const std::string& name) {
  // The length is tested first, so the indexes up to 19 stay inside the name.
  return name.size() >= kRunPrefixLength && name[4] == '-' && name[7] == '-' && name[10] == '_' &&
         name[19] == '_';
}

void setLogClock(LocalClock clock) { state().clock = clock != nullptr ? clock : realLocalTime; }
LocalTime logLocalTime() { return state().clock(); }

InstallSummary& installSummary() { return state().summary; }
const std::string& logFolder() { return state().folder; }
const std::string& runStamp() { return state().stamp; }
const LogFileName& logFileName(LogFileKind kind) { return state().names[kind]; }
void setKeepNumOldLogFiles(int keep) { state().keep = keep; }
int keepNumOldLogFiles() { return state().keep; }
bool LogIsOpen() { return state().file.isOpen(); }

int LogTimestamp() {
  LogState& s = state();
  LocalTime t = s.clock();
  // The hour is padded with a blank, not a zero: "[2024/03/05 -  9:07:02.045] ", 28 characters.
  // Setting `fill` also discards whatever the buffer held.
  int n = std::snprintf(s.lineBuffer, kLineBufferSize, "[%4d/%02d/%02d - %2d:%02d:%02d.%03d] ", t.year, t.month,
                        t.day, t.hour, t.minute, t.second, t.millisecond);
  s.fill = n > 0 ? static_cast<size_t>(n) : 0;
  return n;
}

bool LogPrintf(const char* format, ...) {
  LogState& s = state();
  LogTimestamp();
  // Converted before the arguments go in, so line feeds inside argument values are left as they
  // are.
  std::string converted = withCrLf(format);
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(s.lineBuffer + s.fill, kLineBufferSize - s.fill, converted.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
  // vsnprintf returns the length the full text would have had, even when it was cut. The cap at
  // 65,535 keeps `fill` on the bytes really stored and leaves out the closing NUL.
  if (n > 0) s.fill = std::min(s.fill + static_cast<size_t>(n), kLineBufferSize - 1);
  return flushLine();
}

bool LogPuts(const char* text) {
  LogState& s = state();
  LogTimestamp();
  // The text is copied, not used as a format, so a percent sign in it is harmless.
  std::string converted = withCrLf(text);
  size_t n = std::min(converted.size(), kLineBufferSize - 1 - s.fill);
  std::memcpy(s.lineBuffer + s.fill, converted.data(), n);
  s.fill += n;
  return flushLine();
}

uint32_t LogSystemError(uint32_t code, const char* what, bool info) {
  // Read before the message lookup and the logging, whose own system calls could replace the last
  // error.
  if (code == 0) code = platform::lastError();
  std::string message = platform::systemMessage(code);
  if (info) {
    LogPrintf("Info: %s returned %d: %s\n", what, static_cast<int>(code), message.c_str());
  } else {
    LogPrintf("%s failed with error %d: %s\n", what, static_cast<int>(code), message.c_str());
  }
  return code;
}

void LogContinueBlock() {
  LogState& s = state();
  // The leading line feed sets the new block apart, so the time stamp starts at index 1 and `fill`
  // counts one more than snprintf returned. This text bypasses withCrLf and keeps bare line feeds.
  s.lineBuffer[0] = '\n';
  LocalTime t = s.clock();
  int n = std::snprintf(s.lineBuffer + 1, kLineBufferSize - 1,
                        "[%4d/%02d/%02d - %2d:%02d:%02d.%03d] >>>> Continue with new trace block.\n", t.year,
                        t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  s.fill = n > 0 ? static_cast<size_t>(n) + 1 : 1;
  flushLine();
}

void LogSelectFileNames(LogMode mode) {
  LogState& s = state();
  // A reopened log goes on under the names already chosen.
  if (mode == LogMode::Reopen) return;
  std::string stamp;
  if (mode == LogMode::ContinueNewest) {
    std::string newest = LogNewestInstallLog();
    // Taking the first 19 characters of the newest install log makes this process write to the
    // same run's files. Without such a file the clock supplies a new stamp.
    if (hasRunStamp(newest)) stamp = newest.substr(0, 19);
  }
  if (stamp.empty()) stamp = stampFromClock();
  s.stamp = stamp;
  for (LogFileName& name : s.names) name.fullName = stamp + "_" + name.baseName;
}

bool LogOpen(LogMode mode) {
  LogState& s = state();
  std::string folder = computeLogFolder();
  if (folder.empty() || folder.size() >= kMaxPathChars) return false;
  // Must be set before LogSelectFileNames, which searches this folder when it continues the newest
  // log.
  s.folder = folder;
  LogSelectFileNames(mode);
  if (!createDirectory(s.folder, false)) return false;
  std::string path = s.folder;
  if (!platform::PathAppend(path, s.names[kLogInstall].fullName)) return false;
  s.file.close();
  if (!s.file.open(path, platform::kAccessWrite, platform::kShareRead, platform::Disposition::OpenAlways)) {
    return false;
  }
  // OpenAlways keeps existing content, so without this step new lines would overwrite the start of
  // the file.
  s.file.seekToEnd();
  switch (mode) {
    case LogMode::Fresh: {
      auto size = s.file.size();
      // A fresh run can meet a filled file when another run began in the same second and so has
      // the same stamp.
      if (size && *size > 0) LogContinueBlock();
      return LogPrintf("Setup D-PDU API Version %d.%02d.%03d called.\r\n", kVersionMajor, kVersionMiddle,
                       kVersionMinor);
    }
    case LogMode::Reopen: return true;
    case LogMode::ContinueNewest: LogContinueBlock(); return true;
  }
  return true;
}

void LogClose() { state().file.close(); }

std::vector<std::string> LogListFiles(const char* pattern) {
  std::vector<std::string> names;
  std::string search = state().folder;
  if (search.empty() || !platform::PathAppend(search, pattern)) {
    LogPrintf("No log files(s) found.\n");
    return names;
  }
  auto found = platform::findFiles(search);
  if (!found) {
    LogPrintf("No log files(s) found.\n");
    return names;
  }
  for (size_t i = 0; i < found->size(); ++i) {
    const std::string& name = (*found)[i].name;
    LogPrintf(i == 0 ? "The first file found is: %s.\n" : "The next file found is: %s.\n", name.c_str());
    names.push_back(name);
  }
  // Descending order puts the newest stamp first and keeps the files of one run next to each
  // other.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::string LogNewestInstallLog() {
  // The escaped question marks are plain wildcards; unescaped, two of them before a hyphen would
  // form a trigraph.
  std::vector<std::string> names = LogListFiles("\?\?\?\?-\?\?-\?\?_*install.log");
  return names.empty() ? std::string() : names.front();
}

void LogReportFiles() { reportFiles(); }

void deleteOldLogFiles(const std::vector<std::string>& names, int keep) {
  // A name counts as a run's file when it is long enough and has '-' at 4.
  auto counts = [](const std::string& n) { return n.size() >= kRunPrefixLength && n[4] == '-'; };
  auto first = std::find_if(names.begin(), names.end(), counts);
  if (first == names.end()) return;
  // The newest run is the first name that is a run's file: a name such as
  // "pretest.log" that sorts before the stamped names does not count as a run.
  std::string prefix = first->substr(0, kRunPrefixLength);
  // The newest run is kept on top of `keep` older ones. With keep 2 the counter starts at 3, falls
  // to 2 and 1 at the second and third run, and reaches 0 at the fourth, which is deleted with all
  // later ones. A negative value acts as 0 and leaves the newest run.
  int counter = std::max(keep, 0) + 1;
  for (const std::string& name : names) {
    if (!counts(name)) continue;
    // Counts runs, not files: names with the same 20-character prefix belong together. Once the
    // counter is 0 it stays there.
    if (counter > 0 && name.compare(0, kRunPrefixLength, prefix) != 0) {
      prefix = name.substr(0, kRunPrefixLength);
      --counter;
    }
    if (counter == 0) {
      std::string path = state().folder;
      if (platform::PathAppend(path, name)) deleteFile(path);
    }
  }
}

void LogFinish() {
  std::vector<std::string> names = reportFiles();
  deleteOldLogFiles(names, state().keep);
}

void LogSummary() {
  const InstallSummary& summary = state().summary;
  LogPrintf("Install summary:\n");
  for (int i = 0; i < kInstallStepCount; ++i) {
    printStatus(kStepNames[i], " creation ", summary.steps[i].creation);
    // A step that was never tried has nothing to remove, so its removal line is left out.
    if (summary.steps[i].creation == kStepNotTried) continue;
    printStatus(kStepNames[i], " removal ", summary.steps[i].removal);
  }
}

}  // namespace zv::setup
