// The exported functions that reach the device's web interface directly:
// the three fixed requests of `Ioctl` and the named ioctls of `DeviceIoctl`.
#include "device_tools/locate/device_config.h"
#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/device_software.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

namespace zv::locate {

namespace {

constexpr ZV_DWORD kIoctlSystemInfo = 0x2000;
constexpr ZV_DWORD kIoctlReboot = 0x7000;
constexpr ZV_DWORD kIoctlSetDoip = 0x107400;

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// The device's DoIP parameter; the result is the request's own code (0 or
// negative), given back to the caller as it is.
ZV_DWORD SetConfigParameter(const char* serial, const int* value) {
  LogTrace("SetConfigParameter(%s)  --> ENTRY\n", kDoipSetDescriptor);
  ZV_DWORD result = CLocator::Instance().WithLockedAddress(serial, ZV_NOT_SUPPORTED, [&](const std::string& address) -> ZV_DWORD {
    // Without a value there is nothing to set.
    if (value == nullptr) return ZV_ERROR;
    CDeviceConfig config(address);
    return static_cast<ZV_DWORD>(config.SetParameter(kDoipSetDescriptor, value));
  });
  LogTrace("SetConfigParameter(%s)  --> returned %lu\n", orEmpty(serial), static_cast<unsigned long>(result));
  return result;
}

ZV_DWORD RunIoctl(const char* serial, ZV_DWORD code, int* value, char* out) {
  if (code == kIoctlSetDoip) return SetConfigParameter(serial, value);
  if (code != kIoctlSystemInfo && code != kIoctlReboot) return ZV_NOT_SUPPORTED;
  return CLocator::Instance().WithLockedAddress(serial, ZV_NOT_SUPPORTED, [&](const std::string& address) -> ZV_DWORD {
    // The system information fills ten texts of 100 bytes at `out`.
    if (code == kIoctlSystemInfo && out == nullptr) return ZV_ERROR;
    CDeviceSoftware soft(address);
    int32_t rc = code == kIoctlSystemInfo ? soft.GetSystemInfo(out) : soft.reboot();
    return rc == 0 ? ZV_OK : ZV_ERROR;
  });
}

}  // namespace

}  // namespace zv::locate

ZV_EXPORT ZV_DWORD Ioctl(const char* serial, ZV_DWORD code, int* value, char* out) {
  return zv::locate::RunIoctl(serial, code, value, out);
}
ZV_EXPORT ZV_DWORD DeviceIoctl(const char* serial, const char* name, IOCTL_PAIR* in, int inCount, IOCTL_PAIR** out,
                               int* outCount) {
  return zv::locate::RunDeviceIoctl(serial, name, in, inCount, out, outCount);
}
