/*
 * Runs the discovery service on one thread: it starts the response table, the static-device poller
 * and the exchange, then loops over the IPv4 address table. Each pass compares a fresh table with
 * the cached one, or else applies the Interfaces key to the cache. When either alters the cache,
 * UpdateInterfaceThreads brings the list of interface threads in line with it. All workers share
 * the one response table that lives on the loop thread's stack, so they are stopped before it goes
 * out of scope.
 */
#include "device_tools/discovery/service_main.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "device_tools/common/debug_trace.h"
#include "device_tools/common/settings.h"
#include "device_tools/common/socket_api.h"
#include "device_tools/common/timer.h"
#include "device_tools/discovery/event_log.h"
#include "device_tools/discovery/exchange.h"
#include "device_tools/discovery/static_devices.h"
#include "platform/registry.h"

namespace zv::device {

namespace {

constexpr size_t kMaxValueName = 100;

void eventAndTrace(const CEventLog& log, const std::string& text, uint16_t type) {
  log.Report(text, type);
  DebugTrace().Print("%s", text.c_str());
}

std::string dotted(uint32_t address) {
  char text[20];
  platform::formatIpv4(address, text, sizeof(text));
  return text;
}

bool inCache(const std::vector<platform::IpAddrRow>& cache, uint32_t address) {
  for (const auto& r : cache) {
    if (r.addr == address) return true;
  }
  return false;
}

bool sameTable(const std::vector<platform::IpAddrRow>& a, const std::vector<platform::IpAddrRow>& b) {
  // Whole rows are compared in order, so a change in any field, or the same rows in another order,
  // counts as a change. The empty case is decided first because memcmp should not be given the
  // null data pointers an empty vector may have.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(platform::IpAddrRow)) == 0);
}

}  // namespace

bool ApplyInterfacesKey(std::vector<platform::IpAddrRow>& cache) {
  constexpr auto HKLM = platform::RegHive::LocalMachine;
  auto reg = platform::RegistryStore::machine();
  auto values = reg.values(HKLM, kInterfacesKey);
  if (!values) return false;
  bool removed = false;
  const std::string hashes(80, '#');
  for (const auto& v : *values) {
    if (v.name.size() > kMaxValueName || v.type != platform::RegType::Dword || v.data.size() != 4) continue;
    // All four bytes are tested, so the byte order of the stored number does not matter.
    if (v.data[0] != 0 || v.data[1] != 0 || v.data[2] != 0 || v.data[3] != 0) continue;
    // Only a key this process may change is used, as with an open for
    // set-value access: the value is reset first.
    if (reg.setDword(HKLM, kInterfacesKey, v.name, 1) != 0) continue;
    DebugTrace().Print("%s\n%s\n#### Network interface thread for %s will be reinitialized!\n%s\n%s\n",
                       hashes.c_str(), hashes.c_str(), v.name.c_str(), hashes.c_str(), hashes.c_str());
    in_addr a{};
    // The value has been set to 1 by now even if its name is not an IPv4 address; such a name just
    // removes no row. inet_pton yields network byte order, the order in which the rows hold their
    // addresses.
    if (::inet_pton(AF_INET, v.name.c_str(), &a) != 1) continue;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->addr == a.s_addr) {
        // The erase invalidates the iterator, so the search must end here. One value removes at
        // most one row.
        cache.erase(it);
        removed = true;
        break;
      }
    }
  }
  return removed;
}

void UpdateInterfaceThreads(InterfaceList& list, const std::vector<platform::IpAddrRow>& cache,
                            ResponseList* table, const InterfaceThreadHooks& hooks) {
  CEventLog log;
  log.Register("Zelvorn");
  for (InterfaceNode* node = list.First(); node != nullptr;) {
    if (inCache(cache, node->address)) {
      node = list.Next();
      continue;
    }
    // The thread works on this node through a raw pointer. It is told to end and then waited for
    // without a limit, because the node must not leave the list while the thread can still use it.
    node->running = 0;
    node->thread.wait(platform::kInfinite);
    node->thread.close();
    eventAndTrace(log, "Network interface: " + dotted(node->address) + " switched down!",
                  platform::kEventInformation);
    // Key and successor are taken before Remove, since the node is not to be touched afterwards.
    uint32_t key = node->address;
    InterfaceNode* next = list.Next();
    list.Remove(key);
    node = next;
  }
  for (const auto& row : cache) {
    // Row addresses are in network byte order, hence the htonl. Secondary addresses get no thread
    // of their own.
    if (row.addr == htonl(INADDR_LOOPBACK) || (row.type & platform::kIpAddrPrimary) == 0) continue;
    if (list.Find(row.addr) != nullptr) continue;
    // The node is filled and entered in the list before its thread starts, so the thread finds
    // mask, table, run flag and address in place. The hooks are captured by copy, which frees the
    // thread from the lifetime of the caller's reference.
    auto fresh = std::make_unique<InterfaceNode>();
    fresh->mask = row.mask;
    fresh->running = 1;
    fresh->table = table;
    InterfaceNode* node = list.CreateItem(std::move(fresh), row.addr);
    eventAndTrace(log, "Network interface: " + dotted(node->address) + " located!",
                  platform::kEventInformation);
    node->thread.start([node, hooks] { NetworkInterfaceThread(node, hooks); });
  }
}

void ThreadServiceMain(ServiceMain* service) {
  InterfaceList list;
  Registry settings;
  // Read before the event log is registered; a failure is therefore remembered and reported
  // further down.
  bool settingsRead = settings.RetrieveValues();

  ResponseList table;
  CEventLog log;
  log.Register("Zelvorn");
  eventAndTrace(log, "Application started!", platform::kEventInformation);
  bool sockets = StartWindowsSocketAPI();
  if (!sockets) eventAndTrace(log, "StartWindowsSocketAPI() failed", platform::kEventError);
  if (!settingsRead) eventAndTrace(log, "Registry RetrieveValues() failed", platform::kEventError);

  table.SetDefaultValidity(settings.dwTimeResponseValid);
  // A part that fails to start is only logged. The remaining parts and the loop still run.
  if (!table.Start()) {
    eventAndTrace(log, "ResponseList Start() failed", platform::kEventError);
    eventAndTrace(log, "ItemList Start() failed", platform::kEventError);
  }
  DeviceByHostName statics;
  statics.table = &table;
  if (!StartDeviceByHostName(&statics)) {
    eventAndTrace(log, "DeviceByHostName Start() failed", platform::kEventError);
  }
  Exchange exchange;
  exchange.table = &table;
  if (!StartExchange(&exchange)) eventAndTrace(log, "Exchange Start() failed", platform::kEventError);

  if (service->run) {
    eventAndTrace(log, "Service loop entry", platform::kEventInformation);
  } else {
    eventAndTrace(log, "Service loop RUN-VARIABLE FALSE", platform::kEventError);
  }
  CTimer debugView(10000);
  debugView.Start();

  std::vector<platform::IpAddrRow> cache;
  // Keeps the "changed" message away from the first table that fills the cache, which is a start
  // and not a change.
  bool firstRead = true;
  while (service->run) {
    // The debug switch is looked up again only when the timer has run out, not on every pass.
    if (debugView.Wait(0)) {
      DebugTrace().SetEnabled(ReadDebugViewSetting());
      debugView.Restart();
    }
    // The pause comes before the read, so the first interface threads start one interval after the
    // loop is entered. A cleared run flag is likewise noticed only after the current pause.
    platform::sleepMillis(settings.dwTimeNetworkChanges);
    std::vector<platform::IpAddrRow> now;
    bool changed = false;
    // When the read fails, the cache stays as it is and the running threads are kept.
    if (service->addressTable(now) && !sameTable(now, cache)) {
      if (!firstRead) {
        eventAndTrace(log, "Network interfaces have been changed!\n", platform::kEventInformation);
      }
      firstRead = false;
      cache = std::move(now);
      changed = true;
    }
    // The key is looked at only in a pass without a table change. Removing a row here stops that
    // address's thread; in the next pass the system's table still holds the row, differs from the
    // cache and so starts a new thread. That pair of passes is how an interface is reinitialized.
    if (!changed && !ApplyInterfacesKey(cache)) continue;
    UpdateInterfaceThreads(list, cache, &table, service->hooks);
  }

  // The loop ends only in tests; leave nothing running behind.
  cache.clear();
  // With an empty cache every node counts as gone, so all interface threads are joined here, ahead
  // of stopping the table they were given.
  UpdateInterfaceThreads(list, cache, &table, service->hooks);
  debugView.Stop();
  StopExchange(&exchange);
  StopDeviceByHostName(&statics);
  table.Stop();
  if (sockets) StopWindowsSocketAPI();
}

bool StartThreadServiceMain(ServiceMain* service) {
  CEventLog log;
  log.Register("Zelvorn");
  // Set before the start, because the new thread tests the flag and would leave its loop at once
  // if it still read false.
  service->run = true;
  if (!service->thread.start([service] { ThreadServiceMain(service); })) {
    service->run = false;
    log.Deregister();
    return false;
  }
  std::string text = "ThreadServiceMain --> Thread Id = " + std::to_string(service->thread.id());
  eventAndTrace(log, text, platform::kEventInformation);
  log.Deregister();
  return true;
}

}  // namespace zv::device
