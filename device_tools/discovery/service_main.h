// The service loop of zelvornapp: starts the device table, the static
// devices and the mailslot server, then follows the IPv4 address table and
// the "Interfaces" key and keeps one interface thread per primary address.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "device_tools/common/thread_list.h"
#include "device_tools/discovery/interface_thread.h"
#include "platform/ip_address_table.h"
#include "platform/sync.h"

namespace zv::device {

inline constexpr const char* kInterfacesKey = "SOFTWARE\\Tessan Brannoc GmbH\\Zelvorn\\Interfaces";

using InterfaceList = CThreadList<InterfaceNode, &InterfaceNode::address, &InterfaceNode::next>;

struct ServiceMain {
  std::atomic<bool> run{false};
  platform::Thread thread;
  platform::IpAddressTableSource addressTable = platform::readIpAddressTable;
  InterfaceThreadHooks hooks;  // for the interface threads
};

bool StartThreadServiceMain(ServiceMain* service);
void ThreadServiceMain(ServiceMain* service);

// Applies the Interfaces key to the cached table: every REG_DWORD value 0
// named by an address removes that address's row and is set to 1. True
// when a row was removed.
bool ApplyInterfacesKey(std::vector<platform::IpAddrRow>& cache);

// Stops the threads of addresses that left `cache` and starts one for each
// new primary address (never 127.0.0.1).
void UpdateInterfaceThreads(InterfaceList& list, const std::vector<platform::IpAddrRow>& cache,
                            ResponseList* table, const InterfaceThreadHooks& hooks);

}  // namespace zv::device
