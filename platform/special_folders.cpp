/*
 * Turns a folder id into a Windows path, preferring an override from shell_folders.ini to the
 * built-in default. The ini file is read again on each call, so an edit takes effect without a
 * restart. A failure reaches the caller as nullopt, in `error` and as the calling thread's last
 * error.
 */
#include "platform/special_folders.h"

#include <cerrno>
#include <fstream>

#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

const char* folderName(SpecialFolder folder) {
  switch (folder) {
    case SpecialFolder::Windows: return "Windows";
    case SpecialFolder::System: return "System";
    case SpecialFolder::ProgramFiles: return "ProgramFiles";
    case SpecialFolder::ProgramFilesX86: return "ProgramFilesX86";
    case SpecialFolder::CommonAppData: return "CommonAppData";
  }
  return "";
}

const char* defaultPath(SpecialFolder folder) {
  switch (folder) {
    case SpecialFolder::Windows: return "C:\\Windows";
    case SpecialFolder::System: return "C:\\Windows\\system32";
    case SpecialFolder::ProgramFiles: return "C:\\Program Files";
    case SpecialFolder::ProgramFilesX86: return "C:\\Program Files (x86)";
    case SpecialFolder::CommonAppData: return "C:\\ProgramData";
  }
  return "";
}

// The override for `name` from shell_folders.ini, if the file names it.
std::optional<std::string> configured(const char* name) {
  std::ifstream in(rootDir() / "shell_folders.ini");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The name is compared with everything before the '=', blanks included, and the last matching
    // line wins: Windows=D:\A followed by windows=D:\B gives D:\B.
    if (equalNoCase(line.substr(0, eq), name)) found = line.substr(eq + 1);
  }
  return found;
}

}  // namespace

std::optional<std::string> getSpecialFolder(SpecialFolder folder, bool create, uint32_t& error) {
  std::string path = configured(folderName(folder)).value_or(defaultPath(folder));
  while (path.size() > 3 && isPathSeparator(path.back())) path.pop_back();
  auto host = path.empty() ? std::nullopt : mapWindowsPath(path);
  error = path.empty() ? kErrorFileNotFound : !host ? lastError() : kErrorSuccess;
  if (error == kErrorSuccess && create && !ensureDir(*host)) error = winErrorFromErrno(errno);
  if (error != kErrorSuccess) {
    setLastError(error);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> getSpecialFolder(SpecialFolder folder, bool create) {
  uint32_t error = 0;
  return getSpecialFolder(folder, create, error);
}

}  // namespace zv::platform
