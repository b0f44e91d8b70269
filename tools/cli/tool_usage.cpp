/*
 * Gives command-line tools their help and usage output, strict number parsing, and an explanation
 * for a file that could not be written. The last works in two steps: unwritableFolder() climbs
 * from the target to the nearest existing folder, and explainUnwritable() prints a line only when
 * that finds an obstacle.
 */
#include "tools/cli/tool_usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/zelvorn_root.h"

namespace zv::tools {

bool isHelpOption(const char* arg) {
  return arg != nullptr && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0);
}

bool askedForHelp(int argc, char** argv) { return argc > 1 && isHelpOption(argv[1]); }

int showUsage(const char* text, bool help) {
  std::FILE* out = help ? stdout : stderr;
  std::fputs(text, out);
  std::fflush(out);
  return help ? 0 : kExitUsage;
}

bool numberArg(const char* text, int64_t min, int64_t max, int64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

std::filesystem::path unwritableFolder(const std::filesystem::path& target) {
  std::error_code ec;
  // An existing target is tested itself, since its folder may be writable when the file is not.
  if (std::filesystem::exists(target, ec) && ::access(target.c_str(), W_OK) != 0) return target.parent_path();
  for (std::filesystem::path dir = target.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir, ec)) {
      // Creating an entry takes both write and search permission on the folder.
      return ::access(dir.c_str(), W_OK | X_OK) == 0 ? std::filesystem::path() : dir;
    }
    // The root is its own parent; without this the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  return {};
}

void explainUnwritable(const char* tool, const std::filesystem::path& target) {
  const std::filesystem::path folder = unwritableFolder(target);
  if (folder.empty()) return;
  const char* set = std::getenv("ZELVORN_ROOT");
  const std::string root =
      set != nullptr && *set != '\0' ? std::string(set) : "unset: " + zv::platform::rootDir().string();
  std::fprintf(stderr,
               "%s: this user cannot write in the folder %s: ZELVORN_ROOT (%s) must be a folder this user can "
               "write\n",
               tool, folder.c_str(), root.c_str());
}

}  // namespace zv::tools
