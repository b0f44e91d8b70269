/*
 * Tells a separate tray program about the course of an update through window messages, and starts
 * that program. The three notices share one helper, which logs a line and then posts the device
 * serial with one number to the window found by its title; the caller gets the result of that
 * post.
 */
#include "device_tools/locate/tray_message.h"

#include "device_tools/common/settings.h"
#include "device_tools/locate/locator_log.h"
#include "platform/registry.h"
#include "platform/shell_execute.h"
#include "platform/window_message.h"

namespace zv::locate {

namespace {
bool post(const char* line, uint32_t message, uint32_t serial, int64_t lParam) {
  LogTrace("%s", line);
  return platform::postMessage(kTrayWindowTitle, message, serial, lParam);
}
}  // namespace

bool CTrayMessage::UpdateProgress(uint32_t serial, int32_t percent) {
  return post("CTrayMessage: update progress", kTrayUpdateProgress, serial, percent);
}

bool CTrayMessage::UpdateReboot(uint32_t serial, uint32_t rebootNoticeMs) {
  return post("CTrayMessage: update reboot", kTrayUpdateReboot, serial, rebootNoticeMs);
}

bool CTrayMessage::UpdateQuit(uint32_t serial) { return post("CTrayMessage: update quit", kTrayUpdateQuit, serial, 0); }

bool CTrayMessage::StartTray() {
  LogTrace("CTrayMessage: start tray window");
  auto path = platform::RegistryStore::machine().queryString(platform::RegHive::LocalMachine,
                                                             device::kSettingsKey, "zelvorntray");
  // A value that is missing, empty or at least 1024 characters long starts nothing and counts as a
  // failed start.
  if (!path || path->empty() || path->size() >= 1024) return false;
  // The real result of the start, not any nonzero value as the shell's
  // "open" would report it.
  return platform::shellExecuteOpen(*path, {});
}

}  // namespace zv::locate
