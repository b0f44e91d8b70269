// The exported update request: compares what the device runs with the
// Module Versions entry of the wanted module version and hands an update to
// the device thread when they differ.
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>

#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/update_request.h"
#include "device_tools/locate/zelvornlocate.h"
#include "platform/registry.h"
#include "platform/sync.h"

// Decides whether a locked device needs an update and starts one by writing a request into the
// THREAD_INFO record it shares with the device thread. RequestModules reads the mode and names
// from the registry, waits briefly for the device's own versions, lets DecideUpdate compare both
// sides and stores the kind and status. The record's texts are touched only under its textLock.
// The update itself runs on another thread, so the caller gets ZV_UPDATE_RUNNING back without
// waiting for its end.
#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

namespace zv::locate {

namespace {

constexpr auto HKLM = platform::RegHive::LocalMachine;
constexpr size_t kEntryValueBytes = 100;  // the REG_SZ values read here, NUL included
constexpr uint32_t kModulesKnownWaitMs = 1000;
constexpr uint32_t kHandOverSleepMs = 10;

const char* orEmpty(const char* s) { return s == nullptr ? "" : s; }

std::string cut(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

// A REG_SZ of at most 100 bytes with its NUL, or nothing.
std::optional<std::string> smallString(const platform::RegistryStore& reg, const std::string& key, const char* name) {
  auto v = reg.queryString(HKLM, key, name);
  // An overlong value is refused, not shortened: 99 characters pass, 100 would need 101 bytes and
  // count as no value.
  if (!v || v->size() + 1 > kEntryValueBytes) return std::nullopt;
  return v;
}

const char* const kHashLine = "###################################################################\n";

void banner(std::initializer_list<const char*> lines) {
  LogTrace("%s", kHashLine);
  for (const char* l : lines) LogTrace("%s", l);
  LogTrace("%s", kHashLine);
}

}  // namespace

// Keywords match in any letter case, digits only exactly: "updateapp" and "3" both give UpdateApp.
// Text that matches no row, such as "3 " with a trailing space, falls back to Normal instead of
// failing.
UpdateMode ParseUpdateMode(const std::string& text) {
  struct Word {
    const char* keyword;
    const char* digit;
    UpdateMode mode;
  };
  static const Word kWords[] = {
      {"REFRESHIMAGE", "1", UpdateMode::RefreshImage},     {"UPDATEDISABLED", "2", UpdateMode::UpdateDisabled},
      {"UPDATEAPP", "3", UpdateMode::UpdateApp},           {"REFRESHAPP", "4", UpdateMode::RefreshApp},
      {"REFRESHAPPONCE", "5", UpdateMode::RefreshAppOnce},
  };
  for (const auto& w : kWords) {
    if (strcasecmp(text.c_str(), w.keyword) == 0 || text == w.digit) return w.mode;
  }
  return UpdateMode::Normal;
}

// Returns 0 for nothing to do, 1 for image and module, 2 for the module alone. The tests run from
// the widest update to the narrowest, so a differing image settles the matter before the module is
// looked at.
uint32_t DecideUpdate(UpdateMode mode, bool refreshImage, const UpdateVersions& v) {
  if (refreshImage) {
    LogTrace("Image  --> have to be updated!\n");
    LogTrace("Module --> have to be updated!\n");
    return 1;
  }
  // UpdateApp passes over a differing image and still compares the module, so with images 1.0 and
  // 2.0 but equal modules it returns 0.
  if (mode != UpdateMode::UpdateApp && v.deviceImage != v.entryImage) {
    LogTrace("Image  --> have to be updated!\n");
    LogTrace("Module --> have to be updated!\n");
    return 1;
  }
  bool refreshApp = mode == UpdateMode::RefreshApp || mode == UpdateMode::RefreshAppOnce;
  // A refresh mode skips this equality test, so equal names and versions still end in 2.
  if (!refreshApp && v.deviceModule == v.entryModule && v.deviceModuleVersion == v.entryModuleVersion) {
    LogTrace("Image  --> is up to date!\n");
    LogTrace("Module --> is up to date!\n");
    return 0;
  }
  LogTrace("Image  --> is up to date!\n");
  LogTrace("Module --> have to be updated!\n");
  return 2;
}

ZV_DWORD RequestModules(const char* serialArg, const char* moduleArg, const char* versionArg) {
  const char* serial = orEmpty(serialArg);
  const std::string module = cut(orEmpty(moduleArg), kModuleArgChars);
  const std::string version = cut(orEmpty(versionArg), kModuleArgChars);
  CLocator& locator = CLocator::Instance();
  LogTrace("RequestModules(%s, %s, %s)  --> ENTRY", serial, module.c_str(), version.c_str());
  // Cleared first because the flags live in the one locator and would otherwise carry a refresh
  // over from an earlier call.
  locator.bRefreshImage = 0;
  locator.bRefreshModule = 0;

  const platform::RegistryStore reg = platform::RegistryStore::machine();
  const std::string key = std::string(kModuleVersionsKey) + module + "\\" + version;
  UpdateMode mode = UpdateMode::Normal;
  if (auto word = smallString(reg, key, "")) mode = ParseUpdateMode(*word);
  switch (mode) {
    case UpdateMode::RefreshImage:
      banner({"### Image will be refreshed every time!                         ###\n"});
      locator.bRefreshImage = 1;
      locator.bRefreshModule = 1;
      break;
    case UpdateMode::UpdateDisabled:
      banner({"### Update is disabled for debug purpose!                       ###\n"});
      // Leaves before any device lookup, so ZV_OK comes back here even for a serial that is not
      // locked.
      return ZV_OK;
    case UpdateMode::UpdateApp:
      banner({"### Update application only is enabled for development purpose! ###\n",
              "### Image update is disabled!                                   ###\n"});
      break;
    case UpdateMode::RefreshApp:
      banner({"### Application will be refreshed every time!                   ###\n"});
      locator.bRefreshModule = 1;
      break;
    case UpdateMode::RefreshAppOnce:
      banner({"### Application will be refreshed once!                         ###\n"});
      locator.bRefreshModule = 1;
      break;
    case UpdateMode::Normal:
      break;
  }
  std::string registryName = smallString(reg, key, "Module Name").value_or("");
  std::string registryVersion = smallString(reg, key, "Module Version").value_or("");

  std::unique_lock<platform::CriticalSection> api(locator.ApiLock());
  ZV_DWORD result = ZV_NOT_LOCKED;
  if (std::shared_ptr<THREAD_INFO> info = locator.LockedInfo(serial)) {
    // A timeout is logged but does not end the request; the comparison then uses whatever texts
    // the record holds.
    if (info->hEventModulesKnown.wait(kModulesKnownWaitMs)) {
      LogTrace("requested information available\n");
    } else {
      LogTrace("request information timeout\n");
    }
    UpdateVersions v;
    {
      // Both directions are copied in one locked block: the wanted names go in and the device's
      // versions come out, so the comparison can run after the lock is released.
      std::lock_guard<std::mutex> g(info->textLock);
      CopyText(info->szRequestedModule, module.c_str());
      CopyText(info->szRequestedVersion, version.c_str());
      CopyText(info->szRegistryModuleName, registryName.c_str());
      CopyText(info->szRegistryModuleVersion, registryVersion.c_str());
      v.deviceImage = info->szDeviceImageVersion;
      v.deviceModule = info->szDeviceModule;
      v.deviceModuleVersion = info->szDeviceModuleVersion;
    }
    ModuleINFO entry;
    if (entry.setMOD(module.c_str(), version.c_str()) != 0 || entry.ImageVersion().empty() ||
        entry.ModuleVersion().empty()) {
      locator.SetLastErrorText("Registry settings corrupt!");
      result = ZV_ERROR;
    } else {
      v.entryImage = entry.ImageVersion();
      v.entryModule = entry.ModuleName();
      v.entryModuleVersion = entry.ModuleVersion();
      uint32_t kind = DecideUpdate(mode, locator.bRefreshImage != 0, v);
      result = ZV_OK;
      if (kind != 0) {
        // The kind goes in before the status, so a thread that sees ZV_UPDATE_RUNNING finds it
        // already set.
        info->dwRequestKind = kind;
        info->dwUpdateStatus = ZV_UPDATE_RUNNING;
        result = ZV_UPDATE_RUNNING;
        // The one-time refresh is used up only by an update that starts.
        if (mode == UpdateMode::RefreshAppOnce) reg.setString(HKLM, key, "", "");
      }
    }
    if (info->bEnded) {
      // The thread ended meanwhile (its device lost): nobody runs the
      // update, and the record is no locked device's any more.
      uint32_t running = ZV_UPDATE_RUNNING;
      // Changes only a status that still says running, so a different result already stored there
      // is kept.
      info->dwUpdateStatus.compare_exchange_strong(running, 1);
      result = ZV_NOT_LOCKED;
    }
  }
  LogTrace("RequestModules(%s)  --> returned %lu\n", serial, static_cast<unsigned long>(result));
  // Given up before the sleep, so other calls do not wait those 10 ms as well.
  api.unlock();
  if (result == ZV_UPDATE_RUNNING) platform::sleepMillis(kHandOverSleepMs);
  return result;
}

}  // namespace zv::locate

ZV_EXPORT ZV_DWORD RequestModules(const char* serial, const char* module, const char* version) {
  return zv::locate::RequestModules(serial, module, version);
}
