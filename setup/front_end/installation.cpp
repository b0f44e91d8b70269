/*
 * Decides from the root file, the MSI state and the switches which kind of installation this run
 * makes, and carries the graphical one out itself. runInstallation first clears away a package
 * that the root file does not list, then picks the mode and hands over to the graphical run or a
 * silent mode. A successful graphical run goes through addRootEntryAndComplete to
 * completeInstallation, while failures go through a roll-back. The shared RunState carries
 * folders, short name and flags between these steps, and the summary steps record how each one
 * ended. Control ends in finishAndExit, so code after such a call is not reached.
 */
#include "setup/front_end/installation.h"

#include <algorithm>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_process.h"
#include "setup/common/setup_version.h"
#include "setup/front_end/registry_entries.h"
#include "setup/front_end/root_file.h"
#include "setup/front_end/silent_modes.h"
#include "setup/front_end/verify_remove.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

InstallSummary::Step& step(InstallStep s) { return installSummary().steps[s]; }

// Ends the run without removing an installation, for refusals made before this run has installed
// anything.
[[noreturn]] void endRun(const char* message, uint32_t code) {
  LogPuts(message);
  cleanTempDir();
  finishAndExit(code);
}

// Takes back the one added to the global InstallCount.txt by this run.
void undoInstallCount(RunState& run) {
  // Without this check a run that failed before counting itself would take away another
  // installation's count.
  if (!run.installCountIncreased) return;
  std::string path = run.globalFolder + "\\InstallCount.txt";
  auto text = readMemFile(path, nullptr, false);
  if (!text) return;
  long count = std::strtol(text->c_str(), nullptr, 0);
  // A count of 3 is written back as 2; a count of 1 or less is left alone. The flag is cleared
  // only after a successful write.
  if (count > 1 && writeStringFile(std::to_string(count - 1), path)) {
    LogPrintf("Decreased install count from %d to %d.\n", static_cast<int>(count), static_cast<int>(count - 1));
    run.installCountIncreased = false;
  }
}

// Graphical run: the embedded setup with its own dialogs; the global
// folder is also the local one.
[[noreturn]] void graphicalRun(RunState& run, const CommandLine& cmd) {
  LogPrintf("Commencing with graphical setup...\n");
  std::string program = run.tempFolder + "\\innersetup.exe";
  LogPrintf("Executing \"%s\"\n", program.c_str());
  // ExecuteAndWait leaves the code alone when the child cannot be started. This start value then
  // appears as -1 in the log and, being no pass-through code, ends the run with 30.
  run.setupExitCode = 0xFFFFFFFFu;
  // Zero retries means a single attempt, so the user does not get the dialogs a second time.
  run.success = ExecuteAndWaitWithRetry(program, cmd.buildPassThrough(), run.setupExitCode, false,
                                        run.msiSetupTimeoutMs, 0);
  // Exit code 0 alone is not enough; the package must also be found, or the run is treated as
  // failed.
  if (run.success && !verifyMSIPackage(false)) {
    LogPrintf("MSI returned with success, but D-PDU API DLL was not found!\n");
    refreshDriverRegistryValues();
    run.success = false;
  }
  refreshDriverRegistryValues();
  if (!run.success) {
    LogPrintf("Embedded setup returned with exitCode=%d.\n", static_cast<int>(run.setupExitCode));
    step(kStepPhysicalInstallation).creation = kStepFailed;
    rollBackPackage("");
    cleanTempDir();
    finishAndExit(failedSetupExitCode(run.setupExitCode, 30));
  }
  step(kStepPhysicalInstallation).creation = kStepSucceeded;
  LogPrintf("Obtaining installation directory.\n");
  auto location = getInstallLocation();
  if (!location || location->empty() || location->size() > 259) {
    LogPrintf("Error: The installation directory could not be obtained from the registry.\n");
    rollBackAndExit(30, "", "");
  }
  std::string folder = *location;
  pf::PathRemoveFileSpec(folder);
  LogPrintf("Installation directory is \"%s\".\n", folder.c_str());
  run.globalFolder = folder;
  run.localFolder = folder;
  InstallSummary::Step& local = step(kStepLocalInstallation);
  // Failures here and in the copies below are collected in the step's status, and one roll-back
  // with 56 follows after the last copy.
  if (!initLocalInstallation(folder, folder, run.shortName)) local.creation = kStepFailed;
  LogPrintf("Creating templates for later uninstall.\n");
  const char* const pairs[][2] = {
      {"u2.bat", "u2bat.tmpl"}, {"u2.txt", "u2txt.tmpl"}, {"UNINST.BAT", "UNINSTBAT.tmpl"}, {"RemLaunch.exe", "RemLaunchexe.tmpl"}};
  for (const auto& p : pairs) {
    if (!copyFile(folder, p[0], folder, p[1])) local.creation = kStepFailed;
  }
  if (local.creation == kStepFailed) rollBackAndExit(56, "", "");
  local.creation = kStepSucceeded;
  addRootEntryAndComplete(run);
}

}  // namespace

// Both paths are brought to one form before the comparison, so "C:\Tools\" and "c:\tools" match.
// Stripping stops at three characters to keep the backslash of a drive root such as "C:\".
bool sameFolder(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::string c = pf::PathCanonicalize(p);
    std::replace(c.begin(), c.end(), '/', '\\');
    while (c.size() > 3 && c.back() == '\\') c.pop_back();
    return c;
  };
  return pf::equalNoCase(norm(a), norm(b));
}

uint32_t failedSetupExitCode(uint32_t setupCode, uint32_t otherwise) {
  // With 30 as the alternative, 1603 stays 1603, whereas 3010 and the time-out code 1460 become
  // 30.
  return isMsiPassThroughCode(setupCode) && setupCode != 3010 ? setupCode : otherwise;
}

// Unlike rollBackAndExit it returns, leaves the install count as it is and does not clean the
// temporary folder, so the caller has to finish the run.
void rollBackPackage(const std::string& globalDir) {
  RunState& run = runState();
  // The summary keeps what the removal really did: a package whose
  // removal failed is not shown as removed.
  bool ok = removeInstallation(&run.shortName, true, globalDir, "", false);
  LogPrintf(ok ? "Roll-back succeeded.\n" : "Roll-back failed.\n");
}

void addRootEntryAndComplete(RunState& run) {
  InstallSummary::Step& root = step(kStepRootFile);
  if (!addShortNameToRootFile(run.globalFolder, run.shortName)) {
    root.creation = kStepFailed;
    rollBackAndExit(53, run.globalFolder, run.localFolder);
  }
  // The entry is read back after writing, and the library it names must exist; a successful write
  // alone does not count. As completeInstallation does not return, the lines after this block run
  // only on failure.
  auto lib = getLibPathByShortName(run.shortName);
  if (lib && fileExists(*lib)) {
    root.creation = kStepSucceeded;
    completeInstallation(run);
  }
  root.creation = kStepFailed;
  rollBackAndExit(53, run.globalFolder, run.localFolder);
}

void completeInstallation(RunState& run) {
  if (!verifyInstallation(run.shortName)) {
    cleanTempDir();
    finishAndExit(30);
  }
  auto lib = getLibPathByShortName(run.shortName);
  if (!lib) {
    LogPrintf("Could not find shortName \"%s\" in D-PDU API Root File.\n", run.shortName.c_str());
    rollBackAndExit(30, run.globalFolder, run.localFolder);
  }
  // The folders are derived from the root-file entry, not from RunState: cutting the library's
  // file name leaves the global folder, which also serves as the local one when no localDir value
  // was given.
  std::string global = *lib;
  pf::PathRemoveFileSpec(global);
  LogPrintf("Path for short name \"%s\" from PDU API Root File is \"%s\"\n", run.shortName.c_str(), global.c_str());
  std::string local = userCommandLine()->getValue("localDir");
  if (local.empty()) local = global;
  LogPrintf("Local directory is \"%s\".\n", local.c_str());
  LogPrintf("Adding Software to Registry (Programs and Functions).\n");
  if (!addSoftwareToRegistry(run.shortName, local)) {
    step(kStepUninstallEntry).creation = kStepFailed;
    rollBackAndExit(30, run.globalFolder, local);
  }
  step(kStepUninstallEntry).creation = kStepSucceeded;
  applyDriverHotfix();
  cleanTempDir();
  LogPrintf("Successfully installed D-PDU API Version %s, SHORT_NAME \"%s\".\n", kPackageVersion,
            run.shortName.c_str());
  if (run.reboot) LogPrintf("Reboot is required.\n");
  LogReportFiles();
  LogPrintf("Exiting installer.\n");
  finishAndExit(run.reboot ? 3010 : 0);
}

// The exit code is passed on even when the removal fails; that failure shows only in the log. The
// install count is taken back only if this run had raised it.
void rollBackAndExit(uint32_t exitCode, const std::string& globalDir, const std::string& localDir) {
  RunState& run = runState();
  bool ok = removeInstallation(&run.shortName, true, globalDir, localDir, false);
  undoInstallCount(run);
  LogPrintf(ok ? "Roll-back succeeded.\n" : "Roll-back failed.\n");
  cleanTempDir();
  finishAndExit(exitCode);
}

void runInstallation(RunState& run, const CommandLine& cmd) {
  // A package that is installed but not listed in the root file would confuse the mode decision,
  // so it is removed first. A failed clean-up does not stop the run.
  if (verifyMSIPackage(true) && !isVersionInRootFile()) {
    LogPrintf("Pre-Install check: Version %s is installed by MSI, but not accessible via D-PDU API root file.\n",
              kPackageVersion);
    LogPrintf("Cleaning up...\n");
    // The clean-up never reads a local folder: a ShortName.txt there could
    // name another installation's entries.
    bool ok = removeInstallation(nullptr, false, cmd.getValue("globalDir"), "", true);
    LogPrintf(ok ? "Clean up succeeded.\n" : "Clean up failed. Continuing with regular setup.\n");
  }
  // Looked up after the clean-up, because the removal may have changed the root file.
  bool known = getLibPathByShortName(run.shortName).has_value();
  if (!known) guaranteeRootFileAccess();
  bool versionInRootFile = isVersionInRootFile();
  const char* version = kPackageVersion;
  const char* name = run.shortName.c_str();
  // The update switch is tested first and overrides the table below. Otherwise version and short
  // name both present ends with 10, version only gives a local installation (1), name only is
  // refused with 10, and neither gives a physical installation (2).
  if (run.update) {
    if (!cmd.hasParam("shortName")) endRun("Error: Parameter /update has been specified, but ShortName is missing.\n", 11);
    run.installMode = 3;
  } else if (versionInRootFile && known) {
    LogPrintf("Version %s is already installed, ShortName %s is already installed, update-Flag is not set.\n", version,
              name);
    endRun("Verifying and repairing installation.\n", 10);
  } else if (versionInRootFile) {
    LogPrintf("Version %s is already installed, ShortName %s is not installed. Creating a local installation.\n",
              version, name);
    run.installMode = 1;
    if (!cmd.hasParam("localDir")) endRun("Error: Local installation: Parameter /localDir is missing.\n", 20);
  } else if (known) {
    LogPrintf("Error: Version %s is not yet installed, ShortName %s is already installed, update-Flag is not set.\n",
              version, name);
    cleanTempDir();
    finishAndExit(10);
  } else {
    LogPrintf("Version %s is not yet installed, ShortName %s is not installed. Creating a physical installation.\n",
              version, name);
    run.installMode = 2;
  }
  // Only mode 2 gets here without a silent switch: the switch checks refuse update and localDir in
  // a graphical run, and mode 1 without localDir has already ended with 20.
  if (!isSilentRun(cmd)) graphicalRun(run, cmd);
  // The cases need no break because the mode functions do not return.
  switch (run.installMode) {
    case 1: localInstallation(run, cmd);
    case 2: physicalInstallation(run, cmd);
    default: updateInstallation(run);
  }
}

}  // namespace zv::setup
