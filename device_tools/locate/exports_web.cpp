// The exported functions that need the device's web interface. Those whose
// web services and update thread are not in the library yet answer "not
// supported" (9).
#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD RequestModules(const char*, const char*, const char*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD Ioctl(const char*, ZV_DWORD, int*, char*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD DeviceIoctl(const char* serial, const char* name, IOCTL_PAIR* in, int inCount, IOCTL_PAIR** out,
                               int* outCount) {
  return zv::locate::RunDeviceIoctl(serial, name, in, inCount, out, outCount);
}
ZV_EXPORT ZV_DWORD GetSSIDsModeAndCertExpDate(const char*, char*, int) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD SwitchWlanMode(const char*, ZV_BOOL, int) { return ZV_NOT_SUPPORTED; }
