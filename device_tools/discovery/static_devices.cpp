/*
 * Polls the devices named in an INI file at a fixed pace. DeviceByHostNameThread counts 10 ms
 * steps and calls pollCycle when a period is full; that starts one StaticDeviceThread per INI
 * section and joins them all before it returns. Each of these threads asks one device for its
 * status and passes the answer to the table shared through the component.
 */
#include "device_tools/discovery/static_devices.h"

#include <memory>
#include <vector>

#include "device_tools/common/settings.h"
#include "device_tools/discovery/device_client.h"
#include "platform/ini_profile.h"

namespace zv::device {

namespace {
constexpr size_t kIpAddressChars = 199;
}

// A gap of 500 ms gives 50 steps; 40 ms would give 4 and is raised to 10, that is 100 ms. The
// result is never 0, which the modulo in DeviceByHostNameThread relies on.
uint32_t StaticCycleSteps(uint32_t gapMs) { return gapMs / 10 < 10 ? 10 : gapMs / 10; }

void StaticDeviceThread(StaticDeviceEntry* entry) {
  std::string address = entry->ipAddress;
  // The section name is resolved only when the INI file gives no address. A failed lookup skips
  // this device until the next cycle.
  if (address.empty() && !ResolveHostName(entry->hostName, address)) {
    platform::sleepMillis(100);
    return;
  }
  CDeviceClient client(address, entry->component->port);
  if (client.Connect()) {
    uint8_t response[kDeviceResponseSize];
    if (client.GetDeviceStatus(response)) {
      ParseDeviceResponse(response, client.PeerAddress(), client.PeerLength(), kDeviceResponseSize,
                          entry->component->table, entry->validityMs);
    }
    client.Disconnect();
  }
  platform::sleepMillis(100);
}

namespace {

void pollCycle(DeviceByHostName* c, const std::string& ini, uint64_t validityMs) {
  std::vector<std::unique_ptr<StaticDeviceEntry>> entries;
  for (const auto& section : platform::iniSectionNames(ini)) {
    auto e = std::make_unique<StaticDeviceEntry>();
    e->hostName = section;
    e->ipAddress = platform::iniString(ini, section, "IpAddress", kIpAddressChars).value_or("");
    e->validityMs = validityMs;
    e->component = c;
    entries.push_back(std::move(e));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    StaticDeviceEntry* e = entries[i].get();
    // The thread keeps a plain pointer to its entry. The entries are held by unique_ptr and
    // outlive the threads, as all are joined below.
    e->thread.start([e] { StaticDeviceThread(e); });
    // Spaces the starts 30 ms apart; none is needed after the last.
    if (i + 1 < entries.size()) platform::sleepMillis(30);
  }
  for (auto& e : entries) {
    e->thread.wait(platform::kInfinite);
    e->thread.close();
  }
}

}  // namespace

void DeviceByHostNameThread(DeviceByHostName* c) {
  Registry settings;
  std::string ini;
  // Without settings the period stays at 500 steps, about 5 s.
  uint32_t period = 500;
  if (settings.RetrieveValues()) {
    ini = settings.iniFileStaticDevices;
    period = StaticCycleSteps(settings.dwTimeRequestGapStatic);
  }
  for (uint64_t step = 0; c->run; ++step) {
    // Step 0 polls at once. The time a poll takes comes on top of the period, and a stop request
    // waits for a running poll to finish.
    if (step % period != 0) {
      platform::sleepMillis(10);
      continue;
    }
    pollCycle(c, ini, settings.dwTimeResponseValidStatic);
  }
}

bool StartDeviceByHostName(DeviceByHostName* c) {
  c->run = true;
  if (!c->thread.start([c] { DeviceByHostNameThread(c); })) {
    c->run = false;
    return false;
  }
  return true;
}

void StopDeviceByHostName(DeviceByHostName* c) {
  c->run = false;
  // A component whose start failed has no thread to join.
  if (c->thread.started()) {
    c->thread.wait(platform::kInfinite);
    c->thread.close();
  }
}

}  // namespace zv::device
