/*
 * Runs the update steps of one device on a thread of its own, as a state machine driven from
 * outside. The loop in ThreadUpdate reads the shared state, logs it and lets Pass run the matching
 * step against the web-interface object; the step then stores the next state and its result and
 * sets the event the requester waits for. The stop flags are looked at between passes, so a step
 * that is under way runs to its end unless its transfer is aborted through the published object.
 */
#include "device_tools/locate/update_thread.h"

#include <cstring>

#include "device_tools/locate/device_software.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "platform/sync.h"

namespace zv::locate {

namespace {

constexpr uint32_t kIdleSleepMs = 10;

struct UpdateSteps {
  THREAD_INFO& info;
  CLocator& locator;
  UpdateSoftware& software;
  // Lasts as long as the thread, so a module step that follows an image step uses the same entry.
  // A failed load leaves it false, and the next start tries again.
  bool entryLoaded = false;

  // The answer of a step: state first (the device thread sends the next
  // command only while this thread is idle), then the result, then the event.
  void Answer(EUpdateState next, uint32_t result) {
    info.eUpdateState = next;
    info.dwRetValUpdateStep = result;
    // The local copy keeps the event alive while it is being set; when there is no event, the
    // result is just stored.
    if (auto ev = info.hEventUpdateStepReady) ev->set();
  }
  void Fail(const char* text) {
    locator.SetLastErrorText(text);
    Answer(ESTATE_UPDATE_ERROR, ZELVORN_UPDATE_FAILED);
  }
  bool LoadEntry(bool image);
  void Image();
  void Reboot();
  void Module();
  void Pass(int state);
};

bool UpdateSteps::LoadEntry(bool image) {
  if (entryLoaded) return true;
  // One copy under the lock, so that module and version belong to the same request, and the lock
  // is not held during the slow web request.
  const RecordTexts texts = CopyTexts(info);
  const std::string& module = texts.requestedModule;
  const std::string& version = texts.requestedVersion;
  const std::string& registryName = texts.registryModuleName;
  const std::string& registryVersion = texts.registryModuleVersion;
  LogTrace("##### oDSoft.requestModule(\"%s\", \"%s\")\n", registryName.c_str(), registryVersion.c_str());
  int32_t rc = software.requestModule(module.c_str(), version.c_str());
  LogTrace("##### oDSoft.requestModule(....) returned --> %s\n", software.ResultText().c_str());
  if (rc != 0) {
    Fail(image ? "Update image start failed" : "Update module start failed");
    return false;
  }
  entryLoaded = true;
  return true;
}

void UpdateSteps::Image() {
  LogTrace("##### oDSoft.updateImage(....)\n");
  // The call works on a plain integer, so the atomic is copied out and stored back, even when the
  // update failed.
  uint32_t rebootTimeout = info.dwRebootTimeout;
  int32_t rc = software.updateImage(&rebootTimeout, locator.bRefreshImage != 0);
  info.dwRebootTimeout = rebootTimeout;
  LogTrace("##### oDSoft.updateImage(reboot timeout) returned --> %s  - timeout --> %d\n",
           software.ResultText().c_str(), static_cast<int>(rebootTimeout));
  if (rc == 0) {
    Answer(ESTATE_UPDATE_IDLE, ZELVORN_UPDATE_SUCCESS);
  } else if (rc == kDsRebootNecessary) {
    Answer(ESTATE_UPDATE_IDLE, ZELVORN_UPDATE_REBOOT);
  } else {
    Fail("Update image failed");
  }
}

void UpdateSteps::Reboot() {
  LogTrace("##### oDSoft.reboot(....)\n");
  int32_t rc = software.reboot();
  LogTrace("##### oDSoft.reboot(....) returned --> %s\n", software.ResultText().c_str());
  // A time-out passes as success just for the quirk images. The image is tested second, so its log
  // line appears only after a time-out.
  if (rc == 0 || (rc == kDsTimeout && IsRebootQuirkImage(info))) {
    Answer(ESTATE_UPDATE_IDLE, ZELVORN_UPDATE_SUCCESS);
  } else {
    Fail("Reboot failed");
  }
}

void UpdateSteps::Module() {
  LogTrace("##### oDSoft.updateModule()\n");
  // The update modes that promise a module refresh force the upload too, so
  // that a running module is written again rather than reported as written.
  bool force = locator.bRefreshImage != 0 || locator.bRefreshModule != 0;
  int32_t rc = software.updateModule(force);
  LogTrace("##### oDSoft.updateModule(....) returned --> %s  -- %d\n", software.ResultText().c_str(),
           static_cast<int>(rc));
  if (rc == 0) {
    Answer(ESTATE_UPDATE_IDLE, ZELVORN_UPDATE_SUCCESS);
  } else {
    Fail("Update module failed");
  }
}

void UpdateSteps::Pass(int state) {
  switch (state) {
    case ESTATE_UPDATE_IDLE:
      platform::sleepMillis(kIdleSleepMs);
      break;
    case ESTATE_UPDATE_ERROR:
      LogTrace("##### ESTATE_UPDATE_ERROR\n");
      // The error state lasts for one pass, long enough to be logged. Commands are sent only in
      // the idle state, so without this step none could follow a failure.
      info.eUpdateState = ESTATE_UPDATE_IDLE;
      break;
    case ESTATE_UPDATE_IMAGE_START:
      // A successful load sends no answer of its own: the next pass runs Image, whose answer
      // covers both steps.
      if (LoadEntry(true)) info.eUpdateState = ESTATE_UPDATE_IMAGE_PROGRESS;
      break;
    case ESTATE_UPDATE_IMAGE_PROGRESS:
      Image();
      break;
    case ESTATE_UPDATE_IMAGE_REBOOT:
      Reboot();
      break;
    case ESTATE_UPDATE_MODULE_START:
      if (LoadEntry(false)) Module();
      break;
    case ESTATE_UPDATE_MODULE_PROGRESS:
      Module();
      break;
    // An unknown state waits as idle does; without the pause the loop would keep a core busy.
    default:
      platform::sleepMillis(kIdleSleepMs);
      break;
  }
}

}  // namespace

bool IsRebootQuirkImage(THREAD_INFO& info) {
  std::string image;
  {
    std::lock_guard<std::mutex> g(info.textLock);
    image = info.szDeviceImageVersion;
  }
  if (image != "4.1r00-5431-478" && image != "4.1r00-5431-479") return false;
  LogInfo("base system version %s triggers problem with HTTP reboot", image.c_str());
  return true;
}

void ThreadUpdate(const std::shared_ptr<THREAD_INFO>& shared, const std::shared_ptr<SoftwareSlot>& slot,
                  const SoftwareFactory& makeSoftware) {
  THREAD_INFO& info = *shared;
  std::string address;
  {
    std::lock_guard<std::mutex> g(info.textLock);
    address = info.szIpAddress;
  }
  // The factory must return an object, as it is dereferenced below without a test.
  std::shared_ptr<UpdateSoftware> software = makeSoftware(address);
  slot->Set(software);
  info.pDeviceSoftware = software.get();
  UpdateSteps steps{info, *info.pLocator, *software};
  if (info.bRun) {
    while (info.bUpdateRun) {
      int state = info.eUpdateState;
      LogUpdateState(info.logState, state);
      steps.Pass(state);
      if (!info.bRun) break;
    }
  }
  // The raw pointer is cleared before the slot lets go, while the local reference still keeps the
  // object alive.
  info.pDeviceSoftware = nullptr;
  slot->Set(nullptr);
}

}  // namespace zv::locate
