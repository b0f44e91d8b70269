/*
 * Works on the D-PDU API root file, the machine's XML list of installed libraries whose path is
 * kept in the registry, and on the small files and logs around an installation. Look-ups go from
 * getRootFilePath through readRootFile to element searches in the text. Removal edits the text
 * itself under RootFileLock, while adding is left to rootedit.exe, run from the temporary folder.
 * Other functions write the short name, version and install count files, read results out of setup
 * logs and set up the driver's registry values. Positions passed between helpers are offsets into
 * one text and are void once it changes.
 */
#include "setup/front_end/root_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/registry.h"
#include "platform/special_folders.h"
#include "platform/system_info.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/child_process.h"
#include "setup/common/install_log.h"
#include "setup/common/root_file_text.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_process.h"
#include "setup/common/setup_registry.h"
#include "setup/common/setup_version.h"
#include "setup/front_end/main_flow.h"
#include "setup/front_end/registry_entries.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

constexpr const char* kSupplier = "Kelvane AG";
// Windows' MAX_PATH of 260 characters includes the terminating NUL, which leaves 259.
constexpr size_t kMaxPath = 259;
constexpr size_t kMaxRootEditCommand = 254;

// The first quoted attribute value of the first LIBRARY_FILE element after
// `from`, from one character before its last ':' (the drive letter). The
// value is taken from the element's own tag only, in either quote that
// XML allows.
std::optional<std::string> libraryUri(const std::string& text, size_t from) {
  auto element = findTag(text, "LIBRARY_FILE", TagKind::Start, from);
  if (!element) return std::nullopt;
  size_t q1 = text.find_first_of("\"'", element->begin);
  if (q1 == std::string::npos || q1 >= element->end) return std::nullopt;
  // Looking for the same quote character that opened the value lets the other kind appear inside
  // it, as an apostrophe in a folder name may.
  size_t q2 = text.find(text[q1], q1 + 1);
  if (q2 == std::string::npos || q2 >= element->end) return std::nullopt;
  std::string uri = xmlUnescape(text.substr(q1 + 1, q2 - q1 - 1));
  size_t colon = uri.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return uri.substr(colon - 1);
}

std::string stripComments(std::string text) {
  for (;;) {
    size_t start = text.find("<!--");
    if (start == std::string::npos) break;
    size_t end = text.find("-->", start);
    // A comment that is never closed stays in the text, and the loop ends here instead of finding
    // the same start again.
    if (end == std::string::npos) break;
    // The 3 takes in the closing mark itself: in "a<!--x-->b" the start is 1 and the end 6, so 8
    // characters go and "ab" is left.
    text.erase(start, end + 3 - start);
  }
  return text;
}

// The root file's text (comments removed when asked), logging as the
// look-ups do; nullopt without a readable file.
std::optional<std::string> readRootFile(bool strip, bool quiet) {
  auto path = getRootFilePath();
  if (!path) {
    // `quiet` silences the messages of this function only; getRootFilePath still logs a key that
    // lacks its "Root File" value.
    if (!quiet) LogPrintf("No path to root file exists in Registry.\n");
    return std::nullopt;
  }
  if (!fileExists(*path)) {
    if (!quiet) LogPrintf("Path to root file \"%s\" exists in Registry, but root file does not exist.\n", path->c_str());
    return std::nullopt;
  }
  return readMemFile(*path, nullptr, strip);
}

// The log's text; one beginning with FF FE is UTF-16 and keeps the low
// byte of each unit.
std::optional<std::string> readSetupLog(const std::string& path, bool logConversion) {
  auto text = readMemFile(path, nullptr, false);
  if (!text) return std::nullopt;
  if (text->size() >= 2 && static_cast<unsigned char>((*text)[0]) == 0xFF &&
      static_cast<unsigned char>((*text)[1]) == 0xFE) {
    if (logConversion) LogPrintf("Converting.\n");
    std::string narrow;
    // Starting at 2 skips the mark, and steps of two pick the low bytes: FF FE 50 00 72 00 becomes
    // "Pr". This is enough for the ASCII markers searched for in the logs, but characters above FF
    // do not survive it.
    for (size_t i = 2; i < text->size(); i += 2) narrow += (*text)[i];
    return narrow;
  }
  return text;
}

}  // namespace

// Tells only what the registry says; whether the file exists is for the caller to check. A missing
// key gives nullopt without a log line, a missing value gives nullopt with one.
std::optional<std::string> getRootFilePath() {
  const pf::RegistryStore reg = pf::RegistryStore::machine();
  if (!reg.keyExists(pf::RegHive::LocalMachine, "Software\\D-PDU API")) return std::nullopt;
  auto value = reg.queryString(pf::RegHive::LocalMachine, "Software\\D-PDU API", "Root File");
  if (!value) {
    LogPrintf("Info: Could not retrieve \"Root File\" entry from registry.\n");
    return std::nullopt;
  }
  return value;
}

// Prepares the folder, not the file. With a path in the registry but no file, that path's folder
// is created; without a path it is "D-PDU API" below the common application data, the same folder
// that addShortNameToRootFile passes to rootedit. Failures are not reported to the caller.
void guaranteeRootFileAccess() {
  LogPrintf("guaranteeRootFileAccess\n");
  if (auto path = getRootFilePath()) {
    if (fileExists(*path)) {
      LogPrintf("Root file \"%s\" already exists.\n", path->c_str());
      return;
    }
    LogPrintf("Root file \"%s\" found in registry, but file does not exist yet.\n", path->c_str());
    std::string folder = *path;
    pf::PathRemoveFileSpec(folder);
    LogPrintf("Creating and making accessible path \"%s\".\n", folder.c_str());
    createDirectory(folder, true);
    return;
  }
  LogPrintf("RegKey \"HKEY_LOCAL_MACHINE\\\\Software\\\\D-PDU API\\\\Root File\" not found.\n");
  auto appData = pf::getSpecialFolder(pf::SpecialFolder::CommonAppData, true);
  if (!appData) return;
  std::string folder = *appData + "\\D-PDU API";
  LogPrintf("Creating root file directory \"%s\".\n", folder.c_str());
  createDirectory(folder, true);
}

std::optional<std::string> getLibPathByShortName(const std::string& shortName) {
  auto text = readRootFile(true, false);
  if (!text) return std::nullopt;
  // Only an entry's own SHORT_NAME names it, as for the removal: the same
  // text nested in another vendor's entry names that vendor's library.
  if (shortName.empty()) return std::nullopt;
  auto entry = findOwnEntry(*text, shortName);
  if (!entry) return std::nullopt;
  // The search starts behind the entry's own name, so the library taken is the first one that
  // follows it.
  auto uri = libraryUri(*text, entry->nameNext);
  if (!uri) return std::nullopt;
  std::string path = *uri;
  // The URI's slashes are turned into backslashes first, so that the file name is cut from a
  // Windows path: "C:/Pdu/A/x.dll" ends as C:\Pdu\A.
  std::replace(path.begin(), path.end(), '/', '\\');
  pf::PathRemoveFileSpec(path);
  if (path.size() > kMaxPath) return std::nullopt;
  return path;
}

bool isVersionInRootFile() {
  auto text = readRootFile(false, true);
  if (!text) return false;
  std::string clean = stripComments(*text);
  size_t from = 0;
  for (;;) {
    auto supplier = findElementText(clean, "SUPPLIER_NAME", from);
    if (!supplier) return false;
    if (xmlUnescape(supplier->text) == kSupplier) {
      auto uri = libraryUri(clean, supplier->next);
      // The version is recognised by its text anywhere in the library's path, in a folder name as
      // well as in the file name.
      if (uri && uri->find(kPackageVersion) != std::string::npos) return true;
      from = supplier->next;
      continue;
    }
    from = supplier->start;
  }
}

std::optional<size_t> findShortNameEntry(const std::string& text, const std::string& shortName) {
  // The text holds names in XML-escaped form, so the name is escaped before the search; otherwise
  // one with an ampersand would not match.
  return findShortNameElement(text, xmlEscape(shortName));
}

std::optional<size_t> findMvciEntryStart(const std::string& text, size_t position) {
  auto tag = findTagBefore(text, "MVCI_PDU_API", TagKind::Start, position);
  if (!tag) return std::nullopt;
  // The blanks before the tag are the entry's own indentation and go with it, while the line break
  // before them stays. With a line break at index 0, two blanks and the tag at 3, the result is 1.
  size_t start = tag->begin;
  while (start > 1 && text[start - 1] == ' ') --start;
  return start;
}

// The result is the offset just past the entry, so that end minus start is the length to erase.
std::optional<size_t> findMvciEntryEnd(const std::string& text, size_t position) {
  auto tag = findTag(text, "MVCI_PDU_API", TagKind::End, position);
  if (!tag) return std::nullopt;
  size_t at = tag->end;
  // The line end goes with the entry; the blanks after it are the next
  // entry's indentation and stay.
  while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

bool removeShortNameFromRootFile(const std::string& shortName) {
  LogPrintf("Removing local installation from D-PDU API root file.\n");
  auto path = getRootFilePath();
  if (!path) {
    LogPrintf("Error: Could not read D-PDU API root file.\n");
    return false;
  }
  LogPrintf("D-PDU API root file found at \"%s\".\n", path->c_str());
  LogPrintf("Reading root file into memory.\n");
  // Taken before the read and held until the function returns. Released between read and write, it
  // would let another holder of the lock add an entry that the rewrite then drops.
  RootFileLock lock;
  if (!lock.ok()) {
    LogSystemError(lock.error(), "Locking the D-PDU API root file", false);
    return false;
  }
  // Comments are kept in this read because the text is written back; stripping them would delete
  // them from the file.
  auto text = readMemFile(*path, nullptr, false);
  if (!text) {
    LogPrintf("Error: Could not read D-PDU API root file.\n");
    return false;
  }
  LogPrintf("Searching for short name \"%s\".\n", shortName.c_str());
  // Only tells a name that occurs nowhere from one that is present but names no entry, so that
  // each gets its own log message. The offset itself is not used.
  auto at = findShortNameEntry(*text, shortName);
  if (!at) {
    LogPrintf("Error: Could not find short name in D-PDU API root file.\n");
    return false;
  }
  LogPrintf("Removing local installation from Root File.\n");
  // Only an entry's own SHORT_NAME (its direct child) names it: the same
  // text nested in another vendor's entry, or outside every entry, is not
  // ours, and the search goes on after it.
  auto entry = findOwnEntry(*text, shortName);
  if (!entry) {
    LogPrintf("Error: Could not find start of MVCI entry belonging to Short Name \"%s\"\n", shortName.c_str());
    return false;
  }
  // nameNext lies inside the entry, so searching backwards for the start tag and forwards for the
  // end tag gives the two bounds. Both are needed before the erase, which shifts everything behind
  // it.
  std::optional<size_t> start = findMvciEntryStart(*text, entry->nameNext);
  std::optional<size_t> end = findMvciEntryEnd(*text, entry->nameNext);
  if (!start || !end) {
    LogPrintf("Error: Could not find end of MVCI entry belonging to Short Name \"%s\"\n", shortName.c_str());
    return false;
  }
  text->erase(*start, *end - *start);
  LogPrintf("Writing new D-PDU API root file.\n");
  // Written beside the old file and renamed over it: the machine's list of
  // every vendor's installations is never left half-written.
  if (uint32_t err = writeFileThroughTemp(*path, *text, true)) {
    LogSystemError(err, "writeStringFile", false);
    LogPrintf("Error: Could not write D-PDU API root file.\n");
    return false;
  }
  LogPrintf("Write file \"%s\" --> OK.\n", path->c_str());
  LogPrintf("New D-PDU API root file written successfully.\n");
  return true;
}

// rootedit.exe must already lie in the temporary folder when this is called. `shortName` is passed
// without quotes and therefore has to be a single word.
bool addShortNameToRootFile(const std::string& installFolder, const std::string& shortName) {
  LogPrintf("Adding ShortName \"%s\" to D-PDU API root file.\n", shortName.c_str());
  auto appData = pf::getSpecialFolder(pf::SpecialFolder::CommonAppData, true);
  auto temp = getTempDir(false);
  if (!appData || !temp) {
    LogPrintf("Error adding ShortName \"%s\" to D-PDU API root file.\n", shortName.c_str());
    return false;
  }
  std::string rootFolder = *appData + "\\D-PDU API\\";
  std::string program = *temp + "\\rootedit.exe";
  // Every trailing separator goes: one left before the closing quote would
  // turn it into a literal quote and shift the arguments.
  std::string folder = installFolder;
  while (!folder.empty() && pf::isPathSeparator(folder.back())) folder.pop_back();
  std::string args = std::string("add ") + kRootEditGuard + " \"" + folder + "\" " + kPackageVersion + " " +
                     shortName + " \"" + rootFolder + "\"";
  // Only the arguments are counted, without the program's path; 254 characters still pass, 255 do
  // not.
  if (args.size() > kMaxRootEditCommand) {
    LogPrintf("Error: The command line for rootedit would be longer than %d characters.\n",
              static_cast<int>(kMaxRootEditCommand));
    LogPrintf("Error adding ShortName \"%s\" to D-PDU API root file.\n", shortName.c_str());
    return false;
  }
  // Starts as a failure, so a launch that leaves `code` untouched is reported as an error. Success
  // is judged by the exit code alone.
  uint32_t code = 1;
  ExecuteAndWait(program, args, code, true, pf::kInfinite);
  if (code == 0) {
    LogPrintf("Successfully added ShortName \"%s\" to D-PDU API root file.\n", shortName.c_str());
    return true;
  }
  LogPrintf("Error adding ShortName \"%s\" to D-PDU API root file.\n", shortName.c_str());
  return false;
}

// Each file is tried even after an earlier one failed, and one failure is enough for a false
// result. Only `localDir` is created here, so `globalDir` has to exist. The count is set to 1
// whatever it was, which suits the first local installation of a global one; further ones go
// through increaseInstallCount.
bool initLocalInstallation(const std::string& localDir, const std::string& globalDir, const std::string& shortName) {
  createDirectory(localDir, false);
  bool ok = true;
  LogPrintf("Storing ShortName \"%s\" of this installation to \"%s\".\n", shortName.c_str(), localDir.c_str());
  if (!writeStringFile(shortName, localDir + "\\ShortName.txt")) {
    LogPrintf("Storing ShortName failed.\n");
    ok = false;
  }
  LogPrintf("Initializing install count \"%s\" of global installation to 1.\n", globalDir.c_str());
  if (!writeStringFile("1", globalDir + "\\InstallCount.txt")) {
    LogPrintf("Initializing InstallCount.txt failed.\n");
    ok = false;
  }
  LogPrintf("Initializing version number of this local installation to %d.%02d.%03d\n", kVersionMajor,
            kVersionMiddle, kVersionMinor);
  if (!writeStringFile(kPackageVersion, localDir + "\\Version.txt")) {
    LogPrintf("Initializing Version.txt failed.\n");
    ok = false;
  }
  LogPrintf("Initializing version number of this global installation to %d.%02d.%03d\n", kVersionMajor,
            kVersionMiddle, kVersionMinor);
  if (!writeStringFile(kPackageVersion, globalDir + "\\Version.txt")) {
    LogPrintf("Initializing Version.txt failed.\n");
    ok = false;
  }
  return ok;
}

bool increaseInstallCount(const std::string& globalDir) {
  std::string path = globalDir + "\\InstallCount.txt";
  auto text = readMemFile(path, nullptr, false);
  if (!text) {
    LogPrintf("Could not open InstallCount.txt at location \"%s\"\n", globalDir.c_str());
    return false;
  }
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // make a good count look damaged.
  errno = 0;
  // `end` stays at the beginning of the text when there is no number. Whatever follows the number
  // is ignored, so a file holding "2" and a line end is read as 2 and rewritten as "3".
  long count = std::strtol(text->c_str(), &end, 0);
  // A count strtol could not hold, or one whose successor the log line's
  // int cannot show, is as damaged as no number: it is never wrapped.
  bool countable = end != text->c_str() && errno != ERANGE && count >= std::numeric_limits<int>::min() &&
                   count < std::numeric_limits<int>::max();
  if (!countable) {
    LogPrintf("InstallCount.txt did not contain a valid number.\n");
    return false;
  }
  if (!writeStringFile(std::to_string(count + 1), path)) {
    LogPrintf("Error: could not increase install count (file \"%s\").\n", path.c_str());
    return false;
  }
  LogPrintf("Increased install count from %d to %d.\n", static_cast<int>(count), static_cast<int>(count + 1));
  return true;
}

// Takes the first return code logged after the first mention of `fileName`, so "Return code of
// launched file: 3010" gives 3010. A log that cannot be read, or a missing name or marker, gives
// 0, just like a logged 0.
long getReturnCodeFromFile(const std::string& logPath, const std::string& fileName) {
  auto text = readSetupLog(logPath, false);
  if (!text) return 0;
  size_t at = text->find(fileName);
  if (at == std::string::npos) return 0;
  static const std::string marker = "Return code of launched file:";
  at = text->find(marker, at);
  if (at == std::string::npos) return 0;
  return std::strtol(text->c_str() + at + marker.size(), nullptr, 10);
}

std::string getProductCodeFromFile(const std::string& logPath) {
  LogPrintf("getProductCodeFromFile\n");
  if (!fileExists(logPath)) {
    LogPrintf("Could not open \"%s\".\n", logPath.c_str());
    return std::string();
  }
  auto text = readSetupLog(logPath, true);
  if (!text) {
    LogPrintf("Could not open \"%s\".\n", logPath.c_str());
    return std::string();
  }
  static const std::string marker = "ProductCode = ";
  size_t at = text->find(marker);
  if (at == std::string::npos) {
    LogPrintf("ProductCode not found.\n");
    return std::string();
  }
  size_t begin = at + marker.size();
  size_t close = text->find('}', begin);
  if (close == std::string::npos) {
    LogPrintf("End of ProductCode not found.\n");
    return std::string();
  }
  // A product code is a GUID in braces: 1 + 36 + 1 = 38 characters, which puts the closing brace
  // 37 behind the opening one. The copy below keeps both braces.
  if (close != begin + 37) {
    LogPrintf("ProductCode has wrong length.\n");
    return std::string();
  }
  std::string code = text->substr(begin, 38);
  LogPrintf("Returning ProductCode \"%s\".\n", code.c_str());
  return code;
}

// Gives 2 for a completed installation, 1 for a completed configuration and 0 for anything else,
// including a log that cannot be read. Only the first summary line of this package version is
// judged.
int getInstallSummaryFromFile(const std::string& logPath) {
  LogPrintf("getInstallSummaryFromFile\n");
  auto text = fileExists(logPath) ? readSetupLog(logPath, true) : std::nullopt;
  if (!text) {
    LogPrintf("Could not open \"%s\".\n", logPath.c_str());
    return 0;
  }
  std::string searched = std::string("Kelvane D-PDU API for VCIs V") + kPackageVersion + " -- ";
  size_t at = text->find(searched);
  if (at == std::string::npos) {
    LogPrintf("Log Summary for %s not found in \"%s\".\n", searched.c_str(), logPath.c_str());
    return 0;
  }
  at += searched.size();
  // The 36, like the 37 below, is the exact length of the sentence, so text after it does not
  // matter. In a log that ends early, compare sees a shorter piece and reports a difference.
  if (text->compare(at, 36, "Installation completed successfully.") == 0) {
    LogPrintf("Found: \"Installation completed successfully.\"\n");
    return 2;
  }
  if (text->compare(at, 37, "Configuration completed successfully.") == 0) {
    LogPrintf("Found: \"Configuration completed successfully.\"\n");
    return 1;
  }
  return 0;
}

bool isWow64() {
  // The answer cannot change while the process runs, so the lambda asks Windows once and later
  // calls reuse the result.
  static const bool answer = [] {
    bool available = false;
    return pf::isWow64Process(available);
  }();
  return answer;
}

// Both folders are looked up before the registry is touched, and each failed step up to the two
// values ends the function with a log line. The caller gets no result.
void applyDriverHotfix() {
  LogPrintf("Checking whether hotfix Wyra-30209 needs to be applied.\n");
  uint32_t err = 0;
  auto windows = pf::getSpecialFolder(pf::SpecialFolder::Windows, false, err);
  if (!windows) {
    LogSystemError(err, "getting Windows directory.\n", false);
    return;
  }
  if (!fileExists(*windows)) {
    LogPrintf("Error: File \"%s\" does not exist.\n", windows->c_str());
    return;
  }
  auto appData = pf::getSpecialFolder(pf::SpecialFolder::CommonAppData, true, err);
  if (!appData) {
    LogSystemError(err, "getting appdata directory.\n", false);
    return;
  }
  // The trailing backslash is needed, since the ini file's name is appended directly when its
  // existence is checked.
  std::string dataFolder = *appData + "\\Kelvane\\Tovudriver\\";
  std::string key = driverKey();
  if (!keyOpens(key)) {
    LogPrintf("Creating registry key \"%s\".\n", key.c_str());
    if (long created = pf::RegistryStore::machine().createKey(pf::RegHive::LocalMachine, key)) {
      LogSystemError(static_cast<uint32_t>(created), "Creating registry key, hotfix failed.\n", false);
      return;
    }
  }
  // On 64-bit Windows the system files for 32-bit programs lie in SysWOW64, so a 32-bit process
  // there records that folder. The same answer picks the ini file below.
  bool wow = isWow64();
  std::string installDir = *windows + (wow ? "\\SysWOW64" : "\\system32");
  if (!setRegString(key, "DriverInstallDir", installDir)) {
    LogPrintf("Error setting \"DriverInstallDir\" to \"%s\" in registry.\n", installDir.c_str());
    return;
  }
  if (!setRegString(key, "DriverDataDir", dataFolder)) {
    LogPrintf("Error setting \"DriverDataDir\" to \"%s\" in registry.\n", dataFolder.c_str());
    return;
  }
  // An ini file that is already there is kept, so settings in it survive a repeated run.
  if (!fileExists(dataFolder + "tovudriver.ini")) {
    LogPrintf(wow ? "Creating tovudriver.ini (64bit)\n" : "Creating tovudriver.ini (32bit)\n");
    extractAndStoreFile(wow ? kResourceDriverIni64 : kResourceDriverIni32, "tovudriver.ini", dataFolder);
  }
}

}  // namespace zv::setup
