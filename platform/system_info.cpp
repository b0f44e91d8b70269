/*
 * Reads the machine's settings from system.ini on each call, with defaults for missing entries.
 */
#include "platform/system_info.h"

#include <cstdlib>

#include "platform/ini_profile.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

bool isWow64Process(bool& available) {
  std::string bits = iniString(rootDir() / "system.ini", "System", "WindowsBits", 16).value_or("64");
  available = bits != "none";
  return available && bits == "64";
}

double pauseTimeScale() {
  std::string text = iniString(rootDir() / "system.ini", "System", "TimeScale", 32).value_or("1");
  char* end = nullptr;
  double scale = std::strtod(text.c_str(), &end);
  // The negated comparison refuses NaN as well; 1.5, -1 or text without a leading number gives
  // 1.0.
  if (end == text.c_str() || !(scale >= 0.0) || scale > 1.0) return 1.0;
  return scale;
}

}  // namespace zv::platform
