// The layers of linkserv_j2534. Each layer adds its installation here.
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/linkserv_layers.h"

namespace {

// The J2534 device half as far as it is built: the battery voltage.
const PDU_CONTROLLER_OPS kJ2534Controller = [] {
  PDU_CONTROLLER_OPS ops{};
  ops.readVBatt = J2534_ulReadVBatt;
  return ops;
}();

}  // namespace

void linkserv_vInstallLayers(void) { PDU_vSetControllerOps(&kJ2534Controller); }
