/*
 * Builds both operation tables during static initialisation and hands the engine their addresses,
 * which stay valid for the whole run.
 */
#include "protocol_server/vector/vector_install.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/can_ops.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"

namespace {

PDU_CONTROLLER_OPS makeOps() {
  PDU_CONTROLLER_OPS ops{};
  can_vFillControllerOps(&ops);
  // Assigned after the common fill, so the Vector wait stands whatever the fill stored.
  ops.waitDevice = can_llWaitForDevice;
  return ops;
}

CP_PHYS_OPS makePhysOps() {
  CP_PHYS_OPS ops{};
  can_vFillPhysOps(&ops);
  return ops;
}

const PDU_CONTROLLER_OPS kOps = makeOps();
const CP_PHYS_OPS kPhysOps = makePhysOps();

}  // namespace

void CTRL_vInstallVector() {
  PDU_vSetControllerOps(&kOps);
  CP_vSetPhysOps(&kPhysOps);
}
