// CDeviceClient: zelvornapp's TCP connection to one device's command port,
// used for the "DEVICE STATUS" request.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "device_tools/common/device_formats.h"

namespace zv::device {

class CDeviceClient {
 public:
  explicit CDeviceClient(std::string host, uint16_t port = kDevicePort);
  ~CDeviceClient();
  CDeviceClient(const CDeviceClient&) = delete;
  CDeviceClient& operator=(const CDeviceClient&) = delete;

  bool Connect();
  bool Send(const NET_FRAME& frame);
  // Bytes received (a whole frame is 175), or -1 on time-out, error or no socket.
  long Receive(uint8_t* buffer);
  bool Disconnect();
  // Up to three tries on the open connection; true with the 159-byte answer.
  bool GetDeviceStatus(uint8_t* response);

  const sockaddr* PeerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t PeerLength() const { return peerLength_; }
  const std::string& Sid() const { return sid_; }

 private:
  std::string host_;
  uint16_t port_;
  uint32_t sendTimeoutMs_ = 1000;
  uint32_t receiveTimeoutMs_ = 1000;
  uint32_t connectTimeoutMs_ = 1000;
  int socket_ = -1;
  bool socketApi_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
  std::string sid_;  // "SID=<uuid>"
};

// The first IPv4 address of `host` as numeric text; false when it cannot
// be resolved.
bool ResolveHostName(const std::string& host, std::string& numeric);

}  // namespace zv::device
