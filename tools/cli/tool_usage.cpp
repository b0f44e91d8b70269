#include "tools/cli/tool_usage.h"

#include <cstdio>
#include <cstring>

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

}  // namespace zv::tools
