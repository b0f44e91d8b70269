#include "protocol_server/controller/controller_install.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/controller_ops.h"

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

}  // namespace

void CTRL_vInstallJ2534() { PDU_vSetControllerOps(&kOps); }
