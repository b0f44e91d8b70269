#include "protocol_server/controller/can_ops.h"

#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"

namespace {

int32_t opInitBusParams() { return can_vInitBusParams(); }

bool opInit(PROT_CHANNEL* ch, uint8_t option) {
  (void)option;  // the device halves have no controller option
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

// The physical-layer CAN record has the layout of CAN_BUS_PARAMS.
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

}  // namespace

void can_vFillControllerOps(PDU_CONTROLLER_OPS* ops) {
  ops->initBusParams = opInitBusParams;
  ops->init = opInit;
  ops->initAll = can_bInitAll;
  ops->deinit = can_bDeinit;
  ops->deactivateAll = can_vDeactivateAll;
  ops->registerFilters = opRegisterFilters;
  ops->unregisterFilters = can_vUnregisterFilters;
  ops->removeAllRxID = opRemoveAllRxID;
  ops->task = can_vTask;
  ops->readHeld = can_vReadHeld;
}

void can_vFillPhysOps(CP_PHYS_OPS* ops) {
  ops->canSetBusParams = physCanSet;
  ops->canGetBusParams = physCanGet;
}
