// ThreadDevice: one thread per locked device. It connects, locks the device,
// sets its clock, reads its versions, keeps the lock alive with life signs,
// answers the API's WLAN requests and runs the device state machine until
// its run flag is cleared or the device stops answering; on its way out it
// releases the lock.
#pragma once

#include <cstdint>
#include <memory>

#include "device_tools/locate/network.h"
#include "device_tools/locate/thread_info.h"

namespace zv::locate {

// The Settings the thread reads once at its start; a value that is missing
// or not a REG_DWORD keeps its default.
struct DeviceThreadSettings {
  uint32_t timeLockSignHost = 1000;
  uint32_t timeLockSignDevice = 2000;
  uint32_t timeAfterRebootCommand = 5000;
  uint32_t timeNotifyDialogOnReboot = 20000;
  uint32_t timeAfterNetworkSwitchedOff = 10000;
  uint32_t timeAfterNetworkReconnect = 2000;
  uint32_t timeUpdateStepAbort = 15000;
  uint32_t updateRetryNumber = 2;
  uint32_t countLogsignMax = 3;
  // False when the Settings key cannot be opened (all defaults kept).
  bool Read();
};

// The update steps that the device thread drives (the update thread, the
// tray messages and the version check after a reboot). The thread calls
// `Step` for every state from ESTATE_DEVICE_IMAGE_UPDATE_START on and
// `Begin` when a request leaves the normal state; without a driver an
// update request fails at once with update status 1.
class UpdateDriver {
 public:
  virtual ~UpdateDriver() = default;
  // Starts the update thread for the request; false when it cannot.
  virtual bool Begin(THREAD_INFO& info) = 0;
  // Runs one pass of an update state and returns the next state.
  virtual EDeviceState Step(THREAD_INFO& info, CNetwork& network, EDeviceState state) = 0;
  // Ends a running update thread (ESTATE_DEVICE_ERROR and the thread's end).
  virtual void End(THREAD_INFO& info, uint32_t waitMs) = 0;
};
// The driver every device thread uses; null until the update code sets one.
void SetUpdateDriver(std::unique_ptr<UpdateDriver> driver);

// The module read of the thread: versions into the record, event set.
bool ReadModules(THREAD_INFO& info, CNetwork& network);

// The thread's body. `port` is the device's command port.
void ThreadDevice(const std::shared_ptr<THREAD_INFO>& info);

}  // namespace zv::locate
