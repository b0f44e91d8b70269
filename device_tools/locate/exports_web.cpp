// The exported functions that need the device's web interface. Until the
// HTTP client and the update thread are in the library they answer "not
// supported" (9), after the checks that need no web request.
#include "device_tools/locate/locator.h"
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD RequestModules(const char*, const char*, const char*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD Ioctl(const char*, ZV_DWORD, int*, char*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD DeviceIoctl(const char*, const char*, IOCTL_PAIR*, int, IOCTL_PAIR** out, int* outCount) {
  if (out != nullptr) *out = nullptr;
  if (outCount != nullptr) *outCount = 0;
  return ZV_NOT_SUPPORTED;
}
ZV_EXPORT ZV_DWORD GetSSIDsModeAndCertExpDate(const char*, char*, int) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD SwitchWlanMode(const char*, ZV_BOOL, int) { return ZV_NOT_SUPPORTED; }
