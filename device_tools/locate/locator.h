// CLocator: the library's one global state: the in-use mutex, the mailslot
// client, the device list of the last GETINFO answer and its old-format
// copy, the locked devices and their threads, the last error text, and the
// API, progress and last-error locks (taken in that order, the log lock
// last and only around one line).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/common/thread_list.h"
#include "device_tools/locate/mailslot_client.h"
#include "device_tools/locate/thread_info.h"
#include "device_tools/locate/zelvornlocate.h"
#include "platform/named_mutex.h"
#include "platform/sync.h"

namespace zv::locate {

inline constexpr const char* kInUseMutex = "Zelvorn-LOCATOR-IN-USE";
inline constexpr const char* kServiceMutex = "Zelvorn-Service";
inline constexpr const char* kProductKey = "Software\\Tessan Brannoc GmbH\\Zelvorn";
inline constexpr uint32_t kLockWaitMs = 3000;
inline constexpr uint32_t kLockStopWaitMs = 5000;
inline constexpr size_t kLastErrorChars = 1023;

// One locked device in the list: the shared record and its thread.
struct DeviceItem {
  uint32_t dwSerial = 0;
  DeviceItem* pNext = nullptr;
  std::shared_ptr<THREAD_INFO> info;
  std::unique_ptr<platform::Thread> thread;
};
using DeviceList = device::CThreadList<DeviceItem, &DeviceItem::dwSerial, &DeviceItem::pNext>;

class CLocator {
 public:
  CLocator() = default;
  ~CLocator();
  CLocator(const CLocator&) = delete;
  CLocator& operator=(const CLocator&) = delete;

  static CLocator& Instance();

  ZV_BOOL Initialize();
  ZV_BOOL Deinitialize();
  ZV_BOOL GetDeviceList(ZV_DWORD* count, DeviceResponse** list);
  NEW_DEVICE_ENTRY** GetNewDeviceList();
  ZV_DWORD LockDevice(const char* serial);
  ZV_DWORD UnlockDevice(const char* serial);
  ZV_DWORD GetInfoWLAN(const char* serial, WLAN_INFO* info);
  ZV_DWORD UpdateStatus(const char* serial, int* percent, char* text, int textSize);
  ZV_DWORD GetError(char* buffer, ZV_DWORD* size);
  int SetApiLevel(int level) {
    apiLevel_ = level;
    return level;
  }

  // The IPv4 text (cut at its first '/') of the first listed record with
  // this serial; false when the last device list has none.
  bool ListedAddress(const char* serial, std::string& address);
  // Refreshes the device list by GETINFO and copies the first record whose
  // serial equals this one as a number; false when none is listed.
  bool FindListedDevice(const char* serial, device::DeviceRecord& record);
  // Under the API lock, held while `request` runs: the locked device's IPv4
  // text (cut at its first '/') given to `request`, whose result is
  // returned; `notLocked` when this library has not locked the serial.
  ZV_DWORD WithLockedAddress(const char* serial, ZV_DWORD notLocked,
                             const std::function<ZV_DWORD(const std::string&)>& request);

  // Under the API lock: empty the device list and refill it by GETINFO.
  bool QueryDeviceList();
  // Stores the text for GetError (at most 1023 characters) and logs it.
  bool SetLastErrorText(const char* text);
  // Writes a device's progress text under the progress lock.
  void SetProgressText(THREAD_INFO& info, const char* text);

  std::atomic<uint32_t> bRefreshImage{0};
  // The module is written even when it runs ("REFRESHIMAGE", "REFRESHAPP",
  // "REFRESHAPPONCE").
  std::atomic<uint32_t> bRefreshModule{0};
  // For the exported functions of other files that hold the API lock while
  // they run.
  platform::CriticalSection& ApiLock() { return apiLock_; }
  // The record of a locked device; null when the serial is not locked.
  std::shared_ptr<THREAD_INFO> LockedInfo(const char* serial);
  // The number of device threads that have not ended yet (for tests).
  int RunningDeviceThreads();
  // Called by a device thread on its way out: a thread that ends by itself
  // (its device lost) takes its record out of the locked list, so that every
  // request meets "not locked" and the device can be locked again. Never
  // takes the API lock (its holders wait for device threads).
  void DeviceThreadEnding(const std::shared_ptr<THREAD_INFO>& info);

 private:
  // Stops a device's thread, waits for it and lets the record go. Runs
  // outside the list: the item has already been unlinked.
  static void StopAndJoin(DeviceItem& item);
  // Unlinks the item for `key` from the list and hands it over, or null.
  std::unique_ptr<DeviceItem> Unlink(uint32_t key);
  // Ends every device thread (Deinitialize and unload).
  void StopAllDevices(bool log);
  void JoinOrphans();
  // Under the API lock: the items of threads that took themselves out of
  // the list are joined, or kept as orphans while they still run.
  void ReapEnded();

  platform::NamedMutex inUse_;
  CMailslotClient mailslot_;
  DeviceList locked_;
  std::string lastError_;
  std::vector<DeviceResponse> oldList_;
  std::vector<device::DeviceRecord> devices_;
  platform::CriticalSection apiLock_;
  platform::CriticalSection progressLock_;
  platform::CriticalSection lastErrorLock_;
  std::atomic<int> apiLevel_{0};
  // Threads that did not end within LockDevice's wait; joined at the end.
  std::vector<std::unique_ptr<DeviceItem>> orphans_;
  // Items their own threads took out of the list; under the list lock.
  std::vector<std::unique_ptr<DeviceItem>> ended_;
};

// The serial numbers compare as numbers (the C library's atoi).
uint32_t SerialKey(const char* serial);

}  // namespace zv::locate
