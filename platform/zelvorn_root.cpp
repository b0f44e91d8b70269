/*
 * Chooses the state and runtime folders from one environment variable or fixed defaults, and makes
 * folders together with their parents. The variable is read again on each call.
 */
#include "platform/zelvorn_root.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace zv::platform {

namespace {
const char* rootEnv() {
  const char* v = std::getenv("ZELVORN_ROOT");
  return (v != nullptr && *v != '\0') ? v : nullptr;
}
}  // namespace

std::filesystem::path rootDir() {
  const char* v = rootEnv();
  return v != nullptr ? std::filesystem::path(v) : std::filesystem::path("/var/lib/zelvorn");
}

std::filesystem::path runtimeDir() {
  const char* v = rootEnv();
  std::filesystem::path dir = v != nullptr ? std::filesystem::path(v) / "run"
                                           : std::filesystem::path("/run/zelvorn");
  ensureDir(dir);
  return dir;
}

bool ensureDir(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // mkdir makes one level only, so the parents come first; a relative path of one part has no
  // parent and ends the climb.
  if (dir.has_parent_path() && dir.parent_path() != dir && !ensureDir(dir.parent_path(), mode)) {
    return false;
  }
  // Another process may have made the folder since the stat, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return true;
  return false;
}

}  // namespace zv::platform
