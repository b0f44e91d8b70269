// DeleteFolderTree and DeleteFileWithWildCard.
#include <optional>

#include "platform/file_ops.h"
#include "platform/system_message.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "setup/common/setup_sleep.h"
#include "setup/utilities/kelvaneca/ca_actions.h"
#include "setup/utilities/kelvaneca/ca_data.h"
#include "setup/utilities/kelvaneca/ca_log.h"

namespace zv::kelvaneca {

namespace {

constexpr int kRemoveAttempts = 3;
constexpr uint32_t kRemovePauseMs = 1000;

// The full path of a fully qualified Windows path ("." and ".." resolved),
// nullopt for relative and drive-relative paths and for results that do not
// fit the path buffer.
std::optional<std::string> fullPath(const std::string& path) {
  if (platform::PathGetDriveNumber(path) < 0 || path.size() < 3 || !platform::isPathSeparator(path[2])) {
    return std::nullopt;
  }
  std::string full = platform::PathCanonicalize(path);
  if (full.size() >= kPathBuffer) return std::nullopt;
  return full;
}

bool isDriveRoot(const std::string& full) {
  return full.size() <= 3 && platform::PathGetDriveNumber(full) >= 0;
}

// Removes the folder with up to three attempts a second apart; a folder that
// is not there counts as gone. False (logged) when it stays.
bool removeFolder(MSIHANDLE install, const std::string& full) {
  uint32_t error = 0;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (platform::removeDirectory(full)) return true;
    error = platform::lastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return true;
    setup::setupSleep(kRemovePauseMs);
  }
  LogMessage(install, "-- kelvaneca -- RemoveDirectory '%s' failed with error %d",
             {platform::utf16FromUtf8(full), int64_t{error}});
  return false;
}

}  // namespace

uint32_t DeleteFolderTreeAction(MSIHANDLE install) {
  auto data = ReadCustomActionData(install, "DeleteFolderTree");
  if (!data) return kErrorInstallFailure;
  if (data->empty() || data->size() >= kPathBuffer) {
    LogMessage(install, "-- kelvaneca -- DeleteFolderTree: Bad path");
    return kErrorInstallFailure;
  }
  std::string path = platform::utf8FromUtf16(*data);
  if (!path.empty() && path.back() == '\\') path.pop_back();
  auto full = fullPath(path);
  // A drive (its root, or "C:" for its current folder) is never the folder
  // to remove: the walk would take every empty folder up to the root.
  if (!full && path.size() == 2 && platform::PathGetDriveNumber(path) >= 0) full = path + "\\";
  if (!full) return 0;
  if (isDriveRoot(*full)) {
    LogMessage(install, "-- kelvaneca -- DeleteFolderTree: Bad path");
    return kErrorInstallFailure;
  }
  while (removeFolder(install, *full)) {
    if (full->empty() || full->back() == '\\') return 0;
    full = fullPath(*full + "\\..");
    if (!full) return 0;
  }
  return 0;
}

bool DeleteMatchingFiles(MSIHANDLE install, std::u16string_view pattern) {
  if (pattern.empty() || pattern.size() >= kPathBuffer) return false;
  // The folder is cut where the search cuts it, at the last separator of
  // either kind: a name that "C:\Inst\sub/../../Other/*" finds lives in
  // C:\Other and is deleted there, never below C:\Inst.
  size_t cut = pattern.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) return false;
  const std::string folder = platform::utf8FromUtf16(pattern.substr(0, cut + 1));
  auto entries = platform::findFiles(platform::utf8FromUtf16(pattern));
  if (!entries) return true;
  bool all = true;
  for (const auto& entry : *entries) {
    // Folders, and links to folders, are never entered or removed here.
    if ((entry.attributes & platform::kAttrDirectory) != 0) continue;
    // Deleted where it was found: a backslash that a host file name may hold is
    // no folder separator there.
    const std::string file = folder + entry.name;
    if (!platform::deleteFile(entry)) {
      LogMessage(install, "-- kelvaneca -- DeleteFileWithWildCard: Could not get delete '%s' error %d ",
                 {platform::utf16FromUtf8(file), int64_t{platform::lastError()}});
      all = false;
    }
  }
  return all;
}

uint32_t DeleteFileWithWildCardAction(MSIHANDLE install) {
  auto data = ReadCustomActionData(install, "DeleteFileWithWildCard");
  if (!data) return kErrorInstallFailure;
  DeleteMatchingFiles(install, *data);
  return 0;
}

}  // namespace zv::kelvaneca
