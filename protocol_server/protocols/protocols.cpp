#include "protocol_server/protocols/protocols.h"

#include "protocol_server/engine/engine_config.h"
#include "protocol_server/protocols/iso15765.h"
#if ZV_WITH_KLINE
#include "protocol_server/protocols/kline_layers.h"
#endif

void PROT_vInstallLayers() {
  TP_vInstall();
#if ZV_WITH_KLINE
  KLINE_vInstallLayers();
#endif
}
