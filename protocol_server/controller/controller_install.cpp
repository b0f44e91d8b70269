#include "protocol_server/controller/controller_install.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"

#include <cstring>

namespace {

int32_t opInitBusParams() {
  kbase_vReset();
  return can_vInitBusParams();
}

bool opInit(PROT_CHANNEL* ch, uint8_t option) {
  (void)option;  // the device half has no controller option
  return can_bInit(ch);
}

bool opRegisterFilters(PROT_CHANNEL* ch, uint8_t type, uint8_t passCount, const URID_ENTRY* pass, uint8_t blockCount,
                       const URID_ENTRY* block) {
  static_assert(sizeof(URID_ENTRY) == 36, "URID entries are read as 36-byte records");
  return can_bRegisterFilters(ch, type, passCount, reinterpret_cast<const uint8_t*>(pass), blockCount,
                              reinterpret_cast<const uint8_t*>(block));
}

// The engine removes all of a channel's receive identifiers only when it
// destroys the channel; every other reference the controllers hold to it
// goes at the same time.
int32_t opRemoveAllRxID(uint8_t type, PROT_CHANNEL* ch) {
  int32_t result = can_removeAllRxID(type, ch);
  can_vChannelDestroyed(ch);
  return result;
}

void opDeactivateAll() {
  can_vDeactivateAll();
  kbase_close();
}

PDU_CONTROLLER_OPS makeOps() {
  PDU_CONTROLLER_OPS ops{};
  ops.initBusParams = opInitBusParams;
  ops.init = opInit;
  ops.initAll = can_bInitAll;
  ops.deinit = can_bDeinit;
  ops.deactivateAll = opDeactivateAll;
  ops.registerFilters = opRegisterFilters;
  ops.unregisterFilters = can_vUnregisterFilters;
  ops.removeAllRxID = opRemoveAllRxID;
  ops.task = can_vTask;
  ops.readVBatt = J2534_ulReadVBatt;
  return ops;
}

const PDU_CONTROLLER_OPS kOps = makeOps();

// The physical-layer ComParam sets: the CAN record has the layout of
// CAN_BUS_PARAMS; the K-line record carries the baud rate in host order and
// the line setting and option bytes as the client sent them.
static_assert(sizeof(CAN_BUS_PARAMS) == LEN_OF_ISO_11898_1_PARAM_BYTE_SET);

bool physCanSet(PROT_CHANNEL* ch, const uint8_t* can) {
  CAN_BUS_PARAMS params;
  std::memcpy(&params, can, sizeof params);
  return can_bSetBusParams(ch, &params);
}

bool physCanGet(PROT_CHANNEL* ch, uint8_t* can) {
  const CAN_CONTROLLER* controller = can_pChannelController(ch);
  if (controller == nullptr) return false;
  std::memcpy(can, &controller->requested, sizeof controller->requested);
  return true;
}

bool physKlineSet(uint8_t controller, const uint8_t* kline) {
  KLINE_BUS_PARAMS params{};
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
  ops.canSetBusParams = physCanSet;
  ops.canGetBusParams = physCanGet;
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
