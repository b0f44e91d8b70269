/*
 * Checks whether the package and an entry for it are in place, and takes them away again. The
 * checks open a registry key or, failing that, its twin, and compare what it says with the library
 * on disk. removeInstallation undoes the package, the uninstall entry, the root file entry and the
 * local folder in that order, guided by the shared install summary unless it is forced. Anything
 * that reaches msiexec passes isValidProductCode first.
 */
#include "setup/front_end/verify_remove.h"

#include <cctype>
#include <iterator>

#include "platform/special_folders.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_process.h"
#include "setup/common/setup_version.h"
#include "setup/front_end/command_line.h"
#include "setup/front_end/main_flow.h"
#include "setup/front_end/registry_entries.h"
#include "setup/front_end/root_file.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

// These values are only read to put them into the log; none of them affects the result of
// verifyInstallation.
const char* const kPackageValues[] = {"ComputerName",   "GroupLocation",   "InstallAccount", "InstallDate",
                                      "InstallLocation", "ProductCode",    "ProductLanguage", "ProductName",
                                      "ProductVersion",  "UpgradeCode",    "WinInstVersion"};
const char* const kModuleValues[] = {"PDUAPIAppDataDir", "PDUAPIInstallDir", "PDUAPIModuleversion"};
const char* const kDriverValues[] = {"ConfiguratorInstallDir", "DriverDataDir",        "DriverInstallDir",
                                     "DriverPackageVersion",   "DriverPackageVersionInstalled",
                                     "DriverUpdated",          "InstallationHistory",  "InstallDate",
                                     "Installed_by",           "Installer_Revision",   "SystemDriverDir",
                                     "WinInstVersion"};
// The templates among these are made by the front end after the embedded setup has run, so the
// Windows Installer has no record of them and would leave them behind.
const char* const kGlobalFiles[] = {"InstallCount.txt", "ShortName.txt",     "u2bat.tmpl", "u2txt.tmpl",
                                    "UNINSTBAT.tmpl",   "Remlaunchexe.tmpl", "Version.txt"};
// Deleted by name; the folder itself is removed only if all of these deletions succeed.
const char* const kLocalFiles[] = {"ShortName.txt", "u2.bat", "u2.txt", "UNINST.BAT", "RemLaunch.EXE", "Version.txt"};

std::string libraryName() { return std::string("PDUAPI_KelvaneAG_") + kPackageVersion + ".dll"; }

// An empty folder stays empty. Turned into a lone backslash, it would make the deletions below aim
// at the root of the current drive.
void withBackslash(std::string& folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
}

// Joins folder and name directly, so the folder must already end in a backslash. Failed deletions
// are not reported.
void deleteFiles(const std::string& folder, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) deleteFile(folder + names[i]);
}

InstallSummary::Step& step(InstallStep s) { return installSummary().steps[s]; }

// A failed step counts as tried because it may have left something behind. An aborted step or one
// never begun is not undone, which protects what was there before; force overrides both.
bool wasTried(InstallStep s, bool force) {
  int c = step(s).creation;
  return force || c == kStepSucceeded || c == kStepFailed;
}

// Runs msiexec with the arguments; true when it ended with 0.
bool runMsiexec(const std::string& program, const std::string& args) {
  LogPrintf("MSIExec command line: \"%s\"\n.", args.c_str());
  // Preset to a failure, so an msiexec that never started is not taken for a success.
  uint32_t code = 1;
  ExecuteAndWaitWithRetry(program, args, code, false, msiSetupTimeoutMs(), 0);
  if (code != 0) LogPrintf("msiexec.exe returned with exitCode=%d.\n", static_cast<int>(code));
  return code == 0;
}

// The prefix "2_" gives cleanMSIPackage a log of its own, apart from the one
// runEmbeddedSetupSilent evaluates.
std::string msiLogPath(const char* prefix) {
  return logFolder() + "\\" + prefix + logFileName(kLogMsilog).fullName;
}

}  // namespace

// Accepts a GUID in braces: 32 hexadecimal digits, 4 dashes and 2 braces make 38 characters. With
// the brace at index 0, the first eight digits take 1 to 8 and the first dash falls on 9. Since
// spaces and quotes are refused, an accepted code cannot add arguments to a command line.
bool isValidProductCode(const std::string& t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// The flag changes only what is logged; the check is the same before and after an installation.
// True needs both a key that opens and the library file below its InstallLocation.
bool verifyMSIPackage(bool checkPrevious) {
  LogPrintf(checkPrevious ? "Checking for previous MSI Package installation: Version %s.\n"
                          : "Verifying MSI Package installation success: Version %s.\n",
            kPackageVersion);
  std::string key = packageKey();
  if (!keyOpens(key)) {
    if (!keyOpens(twinOf(key))) {
      if (!checkPrevious) {
        LogPrintf("Error in verifyMSIPackage: Can open neither key \"%s\" nor key \"%s\".\n", key.c_str(),
                  twinOf(key).c_str());
      }
      return false;
    }
    key = twinOf(key);
    LogPrintf("Found installation on 64-Bit Windows version.\n");
  }
  // The subfolder is appended directly, so the registered location has to end in a backslash:
  // "C:\Vdi\" leads to "C:\Vdi\Daxel\".
  std::string library = logRegValue(key, "InstallLocation") + "Daxel\\" + libraryName();
  LogPrintf("Checking for D-PDU API DLL at \"%s\".\n", library.c_str());
  if (fileExists(library)) {
    LogPrintf("File \"%s\" exists.\n", library.c_str());
    return true;
  }
  LogPrintf("File \"%s\" does not exist.\n", library.c_str());
  return false;
}

// Collects errors and goes on, so that one run logs everything that is wrong. The only early
// return is for the case where neither the registry nor the root file names a folder, which leaves
// nothing to compare.
bool verifyInstallation(const std::string& shortName) {
  bool result = true;
  LogPrintf("Verifying installation: Version %s, ShortName \"%s\".\n", kPackageVersion, shortName.c_str());
  std::string package = packageKey();
  bool twin = false;
  bool packageOpen = keyOpens(package);
  if (!packageOpen) {
    twin = true;
    if (keyOpens(twinOf(package))) {
      packageOpen = true;
      LogPrintf("Found installation on 64-Bit Windows version.\n");
    } else {
      LogPrintf("Error in verifyInstallation: Can open neither key \"%s\" nor key \"%s\".\n", package.c_str(),
                twinOf(package).c_str());
      result = false;
    }
  }
  LogPrintf("Dumping Installation information:\n");
  if (packageOpen) {
    for (const char* v : kPackageValues) logRegValue(twin ? twinOf(package) : package, v);
  }
  std::string installDir;
  // The module and driver keys are taken from the same side as the package key, so the three are
  // not mixed.
  std::string module = twin ? twinOf(moduleKey()) : moduleKey();
  if (!keyOpens(module)) {
    LogPrintf("Error in verifyInstallation: Can not open key \"%s\".\n", module.c_str());
    result = false;
  } else {
    for (const char* v : kModuleValues) {
      std::string value = logRegValue(module, v);
      // The one value needed later: it leads to the library as the registry sees it.
      if (std::string(v) == "PDUAPIInstallDir") installDir = value;
    }
  }
  std::string driver = twin ? twinOf(driverKey()) : driverKey();
  if (!keyOpens(driver)) {
    LogPrintf("Error in verifyInstallation: Can not open key \"%s\".\n", driver.c_str());
    result = false;
  } else {
    for (const char* v : kDriverValues) logRegValue(driver, v);
  }
  auto libFolder = getLibPathByShortName(shortName);
  if (!libFolder) {
    LogPrintf("Could not determine libPath from Root File --> root file defect/unreadable/not writable?\n");
    result = false;
    if (installDir.empty()) {
      LogPrintf("Install path neither contained in Registry nor in Root File. Installation defect and can't "
                "continue to verify installation.\n");
      return false;
    }
  }
  std::string pathA;
  std::optional<std::string> fileA;
  if (libFolder) {
    pathA = *libFolder;
    pf::PathAppend(pathA, libraryName());
    // Resolves "." and ".." parts, so the path is logged in its plain form.
    pathA = pf::PathCanonicalize(pathA);
    fileA = readMemFile(pathA, nullptr, false);
  }
  std::string pathB = installDir + "Daxel\\" + libraryName();
  auto fileB = readMemFile(pathB, nullptr, false);
  // Compares the contents and not the paths, because one file can be reached by differently
  // spelled paths. Both files must be readable; two unreadable ones do not count as a match.
  if (fileA && fileB && *fileA == *fileB) {
    LogPrintf("Installation dir is \"%s\".\n", pathB.c_str());
    if (fileExists(pathB)) {
      LogPrintf("D-PDU API DLL found.\n");
    } else {
      LogPrintf("D-PDU API DLL not found.\n");
      result = false;
    }
  } else {
    LogPrintf("LibPath by ShortName  is \"%s\".\n", pathA.c_str());
    LogPrintf("LibPath by InstallDir is \"%s\".\n", pathB.c_str());
    LogPrintf("Installation is inconsistent!\n");
    result = false;
    // Tells in the log which of the two sides lacks its library.
    LogPrintf(fileExists(pathB) ? "D-PDU API DLL by InstallDir exists.\n" : "D-PDU API DLL by InstallDir does not exist.\n");
    LogPrintf(!pathA.empty() && fileExists(pathA) ? "D-PDU API DLL by Root File exists.\n"
                                                  : "D-PDU API DLL by Root File does not exist.\n");
  }
  return result;
}

// Undoes what the install summary marks as tried, or everything when forced. The folders are taken
// by value because they are completed and extended here. The result is false as soon as one
// recorded removal fails; a step that is skipped does not count against it.
bool removeInstallation(const std::string* shortName, bool rollBack, std::string globalDir, std::string localDir,
                        bool force) {
  bool allRemoved = true;
  // A forced run leaves the summary alone and reports only through the return value.
  auto record = [&](InstallStep s, bool ok) {
    if (!ok) allRemoved = false;
    if (!force) step(s).removal = ok ? kStepSucceeded : kStepFailed;
  };
  if (rollBack) {
    if (shortName != nullptr) {
      LogPrintf("Rolling back installation attempt: Version %s, ShortName \"%s\".\n", kPackageVersion,
                shortName->c_str());
    } else {
      LogPrintf("Rolling back installation attempt: Version %s.\n", kPackageVersion);
    }
  } else if (shortName != nullptr) {
    LogPrintf("Removing installation: Version %s, ShortName \"%s\".\n", kPackageVersion, shortName->c_str());
  } else {
    LogPrintf("Removing installation: Version %s.\n", kPackageVersion);
  }
  std::string key = packageKey();
  if (!keyOpens(key)) key = twinOf(key);
  bool packageOpen = keyOpens(key);
  if (!packageOpen) {
    if (rollBack) {
      LogPrintf("Roll-back: Skipping MSI package (not found).\n");
    } else {
      LogPrintf("Error in removeInstallation: Can open neither key \"%s\" nor key \"%s\".\n", packageKey().c_str(),
                twinOf(packageKey()).c_str());
      // Without force a missing package is no failure, since there may have been nothing to
      // install yet.
      if (force) allRemoved = false;
    }
  }
  // Covers callers that pass an empty folder, as physicalInstallation does when it has no
  // location.
  if (globalDir.empty() && packageOpen) {
    LogPrintf("Determining globalDir for roll-back.\n");
    globalDir = getRegString(key, "InstallLocation").value_or("");
    LogPrintf("Determined globalDir=\"%s\".\n", globalDir.c_str());
  }
  withBackslash(globalDir);
  withBackslash(localDir);

  if (packageOpen && wasTried(kStepPhysicalInstallation, force)) {
    if (!globalDir.empty()) deleteFiles(globalDir, kGlobalFiles, std::size(kGlobalFiles));
    // Both values are read before msiexec runs, because the uninstall may take the key with it.
    // The registered location can differ from globalDir, so its files are deleted as well.
    std::string productCode = logRegValue(key, "ProductCode");
    std::string location = logRegValue(key, "InstallLocation");
    if (!location.empty()) {
      withBackslash(location);
      deleteFiles(location, kGlobalFiles, std::size(kGlobalFiles));
    }
    LogPrintf("Removing product with productCode %s\n", productCode.c_str());
    // Stays false for a malformed code, which records the step as failed.
    bool removed = false;
    // The code comes from the registry: only a well-formed one reaches the
    // installer's command line.
    if (!isValidProductCode(productCode)) {
      LogPrintf("Error: The product code \"%s\" is not well-formed; the package is not removed.\n",
                productCode.c_str());
    } else {
      removed = runMsiexec("msiexec.exe", "/x " + productCode + " /quiet /log \"" + msiLogPath("") + "\"");
    }
    record(kStepPhysicalInstallation, removed);
  }

  std::string name;
  if (shortName != nullptr) {
    name = *shortName;
  } else if (!localDir.empty()) {
    // Only a valid short name read from the folder may name entries to
    // remove.
    auto stored = readMemFile(localDir + "ShortName.txt", nullptr, false);
    if (stored && isValidShortName(*stored)) name = *stored;
  }
  // Without a name neither entry is touched or recorded, as there is no telling which one belongs
  // to this installation.
  if (!name.empty()) {
    if (wasTried(kStepUninstallEntry, force)) {
      bool ok = deleteUninstallEntry(name);
      LogPrintf(ok ? "Deleting installation with ShortName \"%s\" from Software Control Panel succeeded.\n"
                   : "Deleting installation with ShortName \"%s\" from Software Control Panel failed.\n",
                name.c_str());
      record(kStepUninstallEntry, ok);
    }
    if (wasTried(kStepRootFile, force)) {
      bool ok = removeShortNameFromRootFile(name);
      LogPrintf(ok ? "Deleting installation with ShortName \"%s\" from D-PDU API Root File succeeded.\n"
                   : "Deleting installation with ShortName \"%s\" from D-PDU API Root File failed.\n",
                name.c_str());
      record(kStepRootFile, ok);
    }
  }
  if (wasTried(kStepLocalInstallation, force)) {
    if (localDir.empty()) {
      LogPrintf("Local installation directory could not be determined.\n");
      // The forced clean-up is never given a local folder.
      if (!force) record(kStepLocalInstallation, false);
    } else {
      LogPrintf("Deleting local installation at \"%s\".\n", localDir.c_str());
      bool all = true;
      // The deletion stands left of &&, so the remaining files are still tried after a failure.
      for (const char* f : kLocalFiles) all = deleteFile(localDir + f) && all;
      std::string folder = localDir;
      // Takes off the backslash that withBackslash added, to name the folder itself:
      // "C:\Vdi\Local\" becomes "C:\Vdi\Local".
      folder.pop_back();
      if (all) deleteDirectory(folder, false, false);
      // Success is judged by whether the path is still there, not by what the deletions returned.
      bool gone = !fileExists(folder);
      LogPrintf(gone ? "Deleting of local installation succeeded.\n" : "Deleting of local installation failed.\n");
      record(kStepLocalInstallation, gone);
    }
  }
  return allRemoved;
}

// Returns true on every path, so callers learn nothing from the result; a failed msiexec shows
// only in the log. In runEmbeddedSetupSilent the repeated setup run shows whether the clean-up
// helped.
bool cleanMSIPackage(const std::string& productCode) {
  // The installer from the system folder, never from a path the
  // environment can name.
  auto system = pf::getSpecialFolder(pf::SpecialFolder::System);
  LogPrintf("Cleaning up MSI package with productCode %s\n", productCode.c_str());
  if (!system || !isValidProductCode(productCode)) {
    LogPrintf("Error: No system folder or no well-formed product code; the package is not cleaned up.\n");
    return true;
  }
  runMsiexec(*system + "\\msiexec.exe",
             "/passive /quiet /x " + productCode + " /log \"" + msiLogPath("2_") + "\"");
  return true;
}

}  // namespace zv::setup
