// Windows-form paths ("C:\Program Files\X\a.txt") as the setup programs keep
// them in their logic, and the mapping of such paths to host folders below
// ZELVORN_ROOT at the file boundary.
//
// Drive X stands for the host folder ZELVORN_ROOT/drives/x; drive C (the
// system drive) is created on first use. Both '\' and '/'
// separate components. Each component that exists is matched without regard
// to ASCII case (an exact match wins), so "DAXEL" finds a folder created as
// "Daxel"; a component that does not exist keeps the spelling given. "." and
// ".." are resolved and never climb above the drive root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// The host folder that stands for drive `letter` (any case, 'A' to 'Z').
std::filesystem::path driveRoot(char letter);

// The host path for a fully qualified Windows path ("C:\..." or "C:/...";
// "C:" alone is the drive's root).
// nullopt, with the thread's last error set, for anything else: relative or
// drive-relative paths, UNC names, and names holding characters that Windows
// refuses (< > : " | ? * and control characters) give kErrorInvalidName.
std::optional<std::filesystem::path> mapWindowsPath(std::string_view winPath);

// The Windows path of a host path below a drive root ("C:\..."), nullopt for
// a path outside every drive.
std::optional<std::string> windowsPathFromHost(const std::filesystem::path& host);

// The Windows path of the running program (GetModuleFileName), or an empty
// text when the program lies outside every drive.
std::string currentProgramWindowsPath();

// The shell's path functions, over Windows-form texts.

// Appends `more` with exactly one backslash between (leading backslashes of
// `more` are dropped) and canonicalises the result. False when the result
// would reach 260 characters; `path` is then left unchanged.
bool PathAppend(std::string& path, std::string_view more);

// Removes the last element: "C:\a\b\" -> "C:\a\b", "C:\a\b" -> "C:\a",
// "C:\a" -> "C:\". False when nothing was removed.
bool PathRemoveFileSpec(std::string& path);

// 0 for a path beginning with "A:", 25 for "Z:", -1 without a drive.
int PathGetDriveNumber(std::string_view path);

// Resolves "." and ".." elements ("C:\a\..\b" -> "C:\b"); ".." never climbs
// above the root. A trailing backslash is kept.
std::string PathCanonicalize(std::string_view path);

// True for '\' and '/'.
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// ASCII case-insensitive comparison, as Windows compares file names.
bool equalNoCase(std::string_view a, std::string_view b);

}  // namespace zv::platform
