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

// How long stopping one of the thread's timers waits for its timer thread.
inline constexpr uint32_t kTimerStopWaitMs = 3000;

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

// The update part of one device thread: the states from
// ESTATE_DEVICE_IMAGE_UPDATE_START on, the update thread, its timers and the
// tray notices. Made at the thread's start; destroying it ends a running
// update thread (at most 20 s) and the timers.
class UpdateSession {
 public:
  virtual ~UpdateSession() = default;
  // A request of kind 1 or 2 leaves the normal state: starts the update
  // thread; false when it cannot (the update then fails).
  virtual bool Begin(uint32_t requestKind) = 0;
  // Runs one pass of an update state and returns the next state.
  virtual EDeviceState Step(CNetwork& network, EDeviceState state) = 0;
  // ESTATE_DEVICE_ERROR: ends the update thread (without limit) and the
  // notices of the update.
  virtual void Finish(CNetwork& network) = 0;
};

// The module read of the thread: versions into the record, event set.
bool ReadModules(THREAD_INFO& info, CNetwork& network);

// The thread's body. `port` is the device's command port.
void ThreadDevice(const std::shared_ptr<THREAD_INFO>& info);

}  // namespace zv::locate
