// linkserv_j2534: the protocol-layer server on a J2534 PassThru device.
//   linkserv_j2534 [device name]
// The device name selects HKLM "Software\PassThruSupport.04.04\<name>".
#include <cerrno>
#include <cstring>
#include <string>

#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"
#include "protocol_server/engine/timer.h"

namespace {
constexpr int kServerPort = 4500;
constexpr int kExitNoDevice = 4;
}  // namespace

int main(int argc, char** argv) {
  TIMER_vReadFrequency();
  std::string deviceName = argc > 1 ? argv[1] : "";
  if (!g_passThru.Load(deviceName)) {
    DBG_Printf("J2534 library for device \"%s\" cannot be bound\n", deviceName.c_str());
    return kExitNoDevice;
  }
  long status = J2534_lOpenDevice();
  if (status != 0) {
    DBG_Printf("PassThruOpen failed: %ld\n", status);
    g_passThru.Unload();
    return kExitNoDevice;
  }
  linkserv_vInstallLayers();
  i2sResetSelectRegistry();
  int32_t rc = i2sServerOpen(&i2sListenChannel, kServerPort);
  if (rc != 0) {
    int err = errno;
    DBG_Printf("i2sServerOpen failed: %d, errno=%d(%s)", rc, err, std::strerror(err));
    return rc;
  }
  DBG_Printf("Waiting for new Connection\n");
  rc = waitForNewClient();
  if (rc != 0) {
    DBG_Printf("waitForNewClient failed\n");
    return rc;
  }
  i2sCloseChannel(&i2sListenChannel);
  DBG_Printf("Client connected.\n");
  rc = serveClient();
  J2534_vCloseDevice();
  return rc;
}
