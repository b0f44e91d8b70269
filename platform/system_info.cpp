#include "platform/system_info.h"

#include "platform/ini_profile.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

bool isWow64Process(bool& available) {
  std::string bits = iniString(rootDir() / "system.ini", "System", "WindowsBits", 16).value_or("64");
  available = bits != "none";
  return available && bits == "64";
}

}  // namespace zv::platform
