// CTrayMessage: the notices of an update to the tray program zelvorntray,
// posted as window messages to the window titled "zelvorntrayUpdateWindow"
// (nothing is sent while it has no such window), and the tray program's
// start from the Settings value "zelvorntray".
#pragma once

#include <cstdint>

namespace zv::locate {

inline constexpr const char* kTrayWindowTitle = "zelvorntrayUpdateWindow";
inline constexpr uint32_t kTrayUpdateProgress = 0x0400 + 1;
inline constexpr uint32_t kTrayUpdateReboot = 0x0400 + 2;
inline constexpr uint32_t kTrayUpdateQuit = 0x0400 + 4;

class CTrayMessage {
 public:
  static bool UpdateProgress(uint32_t serial, int32_t percent);
  static bool UpdateReboot(uint32_t serial, uint32_t rebootNoticeMs);
  static bool UpdateQuit(uint32_t serial);
  // True when the program was started.
  static bool StartTray();
};

}  // namespace zv::locate
