// The exported WLAN settings read and mode switch.
#include "device_tools/locate/wlan_switch.h"
#include "device_tools/locate/zelvornlocate.h"

// Passes both WLAN calls to their namespace functions and returns the results unchanged.
#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD GetSSIDsModeAndCertExpDate(const char* serial, char* out, int outSize) {
  return zv::locate::RunGetSSIDsModeAndCertExpDate(serial, out, outSize);
}

// Any nonzero ZV_BOOL counts as infrastructure, not only 1.
ZV_EXPORT ZV_DWORD SwitchWlanMode(const char* serial, ZV_BOOL infrastructure, int timeout) {
  return zv::locate::RunSwitchWlanMode(serial, infrastructure != 0, timeout);
}
