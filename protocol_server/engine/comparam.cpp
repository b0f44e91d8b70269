#include "protocol_server/engine/comparam.h"

#include "protocol_server/engine/log.h"

void CP_vAssignStorage(FW_LINK* link) {
  // The set records come with the ComParam module; until then a link has
  // none and its layers run with their own defaults.
  link->transport = nullptr;
  link->application = nullptr;
  link->transportBackup = nullptr;
  link->applicationBackup = nullptr;
}

void CP_vLoadDefaults(FW_LINK* /*link*/) {}

const uint8_t* CP_pubDefaultUridTable(LINK_TYPE /*type*/, uint32_t* length) {
  *length = 0;
  return nullptr;
}

uint16_t PDU_uwGetAltlParamLength(FW_LINK* /*link*/) { return 0; }

uint16_t PDU_uwGetPlParamLength(FW_LINK* /*link*/) { return 0; }

uint16_t copyComParamsALTLFromInternalStructureToUserMsg(uint8_t* /*dest*/, FW_LINK* /*link*/,
                                                         uint32_t /*length*/,
                                                         PROT_CHANNEL* /*channel*/) {
  return 0;
}

uint16_t copyComParamsPLFromInternalStructureToUserMsg(uint8_t* /*dest*/, FW_LINK* /*link*/,
                                                       uint32_t /*length*/) {
  return 0;
}

void PDU_vHandleComParamCmd(FW_LINK* /*link*/, USER_MSG* /*msg*/) {
  LOG_Printf(LOG_ubLogSwitch, "VCI_CMD_PARAM");
}

uint32_t CP_ulCyclicRespTimeout(FW_LINK* /*link*/) { return 0; }
