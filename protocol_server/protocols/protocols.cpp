/*
 * Installs the ISO 15765, raw CAN and monitor layers through their own installers.
 */
#include "protocol_server/protocols/protocols.h"

#include "protocol_server/protocols/iso15765.h"
#include "protocol_server/protocols/monitor.h"
#include "protocol_server/protocols/raw_can.h"

void PROT_vInstallLayers() {
  TP_vInstall();
  RAW_vInstall();
  MON_vInstall();
}
