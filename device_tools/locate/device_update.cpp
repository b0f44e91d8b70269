#include "device_tools/locate/device_update.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "device_tools/common/timer.h"
#include "device_tools/locate/device_software.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/tray_message.h"
#include "platform/sync.h"

namespace zv::locate {

namespace {

constexpr uint32_t kUpdateEndWaitMs = 20000;
constexpr uint32_t kProgressPollMs = 1000;
constexpr uint32_t kStepWaitMs = 10;
constexpr uint32_t kLockAttemptsAfterReboot = 5;

class DeviceUpdate final : public UpdateSession {
 public:
  DeviceUpdate(const std::shared_ptr<THREAD_INFO>& info, const DeviceThreadSettings& settings,
               const UpdateEnvironment& env)
      : shared_(info),
        info_(*info),
        locator_(*info->pLocator),
        settings_(settings),
        env_(env),
        timerStepAbort_(0, kTimerStopWaitMs, *env.clock),
        timerRebootTimeout_(0, kTimerStopWaitMs, *env.clock) {}
  ~DeviceUpdate() override;

  bool Begin(uint32_t requestKind) override;
  EDeviceState Step(CNetwork& network, EDeviceState state) override;
  void Finish(CNetwork& network) override;

 private:
  int Serial() const { return static_cast<int>(info_.dwSerial); }
  void Sleep(uint32_t ms);
  bool StepReady() {
    auto ev = info_.hEventUpdateStepReady;
    return ev && ev->wait(kStepWaitMs);
  }
  void JoinUpdateThread(uint32_t waitMs);
  // The step thread has ended: the notice and the event go with it.
  void CloseUpdate();
  EDeviceState ImageStart();
  EDeviceState ImageProcess();
  // One progress poll while the upload `operation` runs: news restarts
  // oTimerUpdateStepAbort, a whole period without news aborts the transfer.
  void PollProgress(int operation);
  EDeviceState ImageReboot(CNetwork& network);
  EDeviceState WaitForSystemAlive(CNetwork& network);
  EDeviceState CheckVersions(CNetwork& network);
  EDeviceState ModuleUpdate();
  EDeviceState ModuleProcess(CNetwork& network);
  bool RefreshModule() const { return locator_.bRefreshImage != 0 || locator_.bRefreshModule != 0; }
  // The end of an update whose steps all succeeded: a success, unless the
  // device never took the image, which fails the update all the same.
  EDeviceState EndOfUpdate();
  // The rule by which a step that wrote a file counts as taken, the same
  // for the image and the module: the device, asked afterwards, runs what
  // the entry names (a file of another version or module is no update).
  // Logs a difference.
  bool Taken(const char* what, const std::string& running, const std::string& wanted) const;
  // After the module step: the device runs the entry's module name and
  // module version.
  bool ModuleTaken();

  std::shared_ptr<THREAD_INFO> shared_;
  THREAD_INFO& info_;
  CLocator& locator_;
  const DeviceThreadSettings settings_;
  UpdateEnvironment env_;
  device::CTimer timerStepAbort_;
  device::CTimer timerRebootTimeout_;
  std::unique_ptr<platform::Thread> updateThread_;
  std::shared_ptr<SoftwareSlot> slot_;
  uint32_t repetitionsLeft_ = 0;
  uint32_t failedLocks_ = 0;
  // The device came back from the image's reboot without the entry's image
  // version (after every repetition): the module step still runs, the
  // update fails.
  bool imageNotTaken_ = false;
  // The module step's polls: when the next is due, and whether its upload
  // has been seen (its period counts from there).
  uint64_t nextModulePoll_ = 0;
  bool moduleUploadSeen_ = false;
};

DeviceUpdate::~DeviceUpdate() {
  info_.bUpdateRun = 0;
  // An upload still running would outlast the thread's wait; stopped here,
  // it ends at its next progress report.
  if (slot_) {
    if (auto sw = slot_->Get()) sw->AbortTransfer();
  }
  JoinUpdateThread(kUpdateEndWaitMs);
  timerStepAbort_.Stop();
  timerRebootTimeout_.Stop();
}

void DeviceUpdate::Sleep(uint32_t ms) {
  if (env_.sleep) {
    env_.sleep(ms);
    return;
  }
  // In slices, so that an unlock during a long wait is not held up by it.
  while (ms > 0 && info_.bRun) {
    uint32_t slice = std::min<uint32_t>(ms, 100);
    platform::sleepMillis(slice);
    ms -= slice;
  }
}

void DeviceUpdate::JoinUpdateThread(uint32_t waitMs) {
  if (!updateThread_) return;
  // A thread that does not end in time keeps running detached; it holds the
  // record and its web-interface object itself.
  updateThread_->wait(waitMs);
  updateThread_->close();
  updateThread_.reset();
}

void DeviceUpdate::CloseUpdate() {
  if (!info_.hEventUpdateStepReady) return;
  LogTrace("Update thread terminated\n");
  CTrayMessage::UpdateQuit(info_.dwSerial);
  info_.hEventUpdateStepReady.reset();
}

bool DeviceUpdate::Begin(uint32_t requestKind) {
  if (requestKind == 1) repetitionsLeft_ = settings_.updateRetryNumber;
  imageNotTaken_ = false;
  info_.hEventUpdateStepReady = std::make_shared<platform::Event>(false, false);
  info_.bUpdateRun = 1;
  info_.eUpdateState = ESTATE_UPDATE_IDLE;
  slot_ = std::make_shared<SoftwareSlot>();
  updateThread_ = std::make_unique<platform::Thread>();
  std::shared_ptr<THREAD_INFO> info = shared_;
  std::shared_ptr<SoftwareSlot> slot = slot_;
  SoftwareFactory make = env_.makeSoftware;
  errno = 0;
  if (!updateThread_->start([info, slot, make] { ThreadUpdate(info, slot, make); })) {
    LogError("%d: CreateThread(ThreadUpdate) failed: %d", Serial(), errno);
    updateThread_.reset();
    info_.hEventUpdateStepReady.reset();
    info_.bUpdateRun = 0;
    return false;
  }
  return true;
}

void DeviceUpdate::Finish(CNetwork& network) {
  info_.bUpdateRun = 0;
  JoinUpdateThread(platform::kInfinite);
  CloseUpdate();
  timerStepAbort_.Stop();
  timerRebootTimeout_.Stop();
  // An update that failed while the device was away has dropped the
  // connection and the life signs. Lock the device again if it answers;
  // otherwise the life signs fail and the thread ends as for a lost device,
  // rather than stay locked to nothing.
  if (!network.Connected() && info_.bRun) {
    if (network.Connect() && network.DeviceLock()) ReadModules(info_, network);
    info_.bLifeSign = 1;
  }
}

EDeviceState DeviceUpdate::Step(CNetwork& network, EDeviceState state) {
  switch (state) {
    case ESTATE_DEVICE_IMAGE_UPDATE_START:
      return ImageStart();
    case ESTATE_DEVICE_IMAGE_UPDATE_PROCESS:
      return ImageProcess();
    case ESTATE_DEVICE_IMAGE_REBOOT:
      return ImageReboot(network);
    case ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE:
      return WaitForSystemAlive(network);
    case ESTATE_DEVICE_MODULE_UPDATE:
      return ModuleUpdate();
    case ESTATE_DEVICE_MODULE_UPDATE_PROCESS:
      return ModuleProcess(network);
    default:
      info_.dwUpdateStatus = 1;
      return ESTATE_DEVICE_ERROR;
  }
}

EDeviceState DeviceUpdate::ImageStart() {
  locator_.SetProgressText(info_, "Image Update");
  CTrayMessage::StartTray();
  info_.iPercent = 0;
  timerStepAbort_.Stop();
  timerStepAbort_.SetPeriod(settings_.timeUpdateStepAbort);
  timerStepAbort_.Start();
  info_.dwUpdateStatus = 2;
  info_.eUpdateState = ESTATE_UPDATE_IMAGE_START;
  return ESTATE_DEVICE_IMAGE_UPDATE_PROCESS;
}

EDeviceState DeviceUpdate::ImageProcess() {
  if (StepReady()) {
    timerStepAbort_.Stop();
    uint32_t result = info_.dwRetValUpdateStep;
    if (result == ZELVORN_UPDATE_SUCCESS) return ESTATE_DEVICE_MODULE_UPDATE;
    if (result == ZELVORN_UPDATE_REBOOT) {
      LogTrace("percent --> %d\n", 100);
      CTrayMessage::UpdateProgress(info_.dwSerial, 100);
      info_.iPercent = 100;
      return ESTATE_DEVICE_IMAGE_REBOOT;
    }
    info_.dwUpdateStatus = 1;
    return ESTATE_DEVICE_ERROR;
  }
  Sleep(kProgressPollMs);
  PollProgress(DSOFT_OP_UPLOAD_IMAGE);
  return ESTATE_DEVICE_IMAGE_UPDATE_PROCESS;
}

void DeviceUpdate::PollProgress(int uploadOperation) {
  std::shared_ptr<UpdateSoftware> sw = slot_ ? slot_->Get() : nullptr;
  if (!sw) return;
  int operation = 0;
  bool news = false;
  int32_t percent = sw->GetProgress(&operation, &news);
  LogTrace("###bRefresh %d\n", news ? 1 : 0);
  if (operation != uploadOperation) return;
  if (uploadOperation == DSOFT_OP_UPLOAD_PACKAGE && !moduleUploadSeen_) {
    // The versions query before it has a bound of its own.
    moduleUploadSeen_ = true;
    news = true;
  }
  if (news) timerStepAbort_.Restart();
  if (timerStepAbort_.Wait(0)) {
    LogTrace("%d: oTimerUpdateStepAbort expired\n", Serial());
    sw->AbortTransfer();
    // The timer goes on (from now): an abort that met no transfer, say
    // between two attempts of the upload, is repeated a period later.
    timerStepAbort_.Restart();
  }
  uint64_t since = timerStepAbort_.Now() - timerStepAbort_.LastFiring();
  uint64_t period = timerStepAbort_.Period();
  LogTrace("abort timer --> %lu\n", static_cast<unsigned long>(since < period ? period - since : 0));
  LogTrace("percent --> %d\n", static_cast<int>(percent));
  if (percent != -1) {
    CTrayMessage::UpdateProgress(info_.dwSerial, percent);
    info_.iPercent = percent;
  }
}

EDeviceState DeviceUpdate::ImageReboot(CNetwork& network) {
  if (info_.bLifeSign) {
    info_.bLifeSign = 0;
    uint32_t timeout = info_.dwRebootTimeout;
    if (!network.DeviceLocksign(timeout)) {
      LogError("%d: DeviceLocksign(%d) failed: %d", Serial(), static_cast<int>(timeout), 0);
    }
    LogTrace("Life Sign --> will be disabled\n");
    info_.eUpdateState = ESTATE_UPDATE_IMAGE_REBOOT;
    Sleep(settings_.timeAfterRebootCommand);
    CTrayMessage::UpdateReboot(info_.dwSerial, settings_.timeNotifyDialogOnReboot);
    locator_.SetProgressText(info_, "Device Reboot");
    info_.iPercent = -1;
    errno = 0;
    if (!network.Destroy()) LogError("%d: oNetwork.Destroy() failed: %d", Serial(), errno);
    LogTrace("Network switched off\n");
    Sleep(settings_.timeAfterNetworkSwitchedOff);
  }
  if (!StepReady()) return ESTATE_DEVICE_IMAGE_REBOOT;
  uint32_t result = info_.dwRetValUpdateStep;
  if (result == ZELVORN_UPDATE_SUCCESS) {
    failedLocks_ = 0;
    timerRebootTimeout_.Stop();
    timerRebootTimeout_.SetPeriod(info_.dwRebootTimeout);
    timerRebootTimeout_.Start();
    return ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE;
  }
  LogError("%d: dwRetValUpdateStep(%d) != ZELVORN_UPDATE_SUCCESS", Serial(), static_cast<int>(result));
  info_.dwUpdateStatus = 1;
  return ESTATE_DEVICE_ERROR;
}

EDeviceState DeviceUpdate::WaitForSystemAlive(CNetwork& network) {
  if (!network.Connect()) {
    if (timerRebootTimeout_.Wait(0)) {
      LogError("%d: oTimerRebootTimeout expired: %d", Serial(), static_cast<int>(info_.dwRebootTimeout));
      timerRebootTimeout_.Stop();
      info_.dwUpdateStatus = 1;
      return ESTATE_DEVICE_ERROR;
    }
    return ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE;
  }
  LogTrace("%d: oNetwork.Connect() ok\n", Serial());
  LogTrace("Network re-enabled\n");
  Sleep(settings_.timeAfterNetworkReconnect);
  LogTrace("Life Sign --> will be enabled\n");
  if (network.DeviceLock()) {
    LogTrace("Device Lock --> SUCCESS");
  } else if (++failedLocks_ < kLockAttemptsAfterReboot) {
    LogWarning("Device Lock --> FAILED, retry connect");
    network.Destroy();
    return ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE;
  } else {
    LogError("Device Lock --> FAILED");
  }
  return CheckVersions(network);
}

EDeviceState DeviceUpdate::CheckVersions(CNetwork& network) {
  const RecordTexts texts = CopyTexts(info_);
  const std::string& before = texts.deviceImageVersion;
  const std::string& requestedModule = texts.requestedModule;
  const std::string& requestedVersion = texts.requestedVersion;
  const std::string& registryName = texts.registryModuleName;
  ModuleVersions now;
  bool read = network.DeviceRequestModules(now);
  ModuleINFO entry;
  int32_t entryResult = -1000;
  if (read) {
    LogInfo("DeviceRequestModules(): Image version %s", now.image.c_str());
    LogInfo("DeviceRequestModules(): Module: %s version %s", now.module.c_str(), now.version.c_str());
    bool refresh = locator_.bRefreshImage != 0;
    if (!refresh) LogInfo("bRefreshImage is false -> check version");
    bool same = now.image == before;
    if (same) LogInfo("Version alt == neu -> reboot!");
    if (same && !refresh && repetitionsLeft_ > 0) {
      --repetitionsLeft_;
      LogTrace("Update to Image Version %s --> CORRUPT\nUpdate AGAIN --> %lu/%lu\n", now.image.c_str(),
               static_cast<unsigned long>(settings_.updateRetryNumber - repetitionsLeft_),
               static_cast<unsigned long>(settings_.updateRetryNumber));
      info_.bLifeSign = 1;
      timerRebootTimeout_.Stop();
      return ESTATE_DEVICE_IMAGE_UPDATE_START;
    }
    // A changed version is not yet the image asked for (a file of another
    // version, a device that fell back to its other slot): only the entry's
    // version counts as taken.
    entryResult = entry.setMOD(requestedModule.c_str(), requestedVersion.c_str());
    if (entryResult == 0 && Taken("image version", now.image, entry.ImageVersion())) {
      LogTrace("Update to Image Version %s --> SUCCESS\n", now.image.c_str());
    } else {
      LogTrace("Update to Image Version %s --> FAILED\n", now.image.c_str());
      imageNotTaken_ = true;
    }
  }
  info_.bLifeSign = 1;
  info_.hEventModulesKnown.reset();
  timerRebootTimeout_.Stop();
  if (!read) {
    LogError("%d: oNetwork.DeviceRequestModules() failed", Serial());
    locator_.SetLastErrorText("Request for running modules failed");
    info_.dwUpdateStatus = 1;
    CTrayMessage::UpdateQuit(info_.dwSerial);
    return ESTATE_DEVICE_ERROR;
  }
  {
    std::lock_guard<std::mutex> g(info_.textLock);
    CopyText(info_.szDeviceImageVersion, now.image.c_str());
    CopyText(info_.szDeviceModule, now.module.c_str());
    CopyText(info_.szDeviceModuleVersion, now.version.c_str());
  }
  info_.hEventModulesKnown.set();
  if (entryResult != 0) {
    LogError("%d: oModInfo.setMOD(%s, %s) failed\n", Serial(), requestedModule.c_str(), requestedVersion.c_str());
    info_.dwUpdateStatus = 1;
    CTrayMessage::UpdateQuit(info_.dwSerial);
    return ESTATE_DEVICE_ERROR;
  }
  std::string wanted = entry.ModuleVersion();
  if (wanted.empty()) LogError("%d: oModInfo.getVERSION(ModuleINFO::MODULE) failed", Serial());
  LogInfo("Requested Module:        %s\n", registryName.c_str());
  LogInfo("Device Module:           %s\n", now.module.c_str());
  LogInfo("Requested Image Version: %s\n", wanted.c_str());
  LogInfo("Device Image Version:    %s\n", now.version.c_str());
  if (registryName == now.module && wanted == now.version && !RefreshModule()) {
    LogInfo("Module is running always! --> go to normal state");
    info_.dwRequestKind = 0;
    info_.bUpdateRun = 0;
    JoinUpdateThread(platform::kInfinite);
    CloseUpdate();
    return EndOfUpdate();
  }
  LogInfo("%d: module mismatch %s/%s <> %s/%s", Serial(), registryName.c_str(), wanted.c_str(), now.module.c_str(),
          now.version.c_str());
  return ESTATE_DEVICE_MODULE_UPDATE;
}

bool DeviceUpdate::Taken(const char* what, const std::string& running, const std::string& wanted) const {
  if (running == wanted) return true;
  LogError("%d: %s %s <> requested %s %s", Serial(), what, running.c_str(), what, wanted.c_str());
  return false;
}

bool DeviceUpdate::ModuleTaken() {
  const RecordTexts t = CopyTexts(info_);
  ModuleINFO entry;
  if (entry.setMOD(t.requestedModule.c_str(), t.requestedVersion.c_str()) != 0) {
    LogError("%d: oModInfo.setMOD(%s, %s) failed\n", Serial(), t.requestedModule.c_str(), t.requestedVersion.c_str());
    return false;
  }
  // Both are checked, so that the log names every difference.
  bool name = Taken("module", t.deviceModule, entry.ModuleName());
  bool number = Taken("module version", t.deviceModuleVersion, entry.ModuleVersion());
  return name && number;
}

EDeviceState DeviceUpdate::EndOfUpdate() {
  if (imageNotTaken_) {
    locator_.SetLastErrorText("Update image not taken");
    info_.dwUpdateStatus = 1;
    return ESTATE_DEVICE_ERROR;
  }
  info_.dwUpdateStatus = 0;
  return ESTATE_DEVICE_NORMAL;
}

EDeviceState DeviceUpdate::ModuleUpdate() {
  locator_.SetProgressText(info_, "Module Update");
  // The module upload has the image upload's bound: without "Update Timeout
  // Module" it has no limit of its own, and a device that takes it and never
  // answers would hold the update for good.
  timerStepAbort_.Stop();
  timerStepAbort_.SetPeriod(settings_.timeUpdateStepAbort);
  timerStepAbort_.Start();
  moduleUploadSeen_ = false;
  nextModulePoll_ = env_.clock->nowMs() + kProgressPollMs;
  info_.eUpdateState = ESTATE_UPDATE_MODULE_START;
  return ESTATE_DEVICE_MODULE_UPDATE_PROCESS;
}

EDeviceState DeviceUpdate::ModuleProcess(CNetwork& network) {
  if (!StepReady()) {
    // Polled as the image is, about once a second, without holding up the
    // step's end.
    if (env_.clock->nowMs() >= nextModulePoll_) {
      nextModulePoll_ = env_.clock->nowMs() + kProgressPollMs;
      PollProgress(DSOFT_OP_UPLOAD_PACKAGE);
    }
    return ESTATE_DEVICE_MODULE_UPDATE_PROCESS;
  }
  timerStepAbort_.Stop();
  bool read = ReadModules(info_, network);
  if (!read) {
    LogError("DeviceRequestModules() --> failed");
    locator_.SetLastErrorText("Request for running modules failed");
    info_.dwUpdateStatus = 1;
  }
  info_.bUpdateRun = 0;
  JoinUpdateThread(platform::kInfinite);
  CloseUpdate();
  EDeviceState next = ESTATE_DEVICE_ERROR;
  if (read) {
    if (info_.dwRetValUpdateStep != ZELVORN_UPDATE_SUCCESS) {
      info_.dwUpdateStatus = 1;
    } else if (!ModuleTaken()) {
      locator_.SetLastErrorText("Update module not taken");
      info_.dwUpdateStatus = 1;
    } else {
      next = EndOfUpdate();
      if (next == ESTATE_DEVICE_NORMAL) LogTrace("ESTATE_DEVICE_NORMAL\n");
    }
  }
  info_.dwRequestKind = 0;
  CTrayMessage::UpdateQuit(info_.dwSerial);
  return next;
}

// The update thread's view of a device's CDeviceSoftware.
class WebSoftware final : public UpdateSoftware {
 public:
  explicit WebSoftware(const std::string& address) : dsoft_(address) {}
  int32_t requestModule(const char* module, const char* version) override {
    return dsoft_.requestModule(module, version);
  }
  int32_t updateImage(uint32_t* rebootTimeout, bool force) override { return dsoft_.updateImage(rebootTimeout, force); }
  int32_t reboot() override { return dsoft_.reboot(); }
  int32_t updateModule(bool force) override { return dsoft_.updateModule(force); }
  std::string ResultText() const override { return dsoft_.ResultText(); }
  int32_t GetProgress(int* operation, bool* news) override { return dsoft_.GetProgress(operation, news); }
  void AbortTransfer() override { dsoft_.AbortTransfer(); }

 private:
  CDeviceSoftware dsoft_;
};

}  // namespace

std::unique_ptr<UpdateSession> NewDeviceUpdate(const std::shared_ptr<THREAD_INFO>& info,
                                               const DeviceThreadSettings& settings, const UpdateEnvironment& env) {
  return std::make_unique<DeviceUpdate>(info, settings, env);
}

SoftwareFactory DeviceSoftwareFactory() {
  return [](const std::string& address) -> std::shared_ptr<UpdateSoftware> {
    return std::make_shared<WebSoftware>(address);
  };
}

}  // namespace zv::locate
