// The exported update request. Until the update thread is in the library it
// answers "not supported" (9).
#include "device_tools/locate/zelvornlocate.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

ZV_EXPORT ZV_DWORD RequestModules(const char*, const char*, const char*) { return ZV_NOT_SUPPORTED; }
