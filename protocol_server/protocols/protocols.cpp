#include "protocol_server/protocols/protocols.h"

#include "protocol_server/engine/engine_config.h"
#include "protocol_server/protocols/iso15765.h"
#include "protocol_server/protocols/monitor.h"
#include "protocol_server/protocols/raw_can.h"
#include "protocol_server/protocols/tp16.h"
#include "protocol_server/protocols/tp16kw.h"
#include "protocol_server/protocols/tp20.h"
#if ZV_WITH_KLINE
#include "protocol_server/protocols/kline_layers.h"
#endif

void PROT_vInstallLayers() {
  TP_vInstall();
  RAW_vInstall();
  MON_vInstall();
  TP20_vInstall();
  TP16_vInstall();
  TP16KW_vInstall();
#if ZV_WITH_KLINE
  KLINE_vInstallLayers();
#endif
}
