// The exported WLAN settings read and mode switch. Until the switch is in the
// library they answer "not supported" (9).
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD GetSSIDsModeAndCertExpDate(const char*, char*, int) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD SwitchWlanMode(const char*, ZV_BOOL, int) { return ZV_NOT_SUPPORTED; }
