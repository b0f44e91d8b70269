// The popup's messages on a command line, shared by ztraymsg and ztrayrender:
// "progress SERIAL PERCENT", "reboot SERIAL WAIT_MS", "type DEVICE_TYPE",
// "quit SERIAL".
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_tools/tray/tray_model.h"

namespace zv::tools {

// A whole decimal (or 0x) number.
inline bool trayNumberArg(const char* text, int64_t& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

struct TrayCommand {
  uint32_t message = 0;
  int args = 0;  // numbers that follow: wParam, then lParam
};

// False for a word that names none of the messages.
inline bool trayCommand(const std::string& word, TrayCommand& out) {
  using namespace zv::device;
  if (word == "progress") out = {WM_TRAY_UPDATE_PROGRESS, 2};
  else if (word == "reboot") out = {WM_TRAY_UPDATE_REBOOT, 2};
  else if (word == "type") out = {WM_TRAY_DEVICE_TYPE, 1};
  else if (word == "quit") out = {WM_TRAY_UPDATE_QUIT, 1};
  else return false;
  return true;
}

}  // namespace zv::tools
