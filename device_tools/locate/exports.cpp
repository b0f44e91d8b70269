// The exported functions of libzelvornlocate.so (see zelvornlocate.h).
#include <cstdlib>

#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/registration.h"
#include "device_tools/locate/zelvornlocate.h"

// Forms the library's C interface: most of the functions pass their arguments on unchanged to the
// one CLocator instance or to a namespace function and give its result straight back. The macro
// combines C linkage with default visibility, so callers find the plain names even when the build
// hides other symbols. No state is kept here.
#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

using zv::locate::CLocator;

namespace {
// What the original does on process detach: no more handler calls.
__attribute__((destructor)) void detachLibrary() { zv::locate::ClearLogHandler(); }
}  // namespace

ZV_EXPORT ZV_BOOL Initialize(void) { return CLocator::Instance().Initialize(); }
ZV_EXPORT ZV_BOOL Deinitialize(void) { return CLocator::Instance().Deinitialize(); }
ZV_EXPORT ZV_BOOL GetDeviceList(ZV_DWORD* count, DeviceResponse** list) {
  return CLocator::Instance().GetDeviceList(count, list);
}
ZV_EXPORT NEW_DEVICE_ENTRY** GetNewDeviceList(void) { return CLocator::Instance().GetNewDeviceList(); }
// The block must come from the malloc family, not from new, because std::free releases it; null is
// accepted and does nothing.
ZV_EXPORT void FreeNewDeviceList(NEW_DEVICE_ENTRY** block) { std::free(block); }
ZV_EXPORT ZV_DWORD LockDevice(const char* serial) { return CLocator::Instance().LockDevice(serial); }
ZV_EXPORT ZV_DWORD UnlockDevice(const char* serial) { return CLocator::Instance().UnlockDevice(serial); }
ZV_EXPORT ZV_DWORD GetInfoWLAN(const char* serial, WLAN_INFO* info) {
  return CLocator::Instance().GetInfoWLAN(serial, info);
}
// Reads none of its five pointers and writes nothing through them, so a caller's output variables
// keep their old contents.
ZV_EXPORT ZV_DWORD GetRunningModules(void*, void*, void*, void*, void*) { return ZV_NOT_SUPPORTED; }
ZV_EXPORT ZV_DWORD UpdateStatus(const char* serial, int* percent, char* text, int textSize) {
  return CLocator::Instance().UpdateStatus(serial, percent, text, textSize);
}
ZV_EXPORT ZV_DWORD GetError(char* buffer, ZV_DWORD* size) { return CLocator::Instance().GetError(buffer, size); }
ZV_EXPORT ZV_HRESULT DllRegisterServer(void) { return zv::locate::RegisterLibrary(); }
ZV_EXPORT ZV_HRESULT DllUnregisterServer(void) { return zv::locate::UnregisterLibrary(); }
// Releases this one allocation only: a pointer stored inside the block is not followed.
ZV_EXPORT void FreeDeviceIoctl(void* block) { std::free(block); }
ZV_EXPORT ZV_DWORD RegisterLogHandler(LOG_HANDLER handler, uint32_t reserved) {
  return zv::locate::RegisterLogHandler(handler, reserved);
}
ZV_EXPORT int SetApiLevel(int level) { return CLocator::Instance().SetApiLevel(level); }
