/*
 * Runs another program, waits for it within a time limit and brings back its exit code, with an
 * optional retry loop around that. On a timeout the Windows Installer processes below this run are
 * ended first and the child itself after that. With `closeLog` the install log is closed while the
 * child runs and reopened before anything more is logged.
 */
#include "setup/common/setup_process.h"

#include <unistd.h>

#include "platform/child_process.h"
#include "platform/process_list.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_sleep.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

constexpr const char* kMsiexecName = "msiexec.exe";

void reopenLog(bool closeLog) {
  if (closeLog) LogOpen(LogMode::Reopen);
}

// After a time-out: end the Windows Installer processes, then the child
// itself. False when the child could not be ended.
bool endTimedOutChild(pf::ChildProcess& child, const std::string& program, uint32_t timeoutMs) {
  LogPrintf("Warning: Timeout (%d sec) waiting for process has been elapsed.\n",
            static_cast<int>(timeoutMs / 1000));
  LogPrintf("Warning: First terminate msiexec.exe.\n");
  killProcessByName();
  // Waits the full time again, since the child may end by itself once its installer is gone. A
  // limit of 60 s can thus take 120 s before the child is terminated.
  if (child.wait(timeoutMs) == pf::ChildProcess::WaitResult::Exited) {
    LogPrintf("Terminating of msiexec.exe was successfully.\n");
    return true;
  }
  LogPrintf("Terminating msiexec.exe unsuccessful, terminating \"%s\".\n", program.c_str());
  uint32_t pause = 0;
  // Up to 11 tries, with pauses from 50 to 500 ms between them, 2.75 s in all.
  for (int attempt = 0; !child.terminate(0); ++attempt) {
    if (attempt >= 10) {
      LogSystemError(pf::kErrorTimeout, "Process seems frozen, and not able to terminate. Aborting.\n", false);
      return false;
    }
    LogPrintf("Warning: could not terminate process. Retrying... (%d)\n", attempt);
    pause += 50;
    setupSleep(pause);
  }
  // Termination may still be under way when terminate() returns, so the end is waited for.
  child.wait(pf::kInfinite);
  LogPrintf("Successfully terminated process.\n");
  setupSleep(500);
  return true;
}

}  // namespace

void killProcessByName() {
  LogPrintf("killProcessByName \"%s\".\n", kMsiexecName);
  // One snapshot serves both the name search and the ancestry test, so both see the same state of
  // the processes.
  std::vector<pf::ProcessEntry> snapshot = pf::processSnapshot();
  if (snapshot.empty()) LogPrintf("Process not found in snapshot.\n");
  const int self = static_cast<int>(::getpid());
  for (const pf::ProcessEntry& p : snapshot) {
    LogPrintf("Found a process \"%s\".\n", p.exeName.c_str());
    // Only installers that this run started: another user's or the
    // system's installation in progress is left alone.
    if (p.exeName != kMsiexecName || p.pid == self || !pf::isInProcessTree(snapshot, p.pid, self)) continue;
    LogPrintf("Killing it.\n");
    pf::terminateProcessById(p.pid, 0);
  }
}

bool isMsiPassThroughCode(uint32_t code) {
  // Both ends of the range belong to it: 1601 and 1654 match, 1600 and 1655 do not. 0 does not
  // match either.
  return code == 13 || code == 87 || code == 120 || code == 1259 || (code >= 1601 && code <= 1654) ||
         code == 3010;
}

bool ExecuteAndWait(const std::string& program, const std::string& arguments, uint32_t& exitCode,
                    bool closeLog, uint32_t timeoutMs) {
  // Only the program is quoted here; `arguments` must arrive quoted where needed.
  std::string commandLine = pf::quoteArgument(program) + " " + arguments;
  if (closeLog) {
    LogSummary();
    LogClose();
  }
  pf::ChildProcess child;
  if (!child.start(commandLine)) {
    // Saved before the log is reopened, which may change it. `exitCode` is not written on this
    // path.
    uint32_t err = pf::lastError();
    reopenLog(closeLog);
    LogSystemError(err, "ExecuteAndWait", false);
    return false;
  }
  pf::ChildProcess::WaitResult waited = child.wait(timeoutMs);
  reopenLog(closeLog);
  if (waited != pf::ChildProcess::WaitResult::Exited) {
    if (!endTimedOutChild(child, program, timeoutMs)) return false;
    // Whatever code the ended child reports, it did not finish its work.
    exitCode = pf::kErrorTimeout;
    LogPrintf("Warning: The process was ended after the timeout; it counts as failed (exit code %d).\n",
              static_cast<int>(exitCode));
    return false;
  }
  exitCode = child.exitCode();
  return exitCode == 0;
}

bool ExecuteAndWaitWithRetry(const std::string& program, const std::string& arguments, uint32_t& exitCode,
                             bool closeLog, uint32_t timeoutMs, int retries) {
  int attempts = 0;
  for (;;) {
    bool result = ExecuteAndWait(program, arguments, exitCode, closeLog, timeoutMs);
    if (exitCode == 0) return result;
    ++attempts;
    // With `retries` 2 there are at most three runs and two waits of 90 s; with 0 there is one
    // run. Any exit code but 0 leads to a retry, the timeout code included.
    if (attempts > retries) {
      LogPrintf("Warning: MSIExec returned with exitCode %d. No more retries.\n", static_cast<int>(exitCode));
      return result;
    }
    LogPrintf("Warning: MSIExec returned with exitCode %d. Retry %d will commence after 90s.\n",
              static_cast<int>(exitCode), attempts);
    setupSleep(90000);
  }
}

}  // namespace zv::setup
