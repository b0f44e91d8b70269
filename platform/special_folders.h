// The shell's special folders (what SHGetFolderPath gives), as Windows-form
// paths on the mapped drives.
//
// Defaults: "C:\Windows", its "system32", "C:\Program Files",
// "C:\Program Files (x86)" and "C:\ProgramData". The optional file
// ZELVORN_ROOT/shell_folders.ini overrides them, one "Name=Path" line each
// (names as in the enum below); an empty path makes the folder unavailable,
// as when the shell cannot name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv::platform {

enum class SpecialFolder { Windows, System, ProgramFiles, ProgramFilesX86, CommonAppData };

// The folder's Windows path (no trailing backslash), or nullopt when the
// shell cannot give it. With `create` a missing folder is created first
// (CSIDL_FLAG_CREATE); nullopt when that fails.
std::optional<std::string> getSpecialFolder(SpecialFolder folder, bool create = false);
// The same, giving the code of the failure (also set as the last error) in
// `error`, 0 on success: kErrorFileNotFound when the shell names no
// folder, or the code of the failed creation.
std::optional<std::string> getSpecialFolder(SpecialFolder folder, bool create, uint32_t& error);

}  // namespace zv::platform
