// The setup's small operations on files and folders: the folders it works
// in, writing its resources to files, copying, moving, reading, writing and
// deleting with fixed retries, and the access grant for authenticated users.
// Every operation logs what it does to the install log; a failed platform
// call is logged as "<what> failed with error <code>: <text>". Paths are
// Windows-form texts (platform/win_path.h). Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_ops.h"

namespace zv::setup {

// The folder "KelvaneInstTemp" in the root of the Windows folder's drive.
// With `fresh` (the start of a run) the process claims the folder for the
// rest of its life and it is created new, owner-only; a folder of that name
// left by an earlier run of the same user is removed first, one that another
// running setup has claimed is left untouched (nullopt), and one that is not
// a private folder of this user is not used (nullopt).
// Without `fresh` (clean-up) the path is given when the folder is missing or
// private to this user.
std::optional<std::string> getTempDir(bool fresh);

// "<32-bit program files>\Kelvane\D-PDU API\1.20.041" (the ordinary program
// files folder when there is no 32-bit one); nullopt when neither is known.
std::optional<std::string> getDefaultGlobalDir();

// "<common application data>\Kelvane\D-PDU API\<version>"; the common
// application data folder is created when missing.
std::optional<std::string> getAppDataDir(const std::string& version);

// Writes the program's RT_RCDATA resource `number` as `name` into `folder`
// (owner-only, executable). 0, or -1 when the resource is missing or the
// file cannot be written completely (a partial file is removed).
int extractAndStoreFile(int number, const std::string& name, const std::string& folder);

bool fileExists(const std::string& path);
bool copyFile(const std::string& sourceFolder, const std::string& sourceName, const std::string& targetFolder,
              const std::string& targetName);
bool copyFileToDir(const std::string& sourceFolder, const std::string& name, const std::string& targetFolder);
bool moveFile(const std::string& sourceFolder, const std::string& sourceName, const std::string& targetFolder,
              const std::string& targetName);
bool writeStringFile(const std::string& text, const std::string& path);

// The whole file, NUL bytes turned into LF, optionally without "<!-- -->"
// comments; `size` receives the length of the result.
std::optional<std::string> readMemFile(const std::string& path, size_t* size, bool stripComments);

bool deleteFile(const std::string& path);
bool isDirectoryEmpty(const std::string& folder);
// A Windows error number, 0 for success.
uint32_t deleteDirectory(const std::string& folder, bool recursive, bool verbose);
bool createDirectory(const std::string& folder, bool grantAccess);
// 0 on success, 1 when the grant failed, 87 for a missing path.
int AddAuthenticatedUserAccessToObject(const std::string& path);

// The security functions the access grant calls, bound once (tests put in
// ones that fail); each returns 0 or a Windows error number.
struct SecurityFunctions {
  uint32_t (*getNamedSecurityInfo)(std::string_view path, zv::platform::AccessList& list);
  uint32_t (*setEntriesInAcl)(zv::platform::AccessList& list);
  uint32_t (*setNamedSecurityInfo)(std::string_view path, const zv::platform::AccessList& list);
};
// Replaces the bound functions; nullptr restores the platform's.
void setSecurityFunctions(const SecurityFunctions* functions);

}  // namespace zv::setup
