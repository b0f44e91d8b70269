// linkserv_j2534: the protocol-layer server on a J2534 PassThru device.
//   linkserv_j2534 [device name]
// The device name selects HKLM "Software\PassThruSupport.04.04\<name>".
#include <string>

#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"
#include "protocol_server/engine/server_entry.h"
#include "protocol_server/engine/start_failure.h"
#include "protocol_server/engine/timer.h"

namespace {
// Exit code shared by both device failures: the library cannot be bound, or PassThruOpen fails.
constexpr int kExitNoDevice = 4;

int32_t noDevice(const std::string& deviceName) {
  DBG_Printf("J2534 library for device \"%s\" cannot be bound\n", deviceName.c_str());
  return linkserv_lStartFailed(kExitNoDevice,
                               "%s%s; usage: linkserv_j2534 DEVICE-NAME, a key below HKLM\\%s whose "
                               "FunctionLibrary is the library's absolute path",
                               deviceName.empty() ? "no device name given: " : "", g_passThru.Failure().c_str(),
                               kPassThruSupportKey);
}

int32_t openFailed(long status) {
  DBG_Printf("PassThruOpen failed: %ld\n", status);
  char text[80] = "";
  // The text has to be fetched before Unload, because the function belongs to the loaded library.
  // The pointer may be empty, and then only the status number is reported.
  if (g_passThru.PassThruGetLastError != nullptr) g_passThru.PassThruGetLastError(text);
  // Forces an end within the 80 bytes, so that %s stops even if the library filled the whole
  // buffer.
  text[sizeof(text) - 1] = '\0';
  g_passThru.Unload();
  return linkserv_lStartFailed(kExitNoDevice, "PassThruOpen failed with status %ld%s%s", status,
                               text[0] != '\0' ? ": " : "", text);
}

}  // namespace

// The order matters: the library is bound before the device is opened, and the layers are
// installed before a client is accepted, so its first message already finds the operation tables
// filled.
int main(int argc, char** argv) {
  TIMER_vReadFrequency();
  std::string deviceName = argc > 1 ? argv[1] : "";
  if (!g_passThru.Load(deviceName)) return noDevice(deviceName);
  long status = J2534_lOpenDevice();
  if (status != 0) return openFailed(status);
  linkserv_vInstallLayers();
  int32_t rc = linkserv_lAcceptClient();
  if (rc != 0) return rc;  // the device stays open
  // The session's result is kept across the closing of the device and decides the exit code
  // afterwards.
  rc = serveClient();
  J2534_vCloseDevice();
  return linkserv_lServed(rc);
}
