// The exported functions that reach the device's web interface directly.
// `Ioctl` answers "not supported" (9) until its requests are in the library.
#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD Ioctl(const char*, ZV_DWORD, int*, char*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD DeviceIoctl(const char* serial, const char* name, IOCTL_PAIR* in, int inCount, IOCTL_PAIR** out,
                               int* outCount) {
  return zv::locate::RunDeviceIoctl(serial, name, in, inCount, out, outCount);
}
