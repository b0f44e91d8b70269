// UDP multicast for discovery: the request sender and the two receivers of
// an interface (other PCs' requests on 239.255.1.1, device answers on
// 239.255.1.2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device_tools/common/device_formats.h"
#include "device_tools/discovery/response_list.h"
#include "platform/ip_address_table.h"
#include "platform/sync.h"

namespace zv::device {

struct MulticastReceiver {
  int socket = -1;
  platform::Thread thread;
  std::shared_ptr<platform::Event> stop = std::make_shared<platform::Event>(true, false);
  std::shared_ptr<platform::Event> signal = std::make_shared<platform::Event>(false, false);
  std::string tag;
  uint32_t group = 0;             // network order
  ResponseList* table = nullptr;  // none: watches other PCs' requests
};

// Sends the 43 request bytes to `group` from the interface; true when all went.
bool SendMulticastRequest(const DiscoveryRequest& request, uint32_t interfaceAddress, const char* group);

// Opens the socket on port `port`, joins `group` on the interface (0: on
// every address of the table but 127.0.0.1) and starts the receive thread.
bool OpenMulticastReceiver(uint32_t interfaceAddress, MulticastReceiver* receiver, const char* group,
                           uint16_t port = kDevicePort,
                           const platform::IpAddressTableSource& table = platform::readIpAddressTable);
void CloseMulticastReceiver(MulticastReceiver* receiver);
// Whether the receive thread ended on its own (a fatal socket error), not
// because it was told to stop.
bool MulticastReceiverEnded(MulticastReceiver* receiver);

// Whether a datagram on the request group is another PC's request: it
// carries the tag at byte 4 and is at least as long as its length field.
bool IsDiscoveryRequest(const uint8_t* data, size_t size, const std::string& tag);

// What a receiver does with one datagram; true when it signals.
bool HandleMulticastDatagram(MulticastReceiver* receiver, const uint8_t* data, size_t size,
                             const sockaddr* sender, socklen_t senderLength);

}  // namespace zv::device
