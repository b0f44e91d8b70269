/*
 * Builds two constant function tables, for controller operations and physical-layer ComParams, and
 * hands their addresses to the engine. The CAN layer fills its entries first. K-line, battery and
 * waiting entries are then added or replace CAN-only ones.
 */
#include "protocol_server/controller/controller_install.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/can_ops.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"

#include <cstring>

namespace {

// kbase_vReset forgets an open line's channel without disconnecting it, so a line has to be closed
// before this runs.
int32_t opInitBusParams() {
  kbase_vReset();
  return can_vInitBusParams();
}

void opDeactivateAll() {
  can_vDeactivateAll();
  kbase_close();
}

PDU_CONTROLLER_OPS makeOps() {
  PDU_CONTROLLER_OPS ops{};
  can_vFillControllerOps(&ops);
  // Has to follow the fill, which stores CAN-only versions of this entry and the next.
  ops.initBusParams = opInitBusParams;
  ops.deactivateAll = opDeactivateAll;
  ops.readVBatt = J2534_ulReadVBatt;
  ops.waitDevice = can_llWaitForDevice;
  return ops;
}

const PDU_CONTROLLER_OPS kOps = makeOps();

// The physical-layer ComParam sets: the K-line record carries the baud rate
// in host order and the line setting and option bytes as the client sent them.
bool physKlineSet(uint8_t controller, const uint8_t* kline) {
  KLINE_BUS_PARAMS params{};
  // The record is seven bytes: rate in 0 to 3, line setting in 4 and 5, option in 6.
  std::memcpy(&params.baudrate, kline, 4);
  std::memcpy(&params.lineSetting, kline + 4, 2);
  params.lineOption = kline[6];
  return KLine_setBusParams(controller, &params);
}

bool physKlineGet(uint8_t controller, uint8_t* kline) {
  KLINE_BUS_PARAMS params{};
  if (!kbase_vGetBusParams(controller, &params)) return false;
  std::memcpy(kline, &params.baudrate, 4);
  std::memcpy(kline + 4, &params.lineSetting, 2);
  kline[6] = params.lineOption;
  return true;
}

CP_PHYS_OPS makePhysOps() {
  CP_PHYS_OPS ops{};
  can_vFillPhysOps(&ops);
  ops.klineSetBusParams = physKlineSet;
  ops.klineGetBusParams = physKlineGet;
  return ops;
}

const CP_PHYS_OPS kPhysOps = makePhysOps();

}  // namespace

void CTRL_vInstallJ2534() {
  PDU_vSetControllerOps(&kOps);
  CP_vSetPhysOps(&kPhysOps);
}
