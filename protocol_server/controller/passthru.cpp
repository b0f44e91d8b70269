/*
 * Loads the J2534 library that a registry entry names and fills a set of function pointers from
 * its exports, all or none. Load runs the steps in order: it drops the former binding, checks the
 * device name, reads the library path from the registry, opens the module and looks up the
 * exports. A step that fails goes through fail, which keeps the text for Failure and returns the
 * false that Load hands on. After a false return every entry point is null, so callers must see
 * true before they call through one.
 */
#include "protocol_server/controller/passthru.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "platform/registry.h"
#include "protocol_server/engine/log.h"

CPassThru g_passThru;

namespace {

// Stores the looked-up address even when it is null, and appends an absent name to `missing`, so
// two gaps read "PassThruOpen, PassThruIoctl".
template <typename Fn>
bool bind(const zv::platform::DynamicLibrary& lib, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(lib.symbol(name));
  if (*slot != nullptr) return true;
  DBG_Printf("J2534 library lacks %s\n", name);
  *missing += missing->empty() ? name : std::string(", ") + name;
  return false;
}

}  // namespace

// The name becomes the last part of a key path, where a separator or ".." could lead to another
// key. The dots count anywhere, so "Box..2" is refused too; "C:dev" fails on its second character.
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

bool CPassThru::bindEntryPoints(std::string* missing) {
  // Every entry point is looked up, so that the debugger output names each
  // one that is missing.
  bool ok = true;
  ok &= bind(module_, "PassThruOpen", &PassThruOpen, missing);
  ok &= bind(module_, "PassThruClose", &PassThruClose, missing);
  ok &= bind(module_, "PassThruConnect", &PassThruConnect, missing);
  ok &= bind(module_, "PassThruDisconnect", &PassThruDisconnect, missing);
  ok &= bind(module_, "PassThruReadMsgs", &PassThruReadMsgs, missing);
  ok &= bind(module_, "PassThruWriteMsgs", &PassThruWriteMsgs, missing);
  ok &= bind(module_, "PassThruStartPeriodicMsg", &PassThruStartPeriodicMsg, missing);
  ok &= bind(module_, "PassThruStopPeriodicMsg", &PassThruStopPeriodicMsg, missing);
  ok &= bind(module_, "PassThruStartMsgFilter", &PassThruStartMsgFilter, missing);
  ok &= bind(module_, "PassThruStopMsgFilter", &PassThruStopMsgFilter, missing);
  ok &= bind(module_, "PassThruSetProgrammingVoltage", &PassThruSetProgrammingVoltage, missing);
  ok &= bind(module_, "PassThruReadVersion", &PassThruReadVersion, missing);
  ok &= bind(module_, "PassThruGetLastError", &PassThruGetLastError, missing);
  ok &= bind(module_, "PassThruIoctl", &PassThruIoctl, missing);
  return ok;
}

// Cuts the text to 999 characters plus the terminator. The result is always false, so that Load
// can report and return in one statement.
bool CPassThru::fail(const char* format, ...) {
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  failure_ = text;
  DBG_Printf("%s\n", text);
  return false;
}

bool CPassThru::Load(const std::string& deviceName) {
  // Runs before any check, so even a refused name leaves the former library unbound.
  Unload();
  failure_.clear();
  if (!J2534_bDeviceNameAcceptable(deviceName)) {
    return fail("J2534 device name \"%s\" refused", deviceName.c_str());
  }
  std::string key = std::string(kPassThruSupportKey) + "\\" + deviceName;
  auto store = zv::platform::RegistryStore::machine();
  if (!store.keyExists(zv::platform::RegHive::LocalMachine, key)) {
    return fail("J2534 device \"%s\": registry key HKLM\\%s not found", deviceName.c_str(), key.c_str());
  }
  std::optional<std::string> path =
      store.queryString(zv::platform::RegHive::LocalMachine, key, "FunctionLibrary");
  if (!path.has_value() || path->empty()) {
    return fail("J2534 device \"%s\": value FunctionLibrary missing or not a string", deviceName.c_str());
  }
  // The limit includes the terminating null: a path of 259 characters passes, one of 260 fails.
  if (path->size() + 1 > kFunctionLibraryMaxBytes) {
    return fail("J2534 device \"%s\": FunctionLibrary longer than %zu bytes", deviceName.c_str(),
                kFunctionLibraryMaxBytes - 1);
  }
  if (!module_.open(*path)) {
    return fail("J2534 library \"%s\" cannot be loaded: %s", path->c_str(), module_.lastError().c_str());
  }
  std::string missing;
  if (!bindEntryPoints(&missing)) {
    // Some slots may already be set, and Unload nulls them along with releasing the library.
    // `path` and `missing` are locals, so the message can still use them.
    Unload();
    return fail("J2534 library \"%s\" does not export every PassThru function (lacks %s)", path->c_str(),
                missing.c_str());
  }
  return true;
}

bool CPassThru::Unload() {
  // Cleared before the module closes, so that no entry point is left pointing into a released
  // library.
  clearEntryPoints();
  module_.close();
  return true;
}
