// The ComParam command (client message type 5): [0] 5, [1-2] link, [3-6]
// hCop, [7] sub-type, [8-9] not read, [10-11] data length, data from [12].
#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/comparam_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/server_msg.h"

namespace {

constexpr uint32_t kHeader = 12;

// Sets applied to the protocol layer after they were stored.
uint16_t applyToLayer(FW_LINK* link, uint16_t result) {
  return result == 0 ? PDU_SetComParams(link->linkNumber) : result;
}

uint16_t setUrid(FW_LINK* link, uint32_t length, const uint8_t* data) {
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  if (link->linkType == LINK_TYPE_MONITOR || link->linkType == LINK_TYPE_KW1281_KLINE) {
    return PDU_ACK_URID_NOT_SUPPORTED;
  }
  // A table must carry its count byte and at least one whole entry, so the
  // layer never reads beyond the data.
  const uint32_t entry = p.uridEntryLength != 0 ? p.uridEntryLength : p.defaultUridLength;
  bool ok = length >= 1 + entry;
  ok = ok && PDU_SetURID_TABLE(link->linkNumber, data[0], length - 1, data + 1);
  LOG_Printf(LOG_ubLogSwitch, ok ? "%d setting URID table successful" : "%d setting URID table failed",
             link->linkNumber);
  return ok ? 0 : PDU_ACK_URID_FAILED;
}

// Carries out the sub-type; leaves the outcome in the default channel's
// send state (SEND_ERROR with a code, a read-back, or SEND_COP_ACK).
void runSubType(FW_LINK* link, PROT_CHANNEL* ch, uint8_t subType, uint32_t length,
                const uint8_t* data) {
  uint16_t error = 0;
  switch (subType) {
    case VCI_TYP_PARAM_ALTL:
      error = PDU_SetComParamsALTL(link, length, data, 1);
      LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_ALTL error: %d", error);
      error = applyToLayer(link, error);
      break;
    case VCI_TYP_PARAM_PL:
      LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_PL");
      error = PDU_SetComParamsPL(link, length, data);
      break;
    case VCI_TYP_PARAM_URID: error = setUrid(link, length, data); break;
    case VCI_TYP_PARAM_SINGLE:
      error = PDU_SetSingleComParam(data, length, link);
      LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_SINGLE error: %d", error);
      error = applyToLayer(link, error);
      break;
    case VCI_TYP_PARAM_ALTL_R:
      LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_ALTL_R...");
      ch->rub_SendMsg = SEND_PARAM_ALTL;
      return;
    case VCI_TYP_PARAM_PL_R: ch->rub_SendMsg = SEND_PARAM_PL; return;
    default: error = PDU_ACK_PARAM_SUBTYPE; break;
  }
  if (error != 0) {
    ch->rub_SendMsg = SEND_ERROR;
    ch->error = error;
  }
}

}  // namespace

void PDU_vHandleComParamCmd(FW_LINK* link, USER_MSG* msg) {
  if (link == nullptr || msg == nullptr || msg->data == nullptr) return;
  const uint8_t* body = msg->data;
  const uint32_t bodyLength = msg->length > 0 ? static_cast<uint32_t>(msg->length) : 0;
  LOG_Printf(LOG_ubLogSwitch, "VCI_CMD_PARAM");
  if (bodyLength < kHeader) {  // the dispatcher refuses these; never read past the body
    return;
  }
  link->hCop = PDU_ulReadBigEndian(body + 3, 4);
  const uint8_t subType = body[7];
  uint32_t length = PDU_ulReadBigEndian(body + 10, 2);
  bool truncated = false;
  if (length > bodyLength - kHeader) {
    length = bodyLength - kHeader;
    truncated = true;
  }
  const uint16_t linkNumber = static_cast<uint16_t>(link->linkNumber);
  PDU_PutUserMsg_ACK(linkNumber, PDU_ACK_COP_STARTED, link->hCop, 0);
  // A link whose default channel could not be created still answers,
  // through a channel record of its own.
  PROT_CHANNEL spare{};
  spare.link = link;
  spare.linkNumber = linkNumber;
  spare.respTimeStamp = 0xFFFFFFFFu;
  spare.respInfo = 0xFFFFFFFFu;
  spare.controllerNumber = link->controllerNumber;
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  if (ch == nullptr) ch = &spare;
  ch->rub_SendMsg = SEND_COP_ACK;
  ch->error = 0;
  if (truncated) {
    ch->rub_SendMsg = SEND_ERROR;
    ch->error = PDU_ACK_COMPARAM_INVALID;
  } else {
    runSubType(link, ch, subType, length, body + kHeader);
  }
  if (ch->rub_SendMsg == SEND_ERROR) {
    PDU_PutUserMsg_COP(ch, linkNumber);
    ch->rub_SendMsg = SEND_COP_ACK;
  }
  PDU_PutUserMsg_COP(ch, linkNumber);
}
