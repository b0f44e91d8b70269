#include "protocol_server/protocols/protocols.h"

#include "protocol_server/protocols/iso15765.h"
#include "protocol_server/protocols/tp16.h"
#include "protocol_server/protocols/tp16kw.h"

void PROT_vInstallLayers() {
  TP_vInstall();
  TP16_vInstall();
  TP16KW_vInstall();
}
