/*
 * Runs one device's connection from lock to release on a thread of its own. ThreadDevice builds a
 * DeviceLoop, calls Start, repeats Pass while `bRun` is set and finishes with End, even after a
 * failed start. Each pass serves a WLAN request, sends a life sign if one is due and then runs one
 * step of the state machine, whose update states belong to the UpdateSession. Callers and thread
 * meet in THREAD_INFO: flags and events carry the signals, and `textLock` guards the texts and the
 * WLAN block.
 */
#include "device_tools/locate/device_thread.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "device_tools/common/settings.h"
#include "device_tools/common/timer.h"
#include "device_tools/locate/device_update.h"
#include "device_tools/locate/locator.h"
#include "platform/registry.h"

namespace zv::locate {

namespace {

constexpr auto HKLM = platform::RegHive::LocalMachine;

// The record's IPv4 field (at most 49 characters) cut at its last '/'.
std::string addressText(const device::DeviceRecord& record) {
  std::string text(record.ipv4, strnlen(record.ipv4, std::min<size_t>(sizeof(record.ipv4), 49)));
  size_t slash = text.rfind('/');
  if (slash != std::string::npos) text.resize(slash);
  return text;
}

// A running update that ends with the thread must never report "running".
void failRunningUpdate(THREAD_INFO& info) {
  // Exchanges only a 2 for a 1: a plain store would turn an update that has already succeeded (0)
  // into a failed one.
  uint32_t running = 2;
  info.dwUpdateStatus.compare_exchange_strong(running, 1);
}

// Holds references to the caller's shared_ptr and its record, so both must outlive the loop.
struct DeviceLoop {
  const std::shared_ptr<THREAD_INFO>& shared;
  THREAD_INFO& info;
  CLocator& locator;
  DeviceThreadSettings settings;
  CNetwork network;
  device::CTimer timerLifeSign{0, kTimerStopWaitMs};
  std::unique_ptr<UpdateSession> update;
  uint32_t failedLifeSigns = 0;
  EDeviceState state = ESTATE_DEVICE_NORMAL;

  explicit DeviceLoop(const std::shared_ptr<THREAD_INFO>& i) : shared(i), info(*i), locator(*i->pLocator) {}

  // Steps 1 to 8 of the start; false when the thread ends right away.
  bool Start(bool& connected);
  void Pass();
  void WlanRequest();
  void LifeSign();
  void StepNormal();
  void StepError();
  void End(bool connected, bool loopRan);
};

bool DeviceLoop::Start(bool& connected) {
  if (!settings.Read()) LogError("oRegistry.Open(%s) failed", device::kSettingsKey);
  UpdateEnvironment env;
  env.makeSoftware = DeviceSoftwareFactory();
  // Has to follow settings.Read(): the session keeps its own copy of the settings.
  update = NewDeviceUpdate(shared, settings, env);
  timerLifeSign.SetPeriod(settings.timeLockSignHost);
  timerLifeSign.Start();

  std::string address = addressText(*info.pCastResponse);
  network.SetAddress(address);
  network.SetLockParameter(settings.timeLockSignDevice);
  network.SetSid(info.dwSidNumber);

  if (!network.Connect()) {
    LogError("oNetwork.Connect(%s) failed: %d", address.c_str(), network.LastConnectError());
    info.dwLockResult = ZV_CONNECT_FAILED;
    info.hEventLockDone.set();
    return false;
  }
  connected = true;
  if (!network.DeviceLock()) {
    LogError("oNetwork.DeviceLock() failed");
    info.dwLockResult = ZV_LOCK_REFUSED;
    info.hEventLockDone.set();
    return false;
  }
  // Neither a failed clock setting nor a failed module read refuses the lock; the caller still
  // gets ZV_OK.
  if (!network.DeviceSetTime()) {
    LogWarning("DeviceSetTime() returned FAILED --> system image does not support this command");
  }
  if (!ReadModules(info, network)) LogError("DeviceRequestModules() --> failed");
  info.dwLockResult = ZV_OK;
  // These resets come before the event: a caller woken by it may place a request at once, and a
  // later reset would wipe it out.
  info.dwRequestKind = 0;
  info.eUpdateState = -1;
  info.bUpdateRun = 0;
  info.hEventLockDone.set();
  return true;
}

void DeviceLoop::WlanRequest() {
  if (!info.bWlanRequest) return;
  uint8_t block[kWlanInfoSize];
  if (network.DeviceGetInfoWLAN(block)) {
    WLAN_INFO w;
    // The first four bytes are copied as they are; words 1 to 10 are big-endian numbers, word 3
    // for instance from bytes 12 to 15.
    std::memcpy(&w.words[0], block, 4);
    for (size_t i = 1; i < 11; ++i) w.words[i] = device::GetBE32(block + 4 * i);
    std::lock_guard<std::mutex> g(info.textLock);
    info.wlanInfo = w;
  } else {
    LogError("%d: DeviceGetInfoWLAN() failed: %d", static_cast<int>(info.dwSerial), 0);
  }
  // Cleared last, so that the new block is in place by then, and also after a failure, which
  // leaves the old block.
  info.bWlanRequest = 0;
}

void DeviceLoop::LifeSign() {
  if (!info.bLifeSign) {
    // With life signs off there is no timer wait to slow the loop, so this sleep does it.
    platform::sleepMillis(100);
    return;
  }
  if (!timerLifeSign.Wait(10)) return;
  // One success clears the count, so only failures in a row add up: with a maximum of 3, the
  // fourth ends the thread.
  if (network.DeviceLocksign(0)) {
    failedLifeSigns = 0;
  } else if (failedLifeSigns < settings.countLogsignMax) {
    ++failedLifeSigns;
    LogWarning("%d: DeviceLocksign() failed: retry number %lu/%lu\n", static_cast<int>(info.dwSerial),
               static_cast<unsigned long>(failedLifeSigns), static_cast<unsigned long>(settings.countLogsignMax));
  } else {
    LogWarning("%d: DeviceLocksign() failed: exit\n", static_cast<int>(info.dwSerial));
    failRunningUpdate(info);
    state = ESTATE_DEVICE_ERROR;
    // The pass still goes on to its state step, so StepError ends the update thread before the
    // loop sees the cleared flag.
    info.bRun = 0;
  }
}

void DeviceLoop::StepNormal() {
  locator.SetProgressText(info, "");
  uint32_t kind = info.dwRequestKind;
  if (kind != 1 && kind != 2) return;
  {
    std::lock_guard<std::mutex> g(info.textLock);
    CopyText(info.szIpAddress, addressText(*info.pCastResponse).c_str());
  }
  if (!update->Begin(kind)) {
    info.dwUpdateStatus = 1;
    state = ESTATE_DEVICE_ERROR;
    return;
  }
  // Kind 2 skips the image states and starts with the module.
  state = kind == 1 ? ESTATE_DEVICE_IMAGE_UPDATE_START : ESTATE_DEVICE_MODULE_UPDATE;
}

void DeviceLoop::StepError() {
  locator.SetProgressText(info, "ERROR");
  info.bUpdateRun = 0;
  update->Finish(network);
  // Without this, StepNormal would find the old request and start the failed update again.
  info.dwRequestKind = 0;
  state = ESTATE_DEVICE_NORMAL;
}

void DeviceLoop::Pass() {
  WlanRequest();
  LifeSign();
  LogDeviceState(info.logState, state);
  switch (state) {
    case ESTATE_DEVICE_NORMAL:
      StepNormal();
      break;
    case ESTATE_DEVICE_ERROR:
      StepError();
      break;
    default:
      state = update->Step(network, state);
      break;
  }
}

void DeviceLoop::End(bool connected, bool loopRan) {
  // First of all: from here on no request may wait for this thread.
  locator.DeviceThreadEnding(shared);
  if (loopRan) LogInfo("ThreadDevice(): terminated device loop");
  info.bUpdateRun = 0;
  update.reset();  // waits for a running update thread, at most 20 s
  failRunningUpdate(info);
  // The release needs the connection, so it goes out before Destroy.
  if (connected) {
    network.DeviceRelease();
  }
  timerLifeSign.Stop();
  if (network.Connected() && !network.Destroy()) {
    LogError("%d: oNetwork.Destroy() failed: %d", static_cast<int>(info.dwSerial), errno);
  }
}

}  // namespace

bool DeviceThreadSettings::Read() {
  platform::RegistryStore reg = platform::RegistryStore::machine();
  if (!reg.keyExists(HKLM, device::kSettingsKey)) return false;
  auto get = [&](const char* name, uint32_t& value) {
    if (auto v = reg.queryDword(HKLM, device::kSettingsKey, name)) value = *v;
  };
  get("Time Lock Sign Host", timeLockSignHost);
  get("Time Lock Sign Device", timeLockSignDevice);
  get("Time After Reboot Command", timeAfterRebootCommand);
  get("Time Notify Dialog On Reboot", timeNotifyDialogOnReboot);
  get("Time After Network Switched Off", timeAfterNetworkSwitchedOff);
  get("Time After Network Reconnect", timeAfterNetworkReconnect);
  get("Time Update Step Abort", timeUpdateStepAbort);
  get("Update Retry Number", updateRetryNumber);
  get("Count Logsign Max", countLogsignMax);
  return true;
}

bool ReadModules(THREAD_INFO& info, CNetwork& network) {
  // The event stays reset until the new texts are stored, so whoever waits for it reads a complete
  // set. A failed read leaves it reset and the old texts in place.
  info.hEventModulesKnown.reset();
  ModuleVersions v;
  if (!network.DeviceRequestModules(v)) return false;
  {
    std::lock_guard<std::mutex> g(info.textLock);
    CopyText(info.szDeviceImageVersion, v.image.c_str());
    CopyText(info.szDeviceModule, v.module.c_str());
    CopyText(info.szDeviceModuleVersion, v.version.c_str());
  }
  LogInfo("DeviceRequestModules(): Image version %s", v.image.c_str());
  LogInfo("DeviceRequestModules(): Module: %s version %s", v.module.c_str(), v.version.c_str());
  info.hEventModulesKnown.set();
  return true;
}

void ThreadDevice(const std::shared_ptr<THREAD_INFO>& shared) {
  DeviceLoop loop(shared);
  bool connected = false;
  bool started = loop.Start(connected);
  // A refused lock still ends with a release; a failed connect sends none.
  if (started) {
    while (shared->bRun) loop.Pass();
  }
  loop.End(connected, started);
}

}  // namespace zv::locate
