// One NetworkInterfaceThread per primary IPv4 address: it sends discovery
// requests every "Time Request" ms, falls silent for "Time Master" ms after
// another PC's request, and receives the device answers into the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "device_tools/common/device_formats.h"
#include "device_tools/discovery/response_list.h"
#include "platform/clock_source.h"
#include "platform/sync.h"

namespace zv::device {

struct InterfaceNode {
  uint32_t address = 0;  // network order; the list key
  uint32_t mask = 0;
  InterfaceNode* next = nullptr;
  std::atomic<uint32_t> running{0};
  platform::Thread thread;
  ResponseList* table = nullptr;
};

// What an interface thread uses from outside; tests replace the parts.
struct InterfaceThreadHooks {
  platform::MonotonicClock* clock = &platform::systemClock();
  std::function<bool(const DiscoveryRequest&, uint32_t)> send;  // default: multicast
  bool openReceivers = true;
  // Set by the request receiver; tests may signal it themselves.
  std::shared_ptr<platform::Event> otherPcRequest;
};

// The request text of an interface: "a.b.c.d/nn".
std::string InterfaceText(uint32_t address, uint32_t mask);

void NetworkInterfaceThread(InterfaceNode* node, InterfaceThreadHooks hooks = {});

}  // namespace zv::device
