// zmsihost: runs one custom action of kelvaneca the way the installer does.
//
//   zmsihost ACTION --data "CustomActionData" [--property NAME=VALUE]...
//            [--refuse NAME] [--log FILE] [--library PATH]
//
// Prints the properties the action set ("property NAME=VALUE") and its log
// messages ("log TEXT"), then "result N"; the exit status is the result (all
// 32 bits for callers started through the process layer).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/child_process.h"
#include "platform/dynamic_library.h"
#include "platform/msi/msi_session.h"
#include "platform/wide_text.h"
#include "tools/cli/tool_usage.h"

namespace {

namespace msi = zv::platform::msi;

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zmsihost ACTION --data TEXT [--property NAME=VALUE]... [--refuse NAME]\n"
      "                [--log FILE] [--library PATH]\n"
      "ACTION: ReadIni, ReadPathFromIni, WriteIni, WritePathToIni, DeleteFolderTree,\n"
      "        DeleteFileWithWildCard\n"
      "The exit status is the action's result; 2 for a bad command line or an unknown action.\n",
      help);
}

// build/lib/libkelvaneca.so beside build/bin/zmsihost.
std::string defaultLibrary() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  size_t cut = path.find_last_of('/');
  path.erase(cut == std::string::npos ? 0 : cut);
  cut = path.find_last_of('/');
  path.erase(cut == std::string::npos ? 0 : cut);
  return path + "/lib/libkelvaneca.so";
}

bool isUtf8(const std::string& text) {
  return zv::platform::utf8FromUtf16(zv::platform::utf16FromUtf8(text)) == text;
}

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  if (argc < 2 || argv[1][0] == '-') return usage();
  const std::string action = argv[1];
  std::string library = defaultLibrary();
  std::string log;
  bool haveData = false;
  std::string data;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> refused;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (zv::tools::isHelpOption(a.c_str())) return usage(true);
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--data") {
      haveData = true;
      data = v;
    } else if (a == "--property") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      properties.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--refuse") {
      refused.push_back(v);
    } else if (a == "--log") {
      log = v;
    } else if (a == "--library") {
      library = v;
    } else {
      return usage();
    }
  }

  // The installer's texts are UTF-16 throughout: bytes that are no UTF-8
  // have no such form, and a U+FFFD in their place would be written as if
  // it were the caller's.
  bool utf8 = isUtf8(data);
  for (const auto& [name, value] : properties) utf8 = utf8 && isUtf8(name) && isUtf8(value);
  if (!utf8) {
    std::fprintf(stderr, "zmsihost: --data and --property take UTF-8 text\n");
    return usage();
  }

  zv::platform::DynamicLibrary lib;
  if (!lib.open(library)) {
    std::fprintf(stderr, "zmsihost: cannot load %s: %s\n", library.c_str(), lib.lastError().c_str());
    return 2;
  }
  using Action = uint32_t (*)(MSIHANDLE);
  auto run = reinterpret_cast<Action>(lib.symbol(action.c_str()));
  if (run == nullptr) {
    std::fprintf(stderr, "zmsihost: %s has no action %s\n", library.c_str(), action.c_str());
    return 2;
  }

  MSIHANDLE install = msi::openSession(log);
  for (const auto& [name, value] : properties) msi::setProperty(install, name, value);
  if (haveData) msi::setProperty(install, "CustomActionData", data);
  for (const auto& name : refused) msi::refuseProperty(install, name);

  uint32_t result = run(install);

  for (const auto& [name, value] : msi::propertiesSet(install)) {
    std::printf("property %s=%s\n", name.c_str(), value.c_str());
  }
  for (const auto& text : msi::messages(install)) std::printf("log %s\n", text.c_str());
  std::printf("result %d\n", static_cast<int32_t>(result));
  if (msi::openRecordCount() != 0) std::printf("open records %zu\n", msi::openRecordCount());
  msi::closeSession(install);
  std::fflush(stdout);
  lib.close();
  zv::platform::exitProcess(result);
}
