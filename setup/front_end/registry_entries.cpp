/*
 * Builds the registry paths of an installation under HKEY_LOCAL_MACHINE and reads, writes and
 * deletes what lies there, telling the install log about failed text reads and failed writes.
 * Paths are put together from kPackageVersion and, for uninstall entries, a short name, so the
 * same inputs lead back to the same key. Text reads share readText, which hands back the Windows
 * error number for the log. addSoftwareToRegistry stores the path of uninst.bat in an uninstall
 * entry, and getLocalDirFromRegistry later takes the installation folder back out of it.
 */
#include "setup/front_end/registry_entries.h"

#include <cstring>
#include <ctime>

#include "platform/registry.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_registry.h"
#include "setup/common/setup_version.h"
#include "setup/front_end/main_flow.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;
constexpr pf::RegHive kHklm = pf::RegHive::LocalMachine;
constexpr const char* kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kCompany = "Kelvane Automotive Electronics GmbH";
// getRegStringWide halves this, so both readers have the same limit: 20000 / 2 = 10000. readText
// refuses a value that reaches the limit, which makes 9999 bytes the longest one accepted.
constexpr size_t kWideCapacity = 20000;
constexpr size_t kNarrowCapacity = 10000;

const pf::RegistryStore& reg() {
  static const pf::RegistryStore store = pf::RegistryStore::machine();
  return store;
}

// The value's bytes as text, cut at the first NUL; the Windows error
// number in `err` when it cannot be read into `capacity` bytes.
std::optional<std::string> readText(const std::string& key, const std::string& name, size_t capacity, long& err) {
  pf::RegValue value;
  // The value is asked for only once the key has opened, so `err` holds the first failure of the
  // two.
  err = reg().openKey(kHklm, key);
  if (err == 0) err = reg().queryValue(kHklm, key, name, value);
  if (err != 0) return std::nullopt;
  if (value.data.size() >= capacity) {
    err = pf::kErrorMoreData;
    return std::nullopt;
  }
  std::string text(value.data.begin(), value.data.end());
  // Registry strings may carry their terminating NUL in the data. Left in, it would become part of
  // the std::string and defeat tests on the last character, such as the closing quote in
  // getLocalDirFromRegistry.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  err = 0;
  return text;
}

// Callback for deleteKeyTree, as is logOpenFailure below. The key stays unnamed because the log
// lines do not mention it.
void logMissingKey(const std::string&, long err) {
  LogPrintf("RegOpenKeyEx failed (might be OK)\n");
  LogSystemError(static_cast<uint32_t>(err), "Key not found (is OK)\n", false);
}

void logOpenFailure(const std::string&, long err) {
  LogPrintf("RegOpenKeyEx failed (might be OK)\n");
  LogSystemError(static_cast<uint32_t>(err), "Opening key", false);
}

}  // namespace

std::string packageKey() { return std::string("Software\\Kelvane\\D-PDU API\\") + kPackageVersion + "\\Installer"; }
std::string moduleKey() {
  return std::string("Software\\Kelvane\\D-PDU API_Module\\") + kPackageVersion + "\\Installer";
}
// This path holds no version, so it stays the same whatever kPackageVersion is, unlike the other
// keys here.
std::string driverKey() { return "Software\\Kelvane\\TovuDriver\\Installer"; }
std::string testFlagKey() { return std::string("Software\\Kelvane\\D-PDU API\\") + kPackageVersion + "-TestFlags"; }

std::string uninstallDisplayName(const std::string& shortName, const std::string& version) {
  return "Kelvane D-PDU API V" + version + " " + shortName;
}

// The display name doubles as the last part of the key, so changing its wording would leave
// entries already written out of reach of the look-up and the deletion.
std::string uninstallKey(const std::string& shortName, const std::string& version) {
  return kUninstallRoot + uninstallDisplayName(shortName, version);
}

std::string twinOf(const std::string& key) {
  const std::string software = "Software\\";
  // Registry key names ignore case, hence the comparison without case: "software\Kelvane" becomes
  // "Software\Wow6432Node\Kelvane". Other keys come back unchanged. Pass the plain path, since one
  // already below Wow6432Node would get that part twice.
  if (key.size() >= software.size() && pf::equalNoCase(key.substr(0, software.size()), software)) {
    return "Software\\Wow6432Node\\" + key.substr(software.size());
  }
  return key;
}

bool keyOpens(const std::string& key) { return reg().keyExists(kHklm, key); }

bool setRegString(const std::string& key, const std::string& name, const std::string& text) {
  LogPrintf("Setting reg key (string) %s=\"%s\".\n", name.c_str(), text.c_str());
  long err = reg().setString(kHklm, key, name, text);
  if (err == 0) return true;
  LogSystemError(static_cast<uint32_t>(err), "Setting reg key", false);
  return false;
}

bool setRegDword(const std::string& key, const std::string& name, uint32_t value) {
  LogPrintf("Setting reg key (int) %s=%ld (0x%08lx).\n", name.c_str(), static_cast<long>(value),
            static_cast<unsigned long>(value));
  long err = reg().setDword(kHklm, key, name, value);
  if (err == 0) return true;
  LogSystemError(static_cast<uint32_t>(err), "Setting reg key", false);
  return false;
}

std::string getRegStringWide(const std::string& key, const std::string& name) {
  long err = 0;
  auto text = readText(key, name, kWideCapacity / 2, err);
  if (text) return *text;
  LogSystemError(static_cast<uint32_t>(err), "RegGetValue", false);
  return std::string();
}

std::optional<std::string> getRegString(const std::string& key, const std::string& name) {
  long err = 0;
  auto text = readText(key, name, kNarrowCapacity, err);
  if (!text) LogSystemError(static_cast<uint32_t>(err), "RegGetValue\n", false);
  return text;
}

std::string logRegValue(const std::string& key, const std::string& name) {
  auto text = getRegString(key, name);
  if (!text) {
    LogPrintf("%s: N/A\n", name.c_str());
    return std::string();
  }
  LogPrintf("%s: \"%s\"\n", name.c_str(), text->c_str());
  return *text;
}

std::string getInstallDate() {
  LocalTime t = logLocalTime();
  char buf[16];
  // The remainders keep each field within its width, so the eight digits and the NUL fit `buf`; 5
  // March 2024 gives "20240305", the form Windows uses for InstallDate.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year % 10000, t.month % 100, t.day % 100);
  return buf;
}

// A null `version` stands for this package's own. `out` is written only on success, so the
// caller's earlier value survives a false.
bool getLocalDirFromRegistry(const std::string& shortName, const char* version, std::string& out) {
  std::string key = uninstallKey(shortName, version != nullptr ? version : kPackageVersion);
  if (!keyOpens(key)) {
    LogPrintf("Error in getLocalDirFromRegistry: Cannot open key \"%s\".\n", key.c_str());
    return false;
  }
  auto value = getRegString(key, "UninstallString");
  if (!value) return false;
  // Our entries quote the path; older ones may not.
  std::string path = *value;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  pf::PathRemoveFileSpec(path);
  if (path.size() > 259) return false;
  out = path;
  return true;
}

bool addSoftwareToRegistry(const std::string& shortName, const std::string& localDir) {
  std::string display = uninstallDisplayName(shortName, kPackageVersion);
  std::string key = uninstallKey(shortName, kPackageVersion);
  // Bit 0 of the test flags forces this failure before the registry is touched.
  if ((getTestFlags() & 1u) != 0) {
    LogPrintf("Error: Creation of \"Programs and functions\" registry entry failed (TestFlag)\n.");
    return false;
  }
  // An existing entry is refused, not overwritten, so the same short name can be registered again
  // only after deleteUninstallEntry.
  if (keyOpens(key)) {
    LogPrintf("Error in addSoftwareToRegistry: The registry key \"%s\" already exists!\n", key.c_str());
    return false;
  }
  LogPrintf("Creating registry key \"%s\".\n", key.c_str());
  if (long err = reg().createKey(kHklm, key)) {
    LogSystemError(static_cast<uint32_t>(err), "Creating registry key", false);
    return false;
  }
  if (localDir.size() > 259) return false;
  std::string uninstall = localDir;
  if (uninstall.empty() || uninstall.back() != '\\') uninstall += '\\';
  // Quoted, so that a folder with blanks cannot be mistaken for a shorter
  // program path when Windows runs the entry.
  uninstall = "\"" + uninstall + "uninst.bat\"";
  // The chain stops at the first write that fails. NoModify and NoRepair tell Windows not to offer
  // those two actions for the entry.
  return setRegString(key, "DisplayName", display) && setRegString(key, "UninstallString", uninstall) &&
         setRegString(key, "Contact", kCompany) && setRegString(key, "Publisher", kCompany) &&
         setRegString(key, "DisplayVersion", kPackageVersion) &&
         setRegString(key, "HelpTelephone", kSupportTelephone) &&
         setRegString(key, "InstallDate", getInstallDate()) && setRegDword(key, "NoModify", 1) &&
         setRegDword(key, "NoRepair", 1);
}

bool deleteUninstallEntry(const std::string& shortName) { return DeleteKeyTree(uninstallKey(shortName, kPackageVersion)); }

bool DeleteKeyTree(const std::string& key) { return deleteKeyTree(key, logMissingKey, logOpenFailure); }

std::optional<std::string> getInstallLocation() {
  // The embedded setup may have written its keys in the 32-bit view only.
  std::string key = packageKey();
  // From here on `key` names the view to read; the test is repeated because the twin may not open
  // either.
  if (!keyOpens(key)) key = twinOf(key);
  if (!keyOpens(key)) return std::nullopt;
  return getRegStringWide(key, "InstallLocation");
}

uint32_t getTestFlags() {
  auto value = reg().queryValue(kHklm, testFlagKey(), "TestFlags");
  // A missing key or value, or fewer than four bytes, counts as no flags set. The type is not
  // checked, and memcpy takes the first four bytes without needing them aligned.
  if (!value || value->data.size() < 4) return 0;
  uint32_t flags = 0;
  std::memcpy(&flags, value->data.data(), 4);
  return flags;
}

bool refreshDriverRegistryValues() {
  std::string key = driverKey();
  if (long err = reg().openKey(kHklm, key)) {
    LogSystemError(static_cast<uint32_t>(err), "setting driver registry value (DriverDataDir)\n", false);
    return false;
  }
  // Setting the value replaces its type; deleting it first would lose it
  // when the write then failed.
  for (const char* name : {"DriverDataDir", "DriverInstallDir"}) {
    // A value that cannot be read is left alone and does not change the result; only a key that
    // does not open makes the function return false.
    auto text = getRegString(key, name);
    if (text) setRegString(key, name, *text);
  }
  return true;
}

}  // namespace zv::setup
