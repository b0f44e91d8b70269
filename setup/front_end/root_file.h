// The root description file as instlaunch reads and cuts it, the rootedit
// call that adds an entry, the marker files of local installations, what
// instlaunch reads out of the embedded setup's two logs, and the interface
// driver's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv::setup {

// The registry value "Root File", nullopt when it cannot be read.
std::optional<std::string> getRootFilePath();
void guaranteeRootFileAccess();
// The folder of the library that the entry with `shortName` names.
std::optional<std::string> getLibPathByShortName(const std::string& shortName);
// True when an entry of this package's supplier names a library of this
// version.
bool isVersionInRootFile();
std::optional<size_t> findShortNameEntry(const std::string& text, const std::string& shortName);
std::optional<size_t> findMvciEntryStart(const std::string& text, size_t position);
std::optional<size_t> findMvciEntryEnd(const std::string& text, size_t position);
bool removeShortNameFromRootFile(const std::string& shortName);
// Runs rootedit "add" from the temporary folder; true when it exits with 0.
bool addShortNameToRootFile(const std::string& installFolder, const std::string& shortName);
bool initLocalInstallation(const std::string& localDir, const std::string& globalDir, const std::string& shortName);
bool increaseInstallCount(const std::string& globalDir);
long getReturnCodeFromFile(const std::string& logPath, const std::string& fileName);
std::string getProductCodeFromFile(const std::string& logPath);
// 2 installation completed, 1 configuration completed, 0 neither.
int getInstallSummaryFromFile(const std::string& logPath);
bool isWow64();
void applyDriverHotfix();

constexpr int kResourceDriverIni32 = 103;
constexpr int kResourceDriverIni64 = 104;

}  // namespace zv::setup
