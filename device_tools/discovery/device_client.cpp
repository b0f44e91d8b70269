/*
 * Talks to a device's command port over TCP, exchanging fixed-size frames. Connect resolves the
 * host, opens the socket and takes one socket layer start-up, which Disconnect gives back.
 * GetDeviceStatus builds on Send and Receive and needs a prior successful Connect, because it does
 * not connect itself. ResolveHostName is independent of the client and shares only the address
 * lookup.
 */
#include "device_tools/discovery/device_client.h"

#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "device_tools/common/socket_api.h"
#include "device_tools/common/tcp_frame.h"
#include "platform/sync.h"
#include "platform/uuid.h"

namespace zv::device {

namespace {

// Returns IPv4 addresses only, or null for an empty host or a failed lookup. The caller frees the
// list with freeaddrinfo.
addrinfo* resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return nullptr;
  return res;
}

}  // namespace

CDeviceClient::CDeviceClient(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port), sid_("SID=" + platform::newUuidString()) {}

CDeviceClient::~CDeviceClient() {
  if (socket_ >= 0) Disconnect();
}

bool CDeviceClient::Connect() {
  // A reconnect first closes the old socket; otherwise its descriptor and its start-up count would
  // leak.
  if (socket_ >= 0) Disconnect();
  socketApi_ = StartWindowsSocketAPI();
  addrinfo* res = resolve(host_, port_);
  // Only the first address is tried. The size check keeps the copy inside peer_.
  if (res != nullptr && res->ai_addrlen <= sizeof(peer_)) {
    std::memcpy(&peer_, res->ai_addr, res->ai_addrlen);
    peerLength_ = res->ai_addrlen;
    socket_ = TcpConnect(res->ai_addr, res->ai_addrlen, connectTimeoutMs_);
  }
  // Freed only now, as TcpConnect still reads the address from the list.
  if (res != nullptr) ::freeaddrinfo(res);
  if (socket_ < 0) {
    if (socketApi_) StopWindowsSocketAPI();
    socketApi_ = false;
    return false;
  }
  return true;
}

bool CDeviceClient::Send(const NET_FRAME& frame) {
  NetFrameBytes bytes = EncodeNetFrame(frame);
  return TcpSend(socket_, bytes.data(), bytes.size(), sendTimeoutMs_);
}

long CDeviceClient::Receive(uint8_t* buffer) {
  return TcpReceive(socket_, buffer, kNetFrameSize, receiveTimeoutMs_);
}

bool CDeviceClient::Disconnect() {
  bool ok = TcpClose(socket_);
  // Marks the client as closed, so the destructor does not close a descriptor number that may have
  // been reused.
  socket_ = -1;
  if (socketApi_) StopWindowsSocketAPI();
  socketApi_ = false;
  return ok;
}

bool CDeviceClient::GetDeviceStatus(uint8_t* response) {
  // Built once and sent unchanged on each attempt.
  NET_FRAME request = MakeTextFrame(kCommandDeviceStatus, 0, "DEVICE STATUS;" + sid_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) platform::sleepMillis(10);
    if (!Send(request)) continue;
    uint8_t reply[kNetFrameSize];
    // A partial frame counts as a failed attempt, just like a time-out.
    if (Receive(reply) != static_cast<long>(kNetFrameSize)) continue;
    // Success is the command id with the top bit set: 0x80000000 | 6 = 0x80000006.
    if (GetBE32(reply + 4) != (kReplySuccess | kCommandDeviceStatus)) continue;
    // The caller's buffer must hold 159 bytes; it is written only on success. The copy ends at 12
    // + 159 = 171, inside the 175-byte frame.
    std::memcpy(response, reply + 12, kDeviceResponseSize);
    return true;
  }
  return false;
}

bool ResolveHostName(const std::string& host, std::string& numeric) {
  // The port only completes the lookup and does not appear in the result. On failure numeric keeps
  // its old text.
  addrinfo* res = resolve(host, kDevicePort);
  if (res == nullptr) return false;
  char text[64] = {};
  bool ok = ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof(text), nullptr, 0,
                          NI_NUMERICHOST) == 0;
  ::freeaddrinfo(res);
  if (ok) numeric = text;
  return ok;
}

}  // namespace zv::device
