// CNetwork: the locator's TCP client to one device's command port. It
// exchanges 175-byte frames: lock request, lock release, life sign (also the
// reboot announcement), module versions, WLAN information and setting the
// device's clock. One object per device thread; no other thread touches it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device_tools/common/device_formats.h"
#include "device_tools/common/tcp_frame.h"

namespace zv::locate {

enum NetCommand : uint32_t {
  kCmdLockRequest = 0,
  kCmdLockRelease = 1,
  kCmdLockSign = 2,
  kCmdRequestModules = 3,
  kCmdWlanInfo = 4,
  kCmdSetTime = 5,
};

inline constexpr size_t kWlanInfoSize = 44;
inline constexpr size_t kModuleTextMax = 80;

// The three parts of a module reply "IMAGE=<image>&<module>=<version>".
struct ModuleVersions {
  std::string image;
  std::string module;
  std::string version;
};

// Parses the text at the start of `payload` (at most its first 80
// characters, never beyond `size`). True when the text carries an image
// key; otherwise every part stays empty.
bool ParseModuleReply(const uint8_t* payload, size_t size, ModuleVersions& out);

// The payload of the set-time command for `localSeconds` (seconds since 1970
// in local time): four zero bytes, then the low 32 bits big-endian.
void EncodeSetTime(uint8_t* payload, uint64_t localSeconds);

class CNetwork {
 public:
  CNetwork();
  virtual ~CNetwork() = default;
  CNetwork(const CNetwork&) = delete;
  CNetwork& operator=(const CNetwork&) = delete;

  virtual bool Connect();
  bool Destroy();
  bool Send(const device::NetFrameBytes& frame);
  // A whole frame is 175 bytes; fewer when the device stopped in the middle
  // of one or closed the connection (0), -1 on time-out or error.
  long Recv(uint8_t* buffer);

  bool DeviceLock();
  bool DeviceRelease();
  bool DeviceLocksign(uint32_t parameter);
  bool DeviceRequestModules(ModuleVersions& out);
  bool DeviceGetInfoWLAN(uint8_t* block);
  bool DeviceSetTime();

  // False when `text` is no numeric IPv4 address.
  bool SetAddress(const std::string& text);
  void SetPort(uint16_t port) { port_ = port; }
  void SetLockParameter(uint32_t ms) { lockParameter_ = ms; }
  void SetSid(uint32_t number);
  const std::string& Sid() const { return sid_; }
  bool Connected() const { return socket_ >= 0; }
  // The socket error of the last failed connect.
  int LastConnectError() const { return connectError_; }
  // A command that goes on receiving ends at this many receive time-outs
  // after it was sent, however many stray frames keep coming.
  static constexpr uint32_t kExchangeTimeouts = 3;

 protected:
  // Waits until the socket can be written or read; tests replace it to make
  // the wait fail.
  virtual device::TcpWaitResult WaitSocket(bool forWrite, uint32_t timeoutMs) {
    return device::TcpWait(socket_, forWrite, timeoutMs);
  }

 private:
  // Sends the frame and reads until the success or refusal reply, silence,
  // a closed connection or the exchange deadline. `op` names the command in
  // the log. For id 3 a reply counts only when it carries an image key.
  bool Exchange(const char* op, const device::NET_FRAME& request, uint8_t* reply,
                ModuleVersions* modules);
  device::NET_FRAME CommandFrame(uint32_t id, const char* word, uint32_t parameter) const;

  uint16_t port_ = device::kDevicePort;
  uint32_t addressNbo_;
  uint32_t sendTimeoutS_ = 1;
  uint32_t receiveTimeoutS_ = 1;
  uint32_t connectTimeoutS_ = 1;
  uint32_t lockParameter_ = 0;
  int socket_ = -1;
  int connectError_ = 0;
  std::string sid_;
};

}  // namespace zv::locate
