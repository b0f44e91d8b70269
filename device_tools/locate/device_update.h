// The update part of the device thread: the device states from
// ESTATE_DEVICE_IMAGE_UPDATE_START to ESTATE_DEVICE_MODULE_UPDATE_PROCESS.
// It starts the update thread and commands its steps, watches an image
// upload for stalls, announces the reboot, drops the connection and waits
// for the device to come back, locks it again, checks the versions it then
// reports, repeats an image update that did not take, and tells the tray
// program about progress, reboot and end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "device_tools/locate/device_thread.h"
#include "device_tools/locate/update_thread.h"
#include "platform/clock_source.h"

namespace zv::locate {

// What a session works with; tests replace the web interface, the clock of
// the timers and the waits.
struct UpdateEnvironment {
  SoftwareFactory makeSoftware;
  platform::MonotonicClock* clock = &platform::systemClock();
  // The fixed waits of the states; null: sleep, cut short when the device
  // thread is told to end.
  std::function<void(uint32_t ms)> sleep;
};

std::unique_ptr<UpdateSession> NewDeviceUpdate(const std::shared_ptr<THREAD_INFO>& info,
                                               const DeviceThreadSettings& settings, const UpdateEnvironment& env);

// The web interface of a real device (CDeviceSoftware).
SoftwareFactory DeviceSoftwareFactory();

}  // namespace zv::locate
