// The shell's special folders (what SHGetFolderPath gives), as Windows-form
// paths on the mapped drives.
//
// Defaults: "C:\Windows", its "system32", "C:\Program Files",
// "C:\Program Files (x86)" and "C:\ProgramData". The optional file
// ZELVORN_ROOT/shell_folders.ini overrides them, one "Name=Path" line each
// (names as in the enum below); an empty path makes the folder unavailable,
// as when the shell cannot name it.
#pragma once

#include <optional>
#include <string>

namespace zv::platform {

enum class SpecialFolder { Windows, System, ProgramFiles, ProgramFilesX86, CommonAppData };

// The folder's Windows path (no trailing backslash), or nullopt when the
// shell cannot give it. With `create` a missing folder is created first
// (CSIDL_FLAG_CREATE); nullopt when that fails.
std::optional<std::string> getSpecialFolder(SpecialFolder folder, bool create = false);

}  // namespace zv::platform
