// CDeviceConfig: sets one configuration parameter of the device through its
// web interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device_tools/locate/http_client.h"

namespace zv::locate {

// The DoIP parameter: type "INT" with a 10 s time-out, form "AVMOD", key
// "DOIPset".
inline constexpr const char* kDoipSetDescriptor = "INT:10|AVMOD:DOIPset";

class CDeviceConfig {
 public:
  explicit CDeviceConfig(const std::string& address);

  // `descriptor` is "TYPE[:seconds]|FORM:KEY[=default]"; `value` points at an
  // int for type "INT", otherwise at a NUL-terminated text. 0 after any
  // successful transfer, -997 on a time-out, -1000 on other failures or a
  // descriptor that cannot be read.
  int32_t SetParameter(const char* descriptor, const void* value);

  int32_t LastResult() const { return result_; }
  bool Busy() const { return busy_; }
  CHttpClient& Http() { return http_; }

 private:
  int32_t result_ = 0;
  CHttpClient http_;
  std::atomic<bool> busy_{false};
};

}  // namespace zv::locate
