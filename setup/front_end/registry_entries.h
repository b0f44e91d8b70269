// instlaunch's registry layer: the keys of an installation that the
// embedded setup writes, the test-flag key, the uninstall entry of each
// local installation, and small reads and writes that log every access to
// the install log. All keys lie under HKEY_LOCAL_MACHINE; a key's twin is
// the same path below "Software\Wow6432Node".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv::setup {

std::string packageKey();   // Software\Kelvane\D-PDU API\<version>\Installer
std::string moduleKey();    // Software\Kelvane\D-PDU API_Module\<version>\Installer
std::string driverKey();    // Software\Kelvane\TovuDriver\Installer
std::string testFlagKey();  // Software\Kelvane\D-PDU API\<version>-TestFlags
// "Kelvane D-PDU API V<version> <short name>" and its key below
// Software\Microsoft\Windows\CurrentVersion\Uninstall.
std::string uninstallDisplayName(const std::string& shortName, const std::string& version);
std::string uninstallKey(const std::string& shortName, const std::string& version);
// "Software\..." with "Software\Wow6432Node\" in place of "Software\".
std::string twinOf(const std::string& key);
bool keyOpens(const std::string& key);

bool setRegString(const std::string& key, const std::string& name, const std::string& text);
bool setRegDword(const std::string& key, const std::string& name, uint32_t value);
// The value as text (its type is not looked at); the wide form gives an
// empty text, the 8-bit form nullopt, when it cannot be read.
std::string getRegStringWide(const std::string& key, const std::string& name);
std::optional<std::string> getRegString(const std::string& key, const std::string& name);
// Logs "<name>: "<value>"" or "<name>: N/A"; the value or an empty text.
std::string logRegValue(const std::string& key, const std::string& name);

std::string getInstallDate();
// The folder of the uninstall entry's UninstallString.
bool getLocalDirFromRegistry(const std::string& shortName, const char* version, std::string& out);
bool addSoftwareToRegistry(const std::string& shortName, const std::string& localDir);
bool deleteUninstallEntry(const std::string& shortName);
bool DeleteKeyTree(const std::string& key);
// InstallLocation of the package key (or of its twin); nullopt when
// neither key opens, an empty text when the value is missing.
std::optional<std::string> getInstallLocation();
uint32_t getTestFlags();
bool refreshDriverRegistryValues();

}  // namespace zv::setup
