// ThreadUpdate: the steps of one update of one locked device against its
// web interface (load the Module Versions entry and the device's versions,
// write the system image, reboot, write the software module), each run when
// the device thread asks for it through `eUpdateState` and answered through
// `dwRetValUpdateStep` and `hEventUpdateStepReady`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device_tools/locate/thread_info.h"

namespace zv::locate {

enum EUpdateState : int {
  ESTATE_UPDATE_IDLE = 0,
  ESTATE_UPDATE_ERROR = 1,
  ESTATE_UPDATE_IMAGE_START = 2,
  ESTATE_UPDATE_IMAGE_PROGRESS = 3,
  ESTATE_UPDATE_IMAGE_REBOOT = 4,
  ESTATE_UPDATE_MODULE_START = 5,
  ESTATE_UPDATE_MODULE_PROGRESS = 6,
};

// Step results in dwRetValUpdateStep.
inline constexpr uint32_t ZELVORN_UPDATE_SUCCESS = 1;
inline constexpr uint32_t ZELVORN_UPDATE_FAILED = 2;
inline constexpr uint32_t ZELVORN_UPDATE_REBOOT = 3;

// What the update thread and the device thread use of the device's web
// interface (the device's CDeviceSoftware, or a script in tests).
class UpdateSoftware {
 public:
  virtual ~UpdateSoftware() = default;
  virtual int32_t requestModule(const char* module, const char* version) = 0;
  virtual int32_t updateImage(uint32_t* rebootTimeout, bool force) = 0;
  virtual int32_t reboot() = 0;
  virtual int32_t updateModule(bool force) = 0;
  virtual std::string ResultText() const = 0;
  // A percentage or -1, the running operation and whether there was news.
  virtual int32_t GetProgress(int* operation, bool* news) = 0;
  // Stops the transfer that runs now.
  virtual void AbortTransfer() = 0;
};
using SoftwareFactory = std::function<std::shared_ptr<UpdateSoftware>(const std::string& address)>;

// The web-interface object of one running update, held jointly by the update
// thread and the device thread's progress poll, so that neither destroys it
// under the other.
class SoftwareSlot {
 public:
  void Set(std::shared_ptr<UpdateSoftware> s) {
    std::lock_guard<std::mutex> g(lock_);
    software_ = std::move(s);
  }
  std::shared_ptr<UpdateSoftware> Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return software_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<UpdateSoftware> software_;
};

// The device runs one of the two system images whose web interface reboots
// without answering the reboot request.
bool IsRebootQuirkImage(THREAD_INFO& info);

// The thread's body; `slot` publishes its web-interface object.
void ThreadUpdate(const std::shared_ptr<THREAD_INFO>& info, const std::shared_ptr<SoftwareSlot>& slot,
                  const SoftwareFactory& makeSoftware);

}  // namespace zv::locate
