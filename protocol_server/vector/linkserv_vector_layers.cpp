// The layers of linkserv_vector: the CAN controller layer over the Vector
// device, the tester-present senders and the CAN protocol layers.
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/engine/tester_present_ops.h"
#include "protocol_server/protocols/protocols.h"
#include "protocol_server/vector/vector_install.h"

void linkserv_vInstallLayers(void) {
  CTRL_vInstallVector();
  PDU_vInstallTesterPresent();
  PROT_vInstallLayers();
}
