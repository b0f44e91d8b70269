// linkserv_vector: the protocol-layer server on a Vector CAN interface.
//   linkserv_vector [serial number]
// Without a serial number the first CAN channel of any device is used.
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/engine/server.h"
#include "protocol_server/engine/server_entry.h"
#include "protocol_server/engine/start_failure.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/vector/xl_device.h"

namespace {
constexpr int kExitNoDevice = 4;
}  // namespace

int main(int argc, char** argv) {
  TIMER_vReadFrequency();
  if (XL_ubOpenDevice(argc > 1 ? argv[1] : nullptr) != 0) {
    return linkserv_lStartFailed(kExitNoDevice, "%s", XL_pszOpenFailure());
  }
  linkserv_vInstallLayers();
  serveClientSetRunCheck(XL_bRunning);
  int32_t rc = linkserv_lAcceptClient();
  if (rc != 0) return rc;  // the device stays open
  rc = serveClient();
  XL_vCloseDevice();
  return linkserv_lServed(rc);
}
