/*
 * Prepares a run and owns the state that the other steps share. instlaunchMain opens the log,
 * finds the temporary folder, parses the arguments, extracts the two embedded programs, checks the
 * switches and the short name, and then passes control to runInstallation. The parsed command line
 * and the RunState live for the whole process and are reached through accessors. Endings after the
 * log is open go through finishAndExit, usually with cleanTempDir before it, since that function
 * still writes to the log.
 */
#include "setup/front_end/main_flow.h"

#include <memory>

#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "platform/system_message.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_sleep.h"
#include "setup/front_end/installation.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

// Null until instlaunchMain has parsed the arguments. mutableUserCommandLine() dereferences it and
// must not be called earlier, while userCommandLine() returns null until then.
std::unique_ptr<CommandLine> g_commandLine;

void setTempFilesCreation(int status) { installSummary().steps[kStepTempFiles].creation = status; }

// Writes one embedded program into the temporary folder; false on failure.
bool extract(int resource, const char* name, const std::string& folder) {
  return extractAndStoreFile(resource, name, folder) == 0;
}

// The user's innersetup.ini (beside instlaunch) goes beside innersetup.exe.
void copyInnerSetupIni(const RunState& run) {
  std::string old = run.tempFolder + "\\innersetup.ini";
  // A leftover from an earlier run goes first; otherwise it would take effect when the user has
  // supplied no file this time.
  if (fileExists(old)) {
    LogPrintf("Found old innersetup.ini file\n");
    deleteFile(old);
  }
  LogPrintf("Copying innersetup.ini\n");
  bool copied = !run.exeFolder.empty() && pf::copyFile(run.exeFolder + "\\innersetup.ini", old, true);
  LogPrintf(copied ? "File innersetup.ini written completely.\n" : "Info: innersetup.ini not found in source directory.\n");
}

void readNumericSwitches(const CommandLine& cmd, RunState& run) {
  if (cmd.hasParam("keepNumOldLogFiles")) {
    long long keep = decimalValue(cmd.getValue("keepNumOldLogFiles"));
    // Limited before the narrowing to int, so that 5000000000 becomes 1000000 instead of an
    // arbitrary number.
    int value = keep > 1000000 ? 1000000 : (keep < -1000000 ? -1000000 : static_cast<int>(keep));
    setKeepNumOldLogFiles(value);
    LogPrintf("Found parameter /keepNumOldLogFiles, it is set to %d\n", value);
  }
  if (cmd.hasParam("msiSetupTimeout")) {
    // Stored in RunState, where msiSetupTimeoutMs() and the runs of the embedded setup pick it up;
    // without the switch the state's own default stays.
    run.msiSetupTimeoutMs = timeoutMillisFromSeconds(decimalValue(cmd.getValue("msiSetupTimeout")));
    LogPrintf("Found parameter /msiSetupTimeout, it is set to %d (sec)\n",
              static_cast<int>(run.msiSetupTimeoutMs / 1000));
  }
}

}  // namespace

const CommandLine* userCommandLine() { return g_commandLine.get(); }
CommandLine& mutableUserCommandLine() { return *g_commandLine; }

// Created on first use and the same object for all callers, so a change made through one reference
// is seen through the others.
RunState& runState() {
  static RunState state;
  return state;
}

uint32_t msiSetupTimeoutMs() { return runState().msiSetupTimeoutMs; }

// The order matters: the summary and the exit code have to be written before LogClose, and the log
// is closed before the process ends.
void finishAndExit(uint32_t exitCode) {
  LogFinish();
  LogSummary();
  if (exitCode != 0) LogPrintf("Setup exit with code %d.\n", static_cast<int>(exitCode));
  LogClose();
  pf::exitProcess(exitCode);
}

// Returns true even after giving up, so a folder that cannot be deleted does not change the run's
// exit code; the failure is kept in the summary. Only when the folder cannot be determined does it
// end the process, with 2 in place of the code the caller had in mind.
bool cleanTempDir() {
  InstallSummary::Step& temp = installSummary().steps[kStepTempFiles];
  auto folder = getTempDir(false);
  if (!folder) {
    LogPrintf("Fatal error in cleanTempDir: Could not obtain temporary directory.\n");
    temp.removal = kStepFailed;
    finishAndExit(2);
  }
  // The pointer is tested because the command line may not have been parsed yet. A skipped
  // deletion leaves the removal status untouched.
  if (g_commandLine && g_commandLine->hasParam("keepTempDir")) {
    LogPrintf("Deleting temporary directory skipped by cmd switch.\n");
    return true;
  }
  uint32_t err = deleteDirectory(*folder, true, false);
  if (err == 0) {
    temp.removal = kStepSucceeded;
    return true;
  }
  LogSystemError(err, "Deleting temp directory", false);
  for (int retry = 1; retry <= 4; ++retry) {
    // Gives whatever still holds a file time to let go; the four pauses add up to 4 seconds at the
    // normal time scale.
    setupSleep(1000);
    LogPrintf("Retry #%d to delete temp directory.\n", retry);
    err = deleteDirectory(*folder, true, true);
    if (err == 0) {
      LogPrintf("Finally succeeded deleting temp directory.\n");
      temp.removal = kStepSucceeded;
      return true;
    }
    LogSystemError(err, "Retried call to deleteDirectory", false);
  }
  LogPrintf("Could not remove temp directory, even after %d retries, see previously logged errors. Giving up.\n", 4);
  temp.removal = kStepFailed;
  return true;
}

void instlaunchMain(int argc, const char* const* argv) {
  installSummary() = InstallSummary{};
  // Without a log finishAndExit has nowhere to write, so the process ends directly.
  if (!LogOpen(LogMode::Fresh)) pf::exitProcess(1);

  RunState& run = runState();
  run.exeFolder = pf::currentProgramWindowsPath();
  if (!run.exeFolder.empty()) pf::PathRemoveFileSpec(run.exeFolder);

  auto temp = getTempDir(true);
  LogPrintf("Setup executable is \"%s\".\n", argc > 0 && argv[0] != nullptr ? argv[0] : "");
  if (!temp) {
    LogPrintf("Fatal error: Could not obtain temporary directory.\n");
    setTempFilesCreation(kStepFailed);
    finishAndExit(2);
  }
  run.tempFolder = *temp;

  // Parsed before the first call of cleanTempDir, which looks for keepTempDir here. The reference
  // below names the same object that mutableUserCommandLine() gives out, so values set later are
  // visible through it.
  g_commandLine = std::make_unique<CommandLine>(argc, argv);
  const CommandLine& cmd = *g_commandLine;
  for (int position : cmd.overlongArguments()) {
    LogPrintf("Warning: Argument %d is longer than %d characters and is ignored.\n", position,
              static_cast<int>(kMaxArgumentLength));
  }
  LogPrintf("Passed arguments to instlaunch: (%d), (%s)\n", argc > 0 ? argc - 1 : 0, cmd.joinArguments().c_str());
  LogPrintf("Parsing the command line.\n");
  LogPrintf("Command line params found: %s\n", cmd.buildSetupCommand().c_str());
  readNumericSwitches(cmd, run);

  LogPrintf("Using temporary directory \"%s\" to extract embedded setup.\n", run.tempFolder.c_str());
  if (!extract(kResourceInnerSetup, "innersetup.exe", run.tempFolder)) {
    LogPrintf("Could not write innersetup.exe to temp directory.\n");
    setTempFilesCreation(kStepFailed);
    finishAndExit(2);
  }
  LogPrintf("Embedded setup extracted successfully\n");
  LogPrintf("Extracting rootedit\n");
  // innersetup.exe is already in the folder at this point, which is why a failure cleans up before
  // ending.
  if (!extract(kResourceRootEdit, "rootedit.exe", run.tempFolder)) {
    LogPrintf("Could not write rootedit.exe to temp directory.\n");
    cleanTempDir();
    setTempFilesCreation(kStepFailed);
    finishAndExit(2);
  }
  LogPrintf("Rootedit extracted successfully.\n");
  copyInnerSetupIni(run);
  setTempFilesCreation(kStepSucceeded);
  run.success = true;

  // The programs are already extracted, so a refused command line has to remove the temporary
  // folder too.
  if (auto failure = checkSwitchCombination(cmd)) {
    LogPuts(failure->message);
    cleanTempDir();
    finishAndExit(static_cast<uint32_t>(failure->exitCode));
  }
  run.shortName = effectiveShortName(cmd);
  // Checks the name really used, whether given or default, before it reaches the root file or the
  // registry.
  if (!isValidShortName(run.shortName)) {
    LogPuts(kInvalidShortNameMessage);
    cleanTempDir();
    finishAndExit(3);
  }
  run.update = cmd.hasParam("update");
  runInstallation(run, cmd);
}

}  // namespace zv::setup
