// THREAD_INFO: the record of one locked device, shared by the exported
// functions and the device's thread (and, with updates, its update thread).
// Flags and numbers are atomics; the texts and the WLAN block are guarded by
// `textLock`, the progress text by the locator's progress lock. The record
// is held jointly by the list of locked devices and by its thread, so that
// neither can free it under the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device_tools/common/device_formats.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/zelvornlocate.h"
#include "platform/sync.h"

namespace zv::locate {

class CLocator;

enum EDeviceState : int {
  ESTATE_DEVICE_NORMAL = 0,
  ESTATE_DEVICE_ERROR = 1,
  ESTATE_DEVICE_IMAGE_UPDATE_START = 2,
  ESTATE_DEVICE_IMAGE_UPDATE_PROCESS = 3,
  ESTATE_DEVICE_IMAGE_REBOOT = 4,
  ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE = 5,
  ESTATE_DEVICE_MODULE_UPDATE = 6,
  ESTATE_DEVICE_MODULE_UPDATE_PROCESS = 7,
};

inline constexpr size_t kInfoText = 100;
inline constexpr size_t kProgressText = 81;

struct THREAD_INFO {
  CLocator* pLocator = nullptr;
  uint32_t dwSerial = 0;
  std::atomic<uint32_t> bRun{0};
  // Set, under the locked list's lock, when the thread is on its way out:
  // the record is then no longer a locked device's.
  std::atomic<uint32_t> bEnded{0};
  std::atomic<uint32_t> bLifeSign{0};
  platform::Event hEventLockDone{false, false};
  std::unique_ptr<device::DeviceRecord> pCastResponse;
  std::atomic<int32_t> eUpdateState{-1};
  std::atomic<uint32_t> bUpdateRun{0};
  std::shared_ptr<platform::Event> hEventUpdateStepReady;
  std::atomic<uint32_t> dwRetValUpdateStep{0};
  std::atomic<uint32_t> dwRebootTimeout{0};
  char szIpAddress[kInfoText] = {};
  std::atomic<uint32_t> dwLockResult{0};
  std::atomic<uint32_t> dwUpdateStatus{0};
  std::atomic<uint32_t> dwRequestKind{0};
  platform::Event hEventModulesKnown{true, false};

  std::mutex textLock;  // the texts below and wlanInfo
  char szRequestedModule[kInfoText] = {};
  char szRequestedVersion[kInfoText] = {};
  char szRegistryModuleName[kInfoText] = {};
  char szRegistryModuleVersion[kInfoText] = {};
  char szDeviceImageVersion[kInfoText] = {};
  char szDeviceModule[kInfoText] = {};
  char szDeviceModuleVersion[kInfoText] = {};

  std::atomic<int32_t> iPercent{-1};
  char szProgressText[kProgressText] = {};  // under the locator's progress lock
  uint32_t dwSidNumber = 0;
  std::atomic<uint32_t> bWlanRequest{0};
  WLAN_INFO wlanInfo{};
  std::atomic<void*> pDeviceSoftware{nullptr};

  StateMemory logState;  // this device's last logged states
};

// The record's request and version texts, copied together under textLock.
struct RecordTexts {
  std::string requestedModule;
  std::string requestedVersion;
  std::string registryModuleName;
  std::string registryModuleVersion;
  std::string deviceImageVersion;
  std::string deviceModule;
  std::string deviceModuleVersion;
};

inline RecordTexts CopyTexts(THREAD_INFO& info) {
  std::lock_guard<std::mutex> g(info.textLock);
  return RecordTexts{info.szRequestedModule,       info.szRequestedVersion, info.szRegistryModuleName,
                     info.szRegistryModuleVersion, info.szDeviceImageVersion, info.szDeviceModule,
                     info.szDeviceModuleVersion};
}

// Copies `text` into a text field of `N` bytes, cut to fit with its NUL.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  size_t n = 0;
  while (n + 1 < N && text[n] != 0) ++n;
  for (size_t i = 0; i < n; ++i) field[i] = text[i];
  field[n] = 0;
}

}  // namespace zv::locate
