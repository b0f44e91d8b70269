/*
 * Carries an unattended setup from its command line to a registered installation. Each of the
 * three mode functions settles the global and local folders in the shared RunState, installs the
 * package or links to one already there, prepares the local folder and hands over to
 * addRootEntryAndComplete. The outcome of a step goes into the shared install summary, from which
 * removeInstallation later decides what to undo, so a step has to be marked before a roll-back
 * starts. A failure ends the process with an exit code instead of returning to the caller.
 */
#include "setup/front_end/silent_modes.h"

#include <algorithm>
#include <cctype>

#include "platform/child_process.h"
#include "platform/ini_profile.h"
#include "platform/special_folders.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_process.h"
#include "setup/common/setup_version.h"
#include "setup/front_end/installation.h"
#include "setup/front_end/registry_entries.h"
#include "setup/front_end/root_file.h"
#include "setup/front_end/verify_remove.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

// Both limits count characters including terminators. transferIniSettings gives up once its sum
// reaches the limit minus one, so names may add up to 16382 at most.
constexpr size_t kSectionNamesBuffer = 16384;
constexpr size_t kSectionBuffer = 65536;
// Preset for the uninstall script's exit code. It is not zero, so a script that is missing cannot
// end the setup with a success code.
constexpr uint32_t kScriptNotStarted = 9009;

// Returns a reference into the shared summary: an assignment through it is what removeInstallation
// sees later.
InstallSummary::Step& step(InstallStep s) { return installSummary().steps[s]; }

std::string logPath(LogFileKind kind) { return logFolder() + "\\" + logFileName(kind).fullName; }

// Removes every quote in the text, not just an enclosing pair, so that quoteForSetup can add its
// own without doubling those the user typed.
std::string withoutQuotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Stops at three characters so that a drive root such as "C:\" keeps its separator, while
// "C:\Vdi\\" becomes "C:\Vdi". File names are later joined with a backslash, and folders are
// compared, in this trimmed form.
std::string withoutTrailingSeparators(std::string folder) {
  while (folder.size() > 3 && pf::isPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

// Reads the embedded setup's log, so it has to run after runEmbeddedSetupSilent. 3010 is the
// Windows code for success with a reboot still required; it is therefore no failure here and only
// sets the reboot flag, which is never cleared again.
void prerequisiteCheck(RunState& run) {
  std::string adv = logPath(kLogAdvlog);
  if (getReturnCodeFromFile(adv, "vcredist_x86.exe") == 3010) {
    LogPrintf("Installation of vcredist_x86 (Visual Studio 2005 Redistributable) requires a reboot after "
              "installation.\n");
    run.reboot = true;
  }
  if (getReturnCodeFromFile(adv, "vcredist10_x86.exe") == 3010) {
    LogPrintf("Installation of vcredist10_x86 (Visual Studio 2010 Redistributable) requires a reboot after "
              "installation.\n");
    run.reboot = true;
  }
}

// Copies the four uninstall templates of the global folder into the local
// folder under their working names, and Version.txt beside them; false
// when one copy failed (every copy is tried).
bool copyTemplatesToLocal(const std::string& global, const std::string& local) {
  // Each pair is the source name and then the target name. The templates stay in the global
  // folder, where the next local installation needs them again.
  const char* const pairs[][2] = {
      {"u2bat.tmpl", "u2.bat"}, {"u2txt.tmpl", "u2.txt"}, {"UNINSTBAT.tmpl", "UNINST.BAT"}, {"RemLaunchexe.tmpl", "RemLaunch.exe"}};
  bool ok = true;
  // The call stands left of &&, so an earlier failure does not keep it from running.
  for (const auto& p : pairs) ok = copyFile(global, p[0], local, p[1]) && ok;
  return copyFileToDir(global, "Version.txt", local) && ok;
}

// The previous version's uninstall script, run by the system's command
// processor with the script's path as one argument: nothing in the folder
// name is read as a command. False (the script's code in `code`) when it
// failed.
bool runPreviousUninstall(const std::string& previousLocal, uint32_t& code) {
  std::string script = previousLocal;
  pf::PathAppend(script, "UNINST.BAT");
  auto system = pf::getSpecialFolder(pf::SpecialFolder::System);
  // This string is for the log. The process itself gets the program and its arguments separately
  // further down.
  std::string command = (system ? *system + "\\cmd.exe" : std::string("cmd.exe")) + " /C " + pf::quoteArgument(script);
  LogPrintf("Calling uninst.bat of previous version (localDir=\"%s\".\n", script.c_str());
  LogPrintf("Command line: \"%s\".\n", command.c_str());
  // Set before the existence check, so the caller has a nonzero code to exit with when there is no
  // script.
  code = kScriptNotStarted;
  if (!fileExists(script)) {
    LogPrintf("Error: The uninstall script \"%s\" does not exist.\n", script.c_str());
    return false;
  }
  std::string program = system ? *system + "\\cmd.exe" : std::string("cmd.exe");
  // Waits without a time limit, because the caller goes on to write into a local folder that may
  // be the very one the script is clearing.
  return ExecuteAndWait(program, "/C " + pf::quoteArgument(script), code, false, pf::kInfinite);
}

// Ends the setup with the script's own exit code. It calls no roll-back, so whatever an earlier
// step installed stays in place.
[[noreturn]] void uninstallFailed(uint32_t code) {
  LogPrintf("Uninstall of previous version failed with exitCode=%d. Aborting.\n", static_cast<int>(code));
  cleanTempDir();
  finishAndExit(code);
}

}  // namespace

// Builds the switches, runs innersetup.exe and judges the run by the Windows Installer log. If
// that log shows a configuration only, the product is removed and the setup is run once more. The
// result is in run.success and the exit code in run.setupExitCode; the callers still check for the
// library themselves, since success here only means that the process reported it.
bool runEmbeddedSetupSilent(RunState& run, int mode) {
  CommandLine switches;
  std::string adv = logPath(kLogAdvlog);
  std::string msi = logPath(kLogMsilog);
  // The dialogs are switched off, and both logs are directed to the paths that prerequisiteCheck
  // and the summary check below read.
  switches.addFlag("exenoui");
  switches.addFlag("qn");
  switches.addFlag("exelog " + quoteForSetup(adv));
  switches.addFlag("log " + quoteForSetup(msi));
  const CommandLine& user = *userCommandLine();
  // Without globalDir no folder is passed and the embedded setup picks its own.
  // physicalInstallation then reads the choice back from the registry.
  if (user.hasParam("globalDir")) {
    std::string folder = quoteForSetup(withoutQuotes(user.getValue("globalDir")));
    switches.setValue("APPDIR", folder);
    switches.setValue("PDUAPI_INSTALLDIR", folder);
  }
  std::string arguments = switches.buildSetupCommand();
  if (mode == 2) {
    // A pretest.log in the log folder is put under the name of the setup's own log, the one in
    // which prerequisiteCheck looks for return codes.
    if (fileExists(logFolder() + "\\pretest.log")) {
      copyFile(logFolder(), "pretest.log", logFolder(), logFileName(kLogAdvlog).fullName);
    }
    LogPrintf("Calling embedded setup with commandline \"%s\"\n", arguments.c_str());
  } else {
    LogPrintf("Calling embedded setup with command line \"%s\"\n", arguments.c_str());
  }
  std::string program = run.tempFolder + "\\innersetup.exe";
  // A setup that cannot even be started counts as failed.
  run.setupExitCode = mode == 3 ? 0 : 1;
  // Limits the loop to two rounds: the second result is final, whatever its summary says.
  bool retried = false;
  for (;;) {
    run.success = ExecuteAndWaitWithRetry(program, arguments, run.setupExitCode, false, run.msiSetupTimeoutMs, 2);
    if (retried) {
      LogPrintf("After configuration summary and retry, result was %d.\n", getInstallSummaryFromFile(msi));
      break;
    }
    // A pretest2.log takes the place of the Windows Installer log, so the summary and the product
    // code below are read from it.
    if (fileExists(logFolder() + "\\pretest2.log")) {
      deleteFile(msi);
      copyFile(logFolder(), "pretest2.log", logFolder(), logFileName(kLogMsilog).fullName);
    }
    // Only a successful run with summary 1 goes on to the repeat. A failed run, or a summary of 2
    // or 0, leaves the loop with the result it has.
    if (!run.success || getInstallSummaryFromFile(msi) != 1) break;
    std::string productCode = getProductCodeFromFile(msi);
    // run.success stays true here, so the caller's verifyMSIPackage decides whether the
    // installation is usable.
    if (productCode.empty()) {
      LogPrintf("Error: No product code in the Windows Installer log; the configuration-only run is not "
                "repeated.\n");
      break;
    }
    LogPrintf("Configuration summary indicated MSI retry.\n");
    // The product has to go before the second run; while it is still registered, the Windows
    // Installer would merely configure it again.
    cleanMSIPackage(productCode);
    retried = true;
  }
  // Reached after failed runs as well as successful ones.
  refreshDriverRegistryValues();
  return run.success;
}

// Installs the package and sets up its first local installation in one run. The embedded setup
// puts the scripts into the global folder; they are copied there as templates and then moved to
// the local folder as working files.
void physicalInstallation(RunState& run, const CommandLine& cmd) {
  LogPrintf("Physical installation.\n");
  // May be empty at this point. It is set before the embedded setup runs so that the roll-back
  // below knows the folder when the run fails.
  run.globalFolder = withoutQuotes(cmd.getValue("globalDir"));
  bool ok = runEmbeddedSetupSilent(run, 2);
  // The exit code alone is not taken as proof: the library must also exist below the registered
  // location.
  if (ok && !verifyMSIPackage(false)) {
    LogPrintf("MSI returned with success, but D-PDU API DLL was not found!\n");
    ok = false;
  }
  if (!ok) {
    LogPrintf("Error detected, embedded setup returned with exitCode=%d.\n", static_cast<int>(run.setupExitCode));
    step(kStepPhysicalInstallation).creation = kStepFailed;
    rollBackPackage(run.globalFolder);
    cleanTempDir();
    finishAndExit(failedSetupExitCode(run.setupExitCode, 30));
  }
  prerequisiteCheck(run);
  step(kStepPhysicalInstallation).creation = kStepSucceeded;
  LogPrintf("Exit code from embedded setup: %d\n", static_cast<int>(run.setupExitCode));
  if (run.globalFolder.empty()) {
    LogPrintf("Global dir was not given explicitly.\n");
    auto location = getInstallLocation();
    LogPrintf("Retrieving path from embedded setup: \"%s\"\n", location.value_or("").c_str());
    // No folder is known here, so the roll-back gets empty names; removeInstallation can look up
    // an empty global folder in the registry.
    if (!location || location->empty()) rollBackAndExit(30, "", "");
    run.globalFolder = *location;
  }
  // A localDir that is given but empty counts as not given. The global folder then serves as the
  // local one too.
  if (cmd.hasParam("localDir") && !cmd.getValue("localDir").empty()) {
    run.localFolder = cmd.getValue("localDir");
    LogPrintf("LocalDir is given via commandline: \"%s\"\n", run.localFolder.c_str());
  } else {
    LogPrintf("LocalDir is not given via commandline.\n");
    run.localFolder = run.globalFolder;
  }
  run.globalFolder = withoutTrailingSeparators(withoutQuotes(run.globalFolder));
  run.localFolder = withoutTrailingSeparators(withoutQuotes(run.localFolder));
  const std::string& global = run.globalFolder;
  const std::string& local = run.localFolder;
  // When both folders are the same, the embedded setup has just filled it, so only a separate
  // local folder has to be empty.
  if (!sameFolder(global, local) && !isDirectoryEmpty(local)) {
    // Aborted rather than failed: wasTried does not count an aborted step, so an unforced
    // removeInstallation leaves alone the files that were already in this folder.
    step(kStepLocalInstallation).creation = kStepAborted;
    LogPrintf("Error: Local Dir is not clean!\n");
    rollBackAndExit(56, global, local);
  }
  // The chain stops at the first failure. The copies come before the moves because a move takes
  // the script away: u2.bat is first copied to u2bat.tmpl in the global folder, then moved to the
  // local one. Without the templates, localInstallation could not serve a further short name.
  bool ok2 = initLocalInstallation(local, global, run.shortName) &&
             copyFile(global, "u2.bat", global, "u2bat.tmpl") && copyFile(global, "u2.txt", global, "u2txt.tmpl") &&
             copyFile(global, "UNINST.BAT", global, "UNINSTBAT.tmpl") &&
             copyFile(global, "RemLaunch.exe", global, "RemLaunchexe.tmpl") &&
             moveFile(global, "u2.bat", local, "u2.bat") && moveFile(global, "u2.txt", local, "u2.txt") &&
             moveFile(global, "UNINST.BAT", local, "UNINST.BAT") &&
             moveFile(global, "RemLaunch.exe", local, "RemLaunch.EXE");
  if (!ok2) {
    step(kStepLocalInstallation).creation = kStepFailed;
    rollBackAndExit(56, global, local);
  }
  step(kStepLocalInstallation).creation = kStepSucceeded;
  addRootEntryAndComplete(run);
}

// Adds a short name to a package that is already installed: no embedded setup runs, and the global
// folder comes from the registry alone. The install count goes up because one more local
// installation now uses that package.
void localInstallation(RunState& run, const CommandLine& cmd) {
  LogPrintf("Logical installation.\n");
  auto location = getInstallLocation();
  run.localFolder = withoutTrailingSeparators(cmd.getValue("localDir"));
  // 259 characters is the longest path that fits the Windows limit MAX_PATH of 260 with its
  // terminator. Nothing has been created yet, so this exit needs no roll-back.
  if (!location || location->empty() || location->size() > 259) {
    LogPrintf("Error: The global installation directory could not be obtained from the registry.\n");
    cleanTempDir();
    finishAndExit(56);
  }
  run.globalFolder = withoutTrailingSeparators(*location);
  const std::string& global = run.globalFolder;
  const std::string& local = run.localFolder;
  if (!createDirectory(local, false)) {
    step(kStepLocalInstallation).creation = kStepAborted;
    rollBackAndExit(56, global, local);
  }
  // ShortName.txt marks a folder as a local installation. The step is marked aborted so that the
  // roll-back does not delete the other installation's files.
  if (fileExists(local + "\\ShortName.txt") || !isDirectoryEmpty(local)) {
    LogPrintf("Error: another local installation already exists at the location \"%s\".\n", local.c_str());
    step(kStepLocalInstallation).creation = kStepAborted;
    rollBackAndExit(4, global, local);
  }
  // From here on failures are collected instead of ending the run at once; each call stands left
  // of && so that it is always made.
  bool ok = true;
  if (increaseInstallCount(global)) {
    run.installCountIncreased = true;
  } else {
    LogPrintf("Could not increase install count.\n");
    ok = false;
  }
  ok = writeStringFile(run.shortName, local + "\\ShortName.txt") && ok;
  ok = copyTemplatesToLocal(global, local) && ok;
  if (!ok) {
    // A failed step counts as tried, so the roll-back also removes files that were already written
    // to the local folder.
    step(kStepLocalInstallation).creation = kStepFailed;
    LogPrintf("Could not initialize local installation.\n");
    rollBackAndExit(56, global, local);
  }
  step(kStepLocalInstallation).creation = kStepSucceeded;
  addRootEntryAndComplete(run);
}

// Expects exactly the form d.dd.ddd. "1.20.019" has eight characters and splits into 1, 20 and 19,
// which returns true; "1.20.19" has seven and is rejected. The two flags tell the caller why an
// otherwise fitting version was refused; for every other refusal both stay false.
bool checkUpdateAbility(const std::string& version, bool& sameVersion, bool& newer) {
  sameVersion = false;
  newer = false;
  // The length is tested first, which makes the two index accesses valid. The digits are checked
  // before std::stoi, which throws on text without a number.
  bool shape = version.size() == 8 && version[1] == '.' && version[4] == '.';
  for (size_t i = 0; shape && i < version.size(); ++i) {
    if (i != 1 && i != 4 && !std::isdigit(static_cast<unsigned char>(version[i]))) shape = false;
  }
  if (!shape) {
    LogPrintf("Version String \"%s\" is mal-formatted. Cannot check for update ability.\n", version.c_str());
    return false;
  }
  int major = std::stoi(version.substr(0, 1));
  int middle = std::stoi(version.substr(2, 2));
  int minor = std::stoi(version.substr(5, 3));
  if (major != 1) {
    LogPrintf("D-PDU APIs with major version !=1 can not be updated by this Setup.\n");
    return false;
  }
  if (middle != 20) {
    LogPrintf("D-PDU APIs with middle version !=20 can not be updated by this Setup.\n");
    return false;
  }
  if (minor <= 18) {
    LogPrintf("D-PDU APIs with versions before 1.20.019 can not be updated by this Setup.\n");
    return false;
  }
  // "1.20.040" still passes. "1.20.041" sets sameVersion, which updateInstallation turns into exit
  // code 10, and "1.20.042" sets newer, which ends with 11.
  if (minor <= 40) return true;
  if (minor == 41) {
    sameVersion = true;
  } else {
    newer = true;
  }
  LogPrintf("Error: This D-PDU API Setup is not newer than the installed D-PDU API version.\n");
  return false;
}

// Merges the old settings into this version's file, pair by pair, from the copy that
// updateInstallation saved in the temporary folder before the old version was removed.
void transferIniSettings(const RunState& run) {
  auto source = pf::mapWindowsPath(run.tempFolder + "\\d-pduapi.ini");
  auto targetFolder = getAppDataDir(kPackageVersion);
  // The update goes on without the old settings when either place cannot be determined.
  if (!source || !targetFolder) return;
  std::string targetWin = *targetFolder + "\\d-pduapi.ini";
  auto target = pf::mapWindowsPath(targetWin);
  if (!target) return;
  std::vector<std::string> names = pf::iniSectionNames(*source);
  // Counts one terminator for each name and one for the list: the names "A" and "BC" give 1 + 2 +
  // 3 = 6.
  size_t namesSize = 1;
  for (const std::string& n : names) namesSize += n.size() + 1;
  // Nothing has been written yet at this point, whereas an overlong section further down leaves
  // the sections before it transferred.
  if (namesSize >= kSectionNamesBuffer - 1) {
    LogPrintf("Warning: Could not restore previous D-PDUAPI.INI file settings. SectionNames too long.\n");
    return;
  }
  for (const std::string& section : names) {
    LogPrintf("Retrieving section %s.\n", section.c_str());
    std::vector<std::string> lines = pf::iniSectionLines(*source, section).value_or(std::vector<std::string>{});
    size_t size = 1;
    for (const std::string& l : lines) size += l.size() + 1;
    if (size >= kSectionBuffer - 1) {
      LogPrintf("Warning: Could not restore previous D-PDUAPI.INI file settings. Section %s too long.\n",
                section.c_str());
      return;
    }
    // A pair the new file cannot take is said and skipped: the settings
    // after it are the user's as much as those before.
    for (const std::string& line : lines) {
      // Splits at the first equals sign, so the value may contain more of them: "Path=a=b" gives
      // the key "Path" and the value "a=b". A line without one is skipped.
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (!pf::iniWriteString(*target, section, line.substr(0, eq), line.substr(eq + 1))) {
        LogPrintf("Warning: Writing previous settings to D-PDUAPI.INI failed (path \"%s\").\n", targetWin.c_str());
      }
    }
  }
}

// All checks come first, so an exit before runPreviousUninstall leaves the old installation as it
// was. After that the path forks: link to this version if it is already installed, otherwise
// install it and only then remove the old one.
void updateInstallation(RunState& run) {
  const char* name = run.shortName.c_str();
  LogPrintf("Update installation.\n");
  LogPrintf("Searching for installed D-PDU API with SHORT_NAME=\"%s\".\n", name);
  auto lib = getLibPathByShortName(run.shortName);
  if (!lib) {
    LogPrintf("ShortName \"%s\" not found.\n", name);
    cleanTempDir();
    finishAndExit(11);
  }
  std::string previousGlobal = *lib;
  // The library lies in a subfolder of the global folder, so cutting the last part leads to
  // Version.txt: "C:\Vdi\Daxel" becomes "C:\Vdi".
  pf::PathRemoveFileSpec(previousGlobal);
  LogPrintf("Found D-PDU API with SHORT_NAME=\"%s\" at folder \"%s\".\n", name, previousGlobal.c_str());
  LogPrintf("Checking version number of this D-PDU API.\n");
  auto previousVersion = readMemFile(previousGlobal + "\\Version.txt", nullptr, false);
  if (!previousVersion) {
    LogPrintf("Error: Could not determine version.\n");
    cleanTempDir();
    finishAndExit(11);
  }
  LogPrintf("D-PDU API with SHORT_NAME=\"%s\" has version %s.\n", name, previousVersion->c_str());
  bool same = false, newer = false;
  if (!checkUpdateAbility(*previousVersion, same, newer)) {
    LogPrintf("Error: D-PDU API update is not possible.\n");
    cleanTempDir();
    finishAndExit(same ? 10 : 11);
  }
  LogPrintf("Obtaining AppData directory for version %s.\n", previousVersion->c_str());
  // Has to happen before the old version is uninstalled. A failed copy does not stop the update.
  if (auto oldData = getAppDataDir(*previousVersion)) copyFileToDir(*oldData, "d-pduapi.ini", run.tempFolder);
  LogPrintf("Stored D-PDUAPI.INI in temporary directory.\n");
  LogPrintf("Obtaining localDir for D-PDU API with SHORT_NAME=\"%s\"\n", name);
  std::string previousLocal;
  // This folder holds the old UNINST.BAT; without it the previous version could not be removed.
  if (!getLocalDirFromRegistry(run.shortName, previousVersion->c_str(), previousLocal)) {
    LogPrintf("Error: Could not obtain localDir from Registry.\n");
    cleanTempDir();
    finishAndExit(56);
  }
  LogPrintf("localDir for D-PDU API with SHORT_NAME=\"%s\" is \"%s\".\n", name, previousLocal.c_str());
  CommandLine& cmd = mutableUserCommandLine();
  if (cmd.hasParam("localDir") && !cmd.getValue("localDir").empty()) {
    run.localFolder = cmd.getValue("localDir");
    LogPrintf("localDir passed as command line parameter: \"%s\".\n", run.localFolder.c_str());
  } else {
    LogPrintf("localDir not passed as command line parameter, keeping localDir from previous installation.\n");
    // Written back to the command line as well, so that code reading localDir from there finds the
    // same folder.
    cmd.setValue("localDir", previousLocal);
    run.localFolder = previousLocal;
  }
  run.localFolder = withoutTrailingSeparators(run.localFolder);
  if (cmd.hasParam("globalDir")) {
    run.globalFolder = withoutQuotes(cmd.getValue("globalDir"));
    LogPrintf("globalDir for installation (from command line) is \"%s\".\n", run.globalFolder.c_str());
  } else {
    // runEmbeddedSetupSilent passes no folder in this case, so this default has to match the one
    // the embedded setup picks: its files are looked for here afterwards.
    run.globalFolder = getDefaultGlobalDir().value_or("");
    LogPrintf("globalDir for installation (default) is \"%s\".\n", run.globalFolder.c_str());
  }
  run.globalFolder = withoutTrailingSeparators(run.globalFolder);
  bool versionInstalled = isVersionInRootFile();
  // A filled folder is accepted only when this version is already installed, since the registered
  // location then replaces this one.
  if (!versionInstalled && !isDirectoryEmpty(run.globalFolder)) {
    LogPrintf("Error: Destination path for global installation is not empty.\n");
    cleanTempDir();
    finishAndExit(11);
  }
  uint32_t scriptCode = kScriptNotStarted;
  const std::string& local = run.localFolder;
  if (versionInstalled) {
    LogPrintf("Update: Physical installation of D-PDU API %s already exists.\n", kPackageVersion);
    LogPrintf("        Linking shortName %s to this D-PDU API.\n", name);
    // The old installation goes first because the new one may use the same local folder. A
    // ShortName.txt still there afterwards belongs to another installation or to an incomplete
    // uninstall.
    if (!runPreviousUninstall(previousLocal, scriptCode)) uninstallFailed(scriptCode);
    LogPrintf("Previous version uninstalled.\n");
    auto location = getInstallLocation();
    if (!location || location->empty()) rollBackAndExit(56, "", local);
    run.globalFolder = withoutTrailingSeparators(*location);
    // The uninstall may have removed the folder, so it is created again if necessary.
    createDirectory(local, false);
    if (fileExists(local + "\\ShortName.txt")) {
      LogPrintf("Error: another local installation already exists at the location \"%s\": Previous uninstall "
                "failed?\n",
                local.c_str());
      step(kStepLocalInstallation).creation = kStepFailed;
      cleanTempDir();
      finishAndExit(4);
    }
    writeStringFile(run.shortName, local + "\\ShortName.txt");
    if (increaseInstallCount(run.globalFolder)) run.installCountIncreased = true;
    step(kStepLocalInstallation).creation = kStepSucceeded;
  } else {
    LogPrintf("Update: Physical installation of D-PDU API %s will commence.\n", kPackageVersion);
    bool ok = runEmbeddedSetupSilent(run, 3);
    if (ok && !verifyMSIPackage(false)) {
      LogPrintf("MSI returned with success, but D-PDU API DLL was not found!\n");
      ok = false;
    }
    if (!ok) {
      LogPrintf("Embedded setup returned with exitCode=%d.\n", static_cast<int>(run.setupExitCode));
      step(kStepPhysicalInstallation).creation = kStepFailed;
      rollBackPackage(run.globalFolder);
      cleanTempDir();
      finishAndExit(failedSetupExitCode(run.setupExitCode, 11));
    }
    step(kStepPhysicalInstallation).creation = kStepSucceeded;
    LogPrintf("Embedded setup completed successfully.\n");
    prerequisiteCheck(run);
    // Only now, with the new package verified, is the old version removed; a failed embedded setup
    // thus leaves it installed.
    if (!runPreviousUninstall(previousLocal, scriptCode)) uninstallFailed(scriptCode);
    LogPrintf("Previous version uninstalled.\n");
    const std::string& global = run.globalFolder;
    LogPrintf("Initializing localDir at \"%s\".\n", local.c_str());
    InstallSummary::Step& localStep = step(kStepLocalInstallation);
    // A failure is only noted here. The moves below still run, and a single roll-back then deals
    // with everything.
    if (!initLocalInstallation(local, global, run.shortName)) {
      LogPrintf("Could not initialize install count.\n");
      localStep.creation = kStepFailed;
    }
    const char* const pairs[][2] = {
        {"u2.bat", "u2bat.tmpl"}, {"u2.txt", "u2txt.tmpl"}, {"UNINST.BAT", "UNINSTBAT.tmpl"}, {"RemLaunch.exe", "RemLaunchexe.tmpl"}};
    // Renames the scripts within the global folder; copyTemplatesToLocal turns them into working
    // files after both branches.
    for (const auto& p : pairs) {
      if (!moveFile(global, p[0], global, p[1])) localStep.creation = kStepFailed;
    }
    if (localStep.creation == kStepFailed) {
      // The physical step is marked succeeded and the local one failed, so this unforced call
      // undoes both.
      bool removed = removeInstallation(&run.shortName, true, global, local, false);
      LogPrintf(removed ? "Roll-back succeeded.\n" : "Roll-back failed.\n");
      LogPrintf("Could not initialize local installation.\n");
      cleanTempDir();
      finishAndExit(56);
    }
    localStep.creation = kStepSucceeded;
    LogPrintf("Transferring D-PDUAPI.INI settings from previous D-PDU API version.\n");
    transferIniSettings(run);
  }
  // Both branches meet here with the templates in the global folder: just renamed, or left by the
  // earlier installation of this version.
  copyTemplatesToLocal(run.globalFolder, local);
  addRootEntryAndComplete(run);
}

}  // namespace zv::setup
