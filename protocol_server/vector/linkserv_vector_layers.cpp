// The layers of linkserv_vector: the CAN controller layer over the Vector
// device and the CAN protocol layers.
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/protocols/protocols.h"
#include "protocol_server/vector/vector_install.h"

void linkserv_vInstallLayers(void) {
  CTRL_vInstallVector();
  PROT_vInstallLayers();
}
