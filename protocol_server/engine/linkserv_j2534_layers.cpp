// The layers of linkserv_j2534. Each layer adds its installation here.
#include "protocol_server/controller/controller_install.h"
#include "protocol_server/engine/linkserv_layers.h"
#include "protocol_server/engine/tester_present_ops.h"
#if ZV_WITH_PROTOCOL_LAYERS
#include "protocol_server/protocols/protocols.h"
#endif

void linkserv_vInstallLayers(void) {
  CTRL_vInstallJ2534();
  PDU_vInstallTesterPresent();
#if ZV_WITH_PROTOCOL_LAYERS
  PROT_vInstallLayers();
#endif
}
