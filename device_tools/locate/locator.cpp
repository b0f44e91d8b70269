/*
 * Keeps the library's one locator: it lists devices over the mailslot, locks them and answers
 * queries about locked ones. A list query fills `devices_`; LockDevice finds its record there, so
 * a list must have been fetched first. A lock starts a device thread, which shares a THREAD_INFO
 * with the API calls: the calls set flags in it, and the thread reports through events and fields.
 * The item then sits in `locked_` until UnlockDevice removes it or the thread takes itself out
 * through `ended_`. API calls hold the API lock first and the list lock only briefly inside it,
 * since an ending thread needs the list lock.
 */
#include "device_tools/locate/locator.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "device_tools/common/socket_api.h"
#include "device_tools/locate/device_lists.h"
#include "device_tools/locate/device_thread.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/registration.h"
#include "device_tools/common/settings.h"
#include "platform/registry.h"
#include "platform/shell_execute.h"

namespace zv::locate {

namespace {

constexpr auto HKLM = platform::RegHive::LocalMachine;

// Destroyed at process exit or library unload, when its destructor still waits for the device
// threads without a time limit.
CLocator g_locator;

// The lock holder's identifier on the device: 32 bits of the system's random
// source (the time-seeded C generator would repeat for two locks in one
// second and disturb the host's own rand sequence).
uint32_t newSidNumber() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
    // Reached when getrandom fails or delivers fewer than four bytes, so a lock attempt gets a
    // number in either case.
    v = static_cast<uint32_t>(std::rand());
  }
  return v;
}

// The third status character is a digit in text form: '2' gives 2, while '0', a zero byte or any
// other character gives 0.
uint32_t wlanModeOf(const device::DeviceRecord& r) {
  switch (r.status[2]) {
    case '1':
      return 1;
    case '2':
      return 2;
    default:
      return 0;
  }
}

// Keeps null away from `%s`, atoi and strnlen, for which a null pointer is undefined behaviour.
const char* orEmpty(const char* s) { return s == nullptr ? "" : s; }

}  // namespace

// Leading zeros don't matter: "0001234" and "1234" both give 1234. Null, empty and non-numeric
// text give 0, so such serials share one key.
uint32_t SerialKey(const char* serial) { return static_cast<uint32_t>(std::atoi(orEmpty(serial))); }

CLocator& CLocator::Instance() { return g_locator; }

CLocator::~CLocator() {
  // With false the items are stopped directly instead of through UnlockDevice, which would write
  // log lines during unload.
  StopAllDevices(false);
  mailslot_.Close();
}

// ---------------------------------------------------------------------------
// Initialize / Deinitialize

ZV_BOOL CLocator::Initialize() {
  platform::RegistryStore reg = platform::RegistryStore::machine();
  uint32_t multicastAllowed = reg.queryDword(HKLM, device::kSettingsKey, "Time Multicast Request Allowed").value_or(0);
  uint32_t initWait = reg.queryDword(HKLM, device::kSettingsKey, "Time Init Wait").value_or(0);

  platform::CriticalSectionLock api(apiLock_);
  // The check lets Initialize run again without opening the mutex a second time.
  if (!inUse_.isOpen()) inUse_.createOrOpen(kInUseMutex);
  // If nobody holds the service mutex, the program named in the settings is started, unless its
  // path has 1024 characters or more. The pause depends only on the multicast setting, not on
  // whether a program was started; missing settings count as 0, which means no pause.
  if (!platform::NamedMutex::exists(kServiceMutex)) {
    auto app = reg.queryString(HKLM, device::kSettingsKey, "zelvornapp");
    if (app && app->size() < 1024) platform::shellExecuteOpen(*app, {"/dynamic"});
    if (multicastAllowed != 0) platform::sleepMillis(initWait);
  }
  std::string version = PackageVersion();
  if (!version.empty()) {
    LogTraceW("----------------------------------------\n");
    LogTraceW("  %s Package Version: %s\n", "Zelvorn", version.c_str());
    LogTraceW("----------------------------------------\n");
  }
  LogTrace("Initialize()  --> ENTRY\n");
  if (!mailslot_.Open()) {
    LogError("Initialize()  --> FAILED");
    return 0;
  }
  if (!device::StartWindowsSocketAPI()) {
    LogError("Initialize()  --> Windows sockets failed");
    LogError("Initialize()  --> FAILED");
    return 0;
  }
  LogTrace("Initialize()  --> Windows sockets successfully");
  LogTrace("Initialize()  --> SUCCESS");
  return 1;
}

ZV_BOOL CLocator::Deinitialize() {
  LogTrace("Deinitialize()  --> ENTRY 1\n");
  platform::CriticalSectionLock api(apiLock_);
  LogTrace("Deinitialize()  --> ENTRY 2\n");
  // The threads must end first: they hold a pointer to this locator, and the lists and the
  // mailslot are given up right after.
  StopAllDevices(true);
  devices_.clear();
  oldList_.clear();
  mailslot_.Close();
  ZV_BOOL result = 1;
  // The stop has to match an earlier successful start. Without one the result is 0, yet the
  // devices, lists, mailslot and in-use mutex are still released.
  if (device::WindowsSocketAPIUsers() > 0) {
    device::StopWindowsSocketAPI();
    LogTrace("Deinitialize()  --> Windows sockets successfully");
    LogTrace("Deinitialize()  --> SUCCESS");
  } else {
    LogError("Deinitialize()  --> Windows sockets failed");
    LogError("Deinitialize()  --> FAILED");
    result = 0;
  }
  inUse_.close();
  return result;
}

// ---------------------------------------------------------------------------
// Device lists

bool CLocator::QueryDeviceList() {
  platform::CriticalSectionLock api(apiLock_);
  // Cleared before the query, so a failed one leaves no old records behind and a following
  // LockDevice returns ZV_NOT_IN_LIST.
  devices_.clear();
  return mailslot_.IsOpen() && mailslot_.GetInfo(devices_);
}

ZV_BOOL CLocator::GetDeviceList(ZV_DWORD* count, DeviceResponse** list) {
  platform::CriticalSectionLock api(apiLock_);
  if (!QueryDeviceList()) return 0;
  LogTrace("GetDevicesList() Old  --> ENTRY\n");
  // The caller receives a pointer into `oldList_`, not a copy: it holds until the next successful
  // GetDeviceList or Deinitialize. With no devices the call still succeeds, with a count of 0 and
  // `*list` left untouched.
  oldList_ = BuildOldDeviceList(devices_);
  ZV_DWORD n = static_cast<ZV_DWORD>(oldList_.size());
  if (count != nullptr) *count = n;
  if (n != 0 && list != nullptr) *list = oldList_.data();
  LogTrace("GetDeviceList() Old  --> SUCCESS  - found %lu devices\n", static_cast<unsigned long>(n));
  return 1;
}

NEW_DEVICE_ENTRY** CLocator::GetNewDeviceList() {
  platform::CriticalSectionLock api(apiLock_);
  // Null stands for both a failed query and an empty list; the caller can't tell them apart here.
  if (!QueryDeviceList() || devices_.empty()) return nullptr;
  LogTrace("GetDevicesList()  --> ENTRY\n");
  LogInfo("GetDeviceList()  --> SUCCESS  - found %lu devices\n", static_cast<unsigned long>(devices_.size()));
  return BuildNewDeviceBlock(devices_, apiLevel_ > 0);
}

// ---------------------------------------------------------------------------
// Locking

std::unique_ptr<DeviceItem> CLocator::Unlink(uint32_t key) {
  platform::CriticalSectionLock g(locked_.Lock());
  DeviceItem* it = locked_.Find(key);
  if (it == nullptr) return nullptr;
  auto out = std::make_unique<DeviceItem>();
  out->dwSerial = it->dwSerial;
  out->info = std::move(it->info);
  out->thread = std::move(it->thread);
  locked_.Remove(key);
  return out;
}

// Must not be called with the list lock held: the ending thread takes that lock in
// DeviceThreadEnding, and this endless wait would then deadlock. Holding the API lock is fine,
// because that path never takes it. The flags are cleared before the wait, as they are what tells
// the thread to finish.
void CLocator::StopAndJoin(DeviceItem& item) {
  if (item.info) {
    item.info->bUpdateRun = 0;
    item.info->bLifeSign = 0;
    item.info->bRun = 0;
  }
  if (item.thread) {
    item.thread->wait(platform::kInfinite);
    item.thread->close();
  }
}

ZV_DWORD CLocator::LockDevice(const char* serial) {
  LogTrace("LockDevice()  --> ENTRY\n");
  platform::CriticalSectionLock api(apiLock_);
  const uint32_t key = SerialKey(serial);
  // Points into `devices_`, so it is valid only while the API lock keeps the list from being
  // refreshed; the thread gets its own copy below.
  const device::DeviceRecord* record = nullptr;
  for (const auto& r : devices_) {
    if (SerialKey(r.serial) == key) {
      record = &r;
      break;
    }
  }
  ReapEnded();
  ZV_DWORD result = ZV_OK;
  if (record == nullptr) {
    result = ZV_NOT_IN_LIST;
  } else if (locked_.Find(key) != nullptr) {
    // This status dates from the last GETINFO answer; it isn't asked for again here. A listed
    // device whose first status character isn't '0' is refused.
    if (record->status[0] == '0') {
      // Left over from a device thread that has ended (or that the device
      // has dropped): end it for good and lock afresh.
      if (auto old = Unlink(key)) StopAndJoin(*old);
    } else {
      result = ZV_LOCK_REFUSED;
    }
  }
  if (result == ZV_OK) {
    auto info = std::make_shared<THREAD_INFO>();
    info->pLocator = this;
    info->dwSerial = key;
    info->iPercent = -1;
    info->dwUpdateStatus = 0;
    info->dwSidNumber = newSidNumber();
    info->bRun = 1;
    info->bLifeSign = 1;
    info->pCastResponse = std::make_unique<device::DeviceRecord>(*record);
    info->bWlanRequest = 0;
    info->wlanInfo.words[0] = htonl(sizeof(WLAN_INFO));
    info->wlanInfo.words[1] = wlanModeOf(*record);

    auto item = std::make_unique<DeviceItem>();
    item->info = info;
    item->thread = std::make_unique<platform::Thread>();
    // The lambda holds its own shared pointer, so the record outlives the item for as long as the
    // thread runs.
    if (!item->thread->start([info] { ThreadDevice(info); })) {
      SetLastErrorText("CreateThread() failed");
      result = ZV_ERROR;
    } else if (info->hEventLockDone.wait(kLockWaitMs)) {
      result = info->dwLockResult;
    } else {
      // The thread has had kLockWaitMs (3 s) to report. It is now told to stop and gets
      // kLockStopWaitMs (5 s) more, so a failed lock can hold the API lock for about 8 s.
      info->bRun = 0;
      SetLastErrorText("Device not locking failed");
      result = ZV_ERROR;
      if (!item->thread->wait(kLockStopWaitMs)) {
        // Still running: keep it until it has ended rather than free it
        // under the thread.
        orphans_.push_back(std::move(item));
      }
    }
    if (result == ZV_OK) {
      // DeviceThreadEnding sets `bEnded` under this same lock. Either the flag is already seen
      // here, or the thread later finds its item in the list; it can't slip between the check and
      // the insertion.
      platform::CriticalSectionLock g(locked_.Lock());
      // A thread that has already ended (its device lost right after the
      // lock) never enters the list.
      if (info->bEnded) {
        ended_.push_back(std::move(item));
      } else {
        locked_.CreateItem(std::move(item), key);
      }
    } else if (item) {
      // An item moved to `orphans_` is null by now and skips this, so the endless wait isn't
      // applied to a thread that has just failed to stop in time.
      StopAndJoin(*item);
    }
  }
  LogTrace("LockDevice(%s)  --> returned %lu\n", orEmpty(serial), static_cast<unsigned long>(result));
  return result;
}

ZV_DWORD CLocator::UnlockDevice(const char* serial) {
  LogTrace("UnlockDevice()  --> ENTRY\n");
  std::unique_ptr<DeviceItem> item;
  {
    platform::CriticalSectionLock api(apiLock_);
    // Unlinked under the API lock, so that a second UnlockDevice or a
    // LockDevice of the same serial never meets the item being ended.
    item = Unlink(SerialKey(serial));
    // A serial that isn't locked also returns 0; only the log shows the difference.
    if (!item) {
      LogError("UnlockDevice(%s)  --> FAILED", orEmpty(serial));
      return 0;
    }
    item->info->bUpdateRun = 0;
    item->info->bLifeSign = 0;
    item->info->bRun = 0;
    LogInfo("UnlockDevice(%s)  --> SUCCESS", orEmpty(serial));
  }
  // Waits outside this function's own API lock scope, so other calls can proceed while the thread
  // winds down.
  StopAndJoin(*item);
  return 0;
}

void CLocator::StopAllDevices(bool log) {
  platform::CriticalSectionLock api(apiLock_);
  for (;;) {
    uint32_t key;
    {
      platform::CriticalSectionLock g(locked_.Lock());
      DeviceItem* first = locked_.First();
      // Leaves the outer loop. Each round removes the first item, and the list lock is released
      // before the join.
      if (first == nullptr) break;
      key = first->dwSerial;
    }
    if (log) {
      char text[16];
      // UnlockDevice takes text, so the key is printed and parsed back: 1234 becomes "0001234",
      // which SerialKey reads as decimal 1234 again.
      std::snprintf(text, sizeof(text), "%07lu", static_cast<unsigned long>(key));
      UnlockDevice(text);
    } else if (auto item = Unlink(key)) {
      StopAndJoin(*item);
    }
  }
  JoinOrphans();
}

void CLocator::JoinOrphans() {
  // Comes first because it can add still-running threads to `orphans_`, which the loop then joins.
  ReapEnded();
  for (auto& o : orphans_) StopAndJoin(*o);
  orphans_.clear();
}

void CLocator::DeviceThreadEnding(const std::shared_ptr<THREAD_INFO>& info) {
  platform::CriticalSectionLock g(locked_.Lock());
  info->bEnded = 1;
  DeviceItem* it = locked_.Find(info->dwSerial);
  // The pointer comparison matters when the serial was unlocked and locked again: the listed item
  // then belongs to a newer thread and must stay.
  if (it == nullptr || it->info != info) return;  // unlocked, or never listed
  if (auto item = Unlink(info->dwSerial)) ended_.push_back(std::move(item));
}

void CLocator::ReapEnded() {
  std::vector<std::unique_ptr<DeviceItem>> items;
  {
    platform::CriticalSectionLock g(locked_.Lock());
    // Swapped out so that the list lock isn't held while the threads are checked.
    items.swap(ended_);
  }
  for (auto& item : items) {
    // A thread puts its item into `ended_` while it is still running its last steps, so a zero
    // wait may find it unfinished.
    if (item->thread && !item->thread->wait(0)) {
      orphans_.push_back(std::move(item));
    } else if (item->thread) {
      item->thread->close();
    }
  }
}

int CLocator::RunningDeviceThreads() {
  platform::CriticalSectionLock api(apiLock_);
  int n = 0;
  platform::CriticalSectionLock g(locked_.Lock());
  // Next takes no argument, so the position is kept in the list itself; the lock must cover the
  // whole walk.
  for (DeviceItem* it = locked_.First(); it != nullptr; it = locked_.Next()) {
    if (it->thread && !it->thread->wait(0)) ++n;
  }
  for (auto& o : orphans_) {
    if (o->thread && !o->thread->wait(0)) ++n;
  }
  for (auto& o : ended_) {
    if (o->thread && !o->thread->wait(0)) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Per-device queries

ZV_DWORD CLocator::GetInfoWLAN(const char* serial, WLAN_INFO* out) {
  LogTrace("GetInfoWLAN()  --> ENTRY\n");
  platform::CriticalSectionLock api(apiLock_);
  ZV_DWORD result = ZV_NOT_LOCKED;
  std::shared_ptr<THREAD_INFO> info;
  {
    platform::CriticalSectionLock g(locked_.Lock());
    if (DeviceItem* it = locked_.Find(SerialKey(serial))) info = it->info;
  }
  if (info) {
    // A handshake: the flag is raised here and the device thread clears it once `wlanInfo` is
    // filled. It is polled 30 times at 100 ms, about 3 s, with the API lock held throughout.
    info->bWlanRequest = 1;
    result = ZV_ERROR;
    for (int i = 0; i < 30; ++i) {
      platform::sleepMillis(100);
      if (info->bEnded) {
        // The thread ended (its device lost) before it took the request.
        result = ZV_NOT_LOCKED;
        break;
      }
      if (!info->bWlanRequest) {
        // The copy is made under `textLock` so that it can't mix old and new words.
        std::lock_guard<std::mutex> g(info->textLock);
        if (out != nullptr) *out = info->wlanInfo;
        result = ZV_OK;
        break;
      }
    }
    if (result == ZV_ERROR) SetLastErrorText("Timeout waiting for respose from device control thread");
  }
  LogTrace("GetInfoWLAN(%s)  --> returned %lu\n", orEmpty(serial), static_cast<unsigned long>(result));
  return result;
}

std::shared_ptr<THREAD_INFO> CLocator::LockedInfo(const char* serial) {
  platform::CriticalSectionLock g(locked_.Lock());
  DeviceItem* it = locked_.Find(SerialKey(serial));
  // The returned pointer shares ownership, so the record stays valid even if the device is
  // unlocked meanwhile.
  return it != nullptr ? it->info : nullptr;
}

ZV_DWORD CLocator::UpdateStatus(const char* serial, int* percent, char* text, int textSize) {
  platform::CriticalSectionLock api(apiLock_);
  std::shared_ptr<THREAD_INFO> info;
  {
    platform::CriticalSectionLock g(locked_.Lock());
    if (DeviceItem* it = locked_.Find(SerialKey(serial))) info = it->info;
  }
  if (!info) return ZV_NOT_LOCKED;
  uint32_t kind = info->dwRequestKind;
  // For other request kinds `percent` and `text` are left as the caller passed them.
  if (kind == 1 || kind == 2) {
    platform::CriticalSectionLock g(progressLock_);
    if (percent != nullptr) *percent = info->iPercent;
    if (text != nullptr && textSize > 0) {
      size_t n = strnlen(info->szProgressText, sizeof(info->szProgressText));
      // Leaves room for the terminator: with `textSize` 10, a text of 20 characters is cut to 9
      // plus the zero.
      n = std::min(n, static_cast<size_t>(textSize - 1));
      std::memcpy(text, info->szProgressText, n);
      text[n] = 0;
    }
  }
  ZV_DWORD status = info->dwUpdateStatus;
  if (status == ZV_UPDATE_RUNNING) {
    // Slows a caller that polls in a tight loop to at most about 100 calls a second while the
    // update runs.
    platform::sleepMillis(10);
  } else {
    LogTrace("UpdateStatus(%s)  --> returned %lu\n", orEmpty(serial), static_cast<unsigned long>(status));
  }
  return status;
}

ZV_DWORD CLocator::WithLockedAddress(const char* serial, ZV_DWORD notLocked,
                                     const std::function<ZV_DWORD(const std::string&)>& request) {
  platform::CriticalSectionLock api(apiLock_);
  std::shared_ptr<THREAD_INFO> info;
  {
    platform::CriticalSectionLock g(locked_.Lock());
    if (DeviceItem* it = locked_.Find(SerialKey(serial))) info = it->info;
  }
  if (!info || !info->pCastResponse) return notLocked;
  // The copy made when the device was locked, so a later list refresh doesn't change the address
  // used.
  const device::DeviceRecord& r = *info->pCastResponse;
  // The field may fill its array without a terminator, hence the bounded length.
  std::string address(r.ipv4, strnlen(r.ipv4, sizeof(r.ipv4)));
  size_t slash = address.find('/');
  if (slash != std::string::npos) address.resize(slash);
  return request(address);
}

bool CLocator::ListedAddress(const char* serial, std::string& address) {
  platform::CriticalSectionLock api(apiLock_);
  const uint32_t key = SerialKey(serial);
  for (const auto& r : devices_) {
    // Searches the list as it stands, without a new query; `address` is unchanged when nothing
    // matches.
    if (SerialKey(r.serial) != key) continue;
    address.assign(r.ipv4, strnlen(r.ipv4, sizeof(r.ipv4)));
    size_t slash = address.find('/');
    if (slash != std::string::npos) address.resize(slash);
    return true;
  }
  return false;
}

bool CLocator::FindListedDevice(const char* serial, device::DeviceRecord& record) {
  platform::CriticalSectionLock api(apiLock_);
  // The query replaces `devices_` as a whole, which also changes what LockDevice and ListedAddress
  // find afterwards.
  if (!QueryDeviceList()) return false;
  const uint32_t key = SerialKey(serial);
  for (const auto& r : devices_) {
    if (SerialKey(r.serial) != key) continue;
    record = r;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Errors and progress

bool CLocator::SetLastErrorText(const char* text) {
  {
    platform::CriticalSectionLock g(lastErrorLock_);
    // Only the stored text is cut; the log line below gets the full one, after the lock is
    // released. Null is stored as empty text.
    lastError_.assign(orEmpty(text), strnlen(orEmpty(text), kLastErrorChars));
  }
  LogError("SetLastError(%s)", orEmpty(text));
  return true;
}

ZV_DWORD CLocator::GetError(char* buffer, ZV_DWORD* size) {
  platform::CriticalSectionLock g(lastErrorLock_);
  // The terminator counts: "CreateThread() failed" has 21 characters and needs 22 bytes. If the
  // buffer is too small, neither it nor `*size` is changed.
  if (size == nullptr || *size < lastError_.size() + 1 || buffer == nullptr) return ZV_BUFFER_TOO_SMALL;
  std::memcpy(buffer, lastError_.c_str(), lastError_.size() + 1);
  *size = static_cast<ZV_DWORD>(lastError_.size() + 1);
  return ZV_OK;
}

void CLocator::SetProgressText(THREAD_INFO& info, const char* text) {
  // UpdateStatus copies the text under the same lock, so it never reads a half-written one.
  platform::CriticalSectionLock g(progressLock_);
  CopyText(info.szProgressText, text);
}

}  // namespace zv::locate
