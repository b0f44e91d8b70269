#include "protocol_server/controller/passthru.h"

#include <optional>

#include "platform/registry.h"
#include "protocol_server/engine/log.h"

CPassThru g_passThru;

namespace {

template <typename Fn>
bool bind(const zv::platform::DynamicLibrary& lib, const char* name, Fn* slot) {
  *slot = reinterpret_cast<Fn>(lib.symbol(name));
  if (*slot == nullptr) DBG_Printf("J2534 library lacks %s\n", name);
  return *slot != nullptr;
}

}  // namespace

bool J2534_bDeviceNameAcceptable(const std::string& name) {
  if (name.find("..") != std::string::npos) return false;
  if (name.find_first_of("/\\") != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive part
  return true;
}

CPassThru::~CPassThru() { Unload(); }

void CPassThru::clearEntryPoints() {
  PassThruOpen = nullptr;
  PassThruClose = nullptr;
  PassThruConnect = nullptr;
  PassThruDisconnect = nullptr;
  PassThruReadMsgs = nullptr;
  PassThruWriteMsgs = nullptr;
  PassThruStartPeriodicMsg = nullptr;
  PassThruStopPeriodicMsg = nullptr;
  PassThruStartMsgFilter = nullptr;
  PassThruStopMsgFilter = nullptr;
  PassThruSetProgrammingVoltage = nullptr;
  PassThruReadVersion = nullptr;
  PassThruGetLastError = nullptr;
  PassThruIoctl = nullptr;
}

bool CPassThru::bindEntryPoints() {
  // Every entry point is looked up, so that the debugger output names each
  // one that is missing.
  bool ok = true;
  ok &= bind(module_, "PassThruOpen", &PassThruOpen);
  ok &= bind(module_, "PassThruClose", &PassThruClose);
  ok &= bind(module_, "PassThruConnect", &PassThruConnect);
  ok &= bind(module_, "PassThruDisconnect", &PassThruDisconnect);
  ok &= bind(module_, "PassThruReadMsgs", &PassThruReadMsgs);
  ok &= bind(module_, "PassThruWriteMsgs", &PassThruWriteMsgs);
  ok &= bind(module_, "PassThruStartPeriodicMsg", &PassThruStartPeriodicMsg);
  ok &= bind(module_, "PassThruStopPeriodicMsg", &PassThruStopPeriodicMsg);
  ok &= bind(module_, "PassThruStartMsgFilter", &PassThruStartMsgFilter);
  ok &= bind(module_, "PassThruStopMsgFilter", &PassThruStopMsgFilter);
  ok &= bind(module_, "PassThruSetProgrammingVoltage", &PassThruSetProgrammingVoltage);
  ok &= bind(module_, "PassThruReadVersion", &PassThruReadVersion);
  ok &= bind(module_, "PassThruGetLastError", &PassThruGetLastError);
  ok &= bind(module_, "PassThruIoctl", &PassThruIoctl);
  return ok;
}

bool CPassThru::Load(const std::string& deviceName) {
  Unload();
  if (!J2534_bDeviceNameAcceptable(deviceName)) {
    DBG_Printf("J2534 device name \"%s\" refused\n", deviceName.c_str());
    return false;
  }
  std::string key = std::string(kPassThruSupportKey) + "\\" + deviceName;
  auto store = zv::platform::RegistryStore::machine();
  if (!store.keyExists(zv::platform::RegHive::LocalMachine, key)) {
    DBG_Printf("J2534 device \"%s\": registry key HKLM\\%s not found\n", deviceName.c_str(),
               key.c_str());
    return false;
  }
  std::optional<std::string> path =
      store.queryString(zv::platform::RegHive::LocalMachine, key, "FunctionLibrary");
  if (!path.has_value() || path->empty()) {
    DBG_Printf("J2534 device \"%s\": value FunctionLibrary missing or not a string\n",
               deviceName.c_str());
    return false;
  }
  if (path->size() + 1 > kFunctionLibraryMaxBytes) {
    DBG_Printf("J2534 device \"%s\": FunctionLibrary longer than %zu bytes\n", deviceName.c_str(),
               kFunctionLibraryMaxBytes - 1);
    return false;
  }
  if (!module_.open(*path)) {
    DBG_Printf("J2534 library \"%s\" cannot be loaded: %s\n", path->c_str(),
               module_.lastError().c_str());
    return false;
  }
  if (!bindEntryPoints()) {
    DBG_Printf("J2534 library \"%s\" does not export every PassThru function\n", path->c_str());
    Unload();
    return false;
  }
  return true;
}

bool CPassThru::Unload() {
  clearEntryPoints();
  module_.close();
  return true;
}
