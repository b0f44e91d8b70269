// DeviceByHostName: polls the hosts of the INI file of static devices with
// "DEVICE STATUS" and enters their answers in the device table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device_tools/discovery/response_list.h"
#include "platform/sync.h"

namespace zv::device {

struct DeviceByHostName {
  platform::Thread thread;
  std::atomic<bool> run{false};
  ResponseList* table = nullptr;
  uint16_t port = kDevicePort;  // the devices' command port
};

struct StaticDeviceEntry {
  platform::Thread thread;
  std::string hostName;
  std::string ipAddress;  // may be empty
  uint64_t validityMs = 30000;
  DeviceByHostName* component = nullptr;
};

// Cycle period in 10 ms steps for a gap in ms: gap/10, at least 10.
uint32_t StaticCycleSteps(uint32_t gapMs);

void StaticDeviceThread(StaticDeviceEntry* entry);
void DeviceByHostNameThread(DeviceByHostName* component);
bool StartDeviceByHostName(DeviceByHostName* component);
void StopDeviceByHostName(DeviceByHostName* component);

}  // namespace zv::device
