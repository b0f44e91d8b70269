// A scripted device command port for the locator's tests: accepts any
// number of connections and answers every 175-byte frame through a
// replaceable script that returns the bytes to send back (with optional
// pauses in between).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_tools/common/device_formats.h"

namespace zv::test {

struct ReplyPart {
  std::vector<uint8_t> bytes;
  uint32_t pauseBeforeMs = 0;
  bool close = false;  // drop the connection instead of sending
};

class FakeDevice {
 public:
  using Script = std::function<std::vector<ReplyPart>(const device::NET_FRAME& request)>;

  // Listens on `address`:`port` (0: any free port).
  FakeDevice(const std::string& address, uint16_t port);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  void setScript(Script script);
  // The request frames received so far.
  std::vector<device::NET_FRAME> requests();

  // The usual answer: success with the module text for id 3 and a WLAN
  // block for id 4.
  static std::vector<ReplyPart> normalAnswer(const device::NET_FRAME& request);
  static std::vector<uint8_t> frame(uint32_t id, const std::string& text = "");

 private:
  void acceptLoop();
  void serve(int fd);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> run_{true};
  std::mutex lock_;
  Script script_;
  std::vector<device::NET_FRAME> requests_;
  std::vector<int> conns_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace zv::test
