// The TP2.0 layer as the engine and the controller layer call it: its
// entries in the operation table of LINK_TYPE 2 and its CAN handlers.
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/tp20.h"

namespace {

int32_t opCreate(PROT_CHANNEL* ch) { return TP20_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { TP20_InitCom(ch); }
void opDestroy(PROT_CHANNEL* ch) { TP20_vDeleteCanIds(ch); }
// The engine holds the block as a bare pointer; the cast restores its real type, which delete
// needs to destroy and free it properly.
void opFreeBlock(void* block) { delete static_cast<TP20_CONTROL*>(block); }

int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  // A link without transport parameters leaves the layer untouched and yields 0; 1 means the
  // parameters were handed on.
  if (link == nullptr || link->transport == nullptr) return 0;
  TP20_vSetComParams(ch, &link->transport->t72);
  return 1;
}

void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) { TP20_SetURID(ch, entry, length); }
uint32_t opGetUrid(PROT_CHANNEL* ch, uint8_t* out, uint32_t room) { return TP20_GetURID(ch, out, room); }

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  TP20_CONTROL* b = TP20_pBlock(ch);
  return b != nullptr ? b->URID : TP20_URID_UNSET;
}

void opReset(PROT_CHANNEL* ch) { TP20_ResetCom(ch); }

// Initialises before requesting, so the connection request starts from the state that opInit also
// sets up, not from what an earlier connection left.
void opConnect(PROT_CHANNEL* ch) {
  TP20_InitCom(ch);
  TP20_vConReq(ch);
}

void opDisconnect(PROT_CHANNEL* ch) { TP20_vDisConReq(ch); }
void opTask(PROT_CHANNEL* ch) { TP20_vTask(ch); }
void opSetInProcess(PROT_CHANNEL* ch) { TP20_vSetInProcess(ch); }

// Returns false with the fields unwritten when the channel has no TP2.0 block, so the caller must
// check the result before using them.
bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  TP20_CONTROL* b = TP20_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->URID;
  fields->acceptanceId = b->matchResult;
  PDU_vResultWindow(ch, fields, b->buffer, TP20_BUFFER_SIZE);
  // The assignments below follow this call so that their count and two header bytes stand,
  // whatever it stored there.
  PDU_vResultIdentifier(ch, fields);
  // Two protocol bytes: the answer's own header in place of the identifier's upper half.
  fields->protocolCount = 2;
  fields->protocol[0] = b->header[0];
  fields->protocol[1] = b->header[1];
  return true;
}

uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  // Only data requests reach TP20_ubAppReq; every other kind is refused here, before its data and
  // length are read.
  if (request->kind != PDU_REQ_DATA) return PDU_REQ_REFUSED;
  return PDU_ubRequestResult(TP20_ubAppReq(ch, request->data, request->length));
}

void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  int32_t length = 0;
  uint32_t flag = 0;
  uint32_t time = 0xFFFFFFFFu;
  const int32_t e = TP20_ubAppInd(ch, &length, &flag, &time);
  out->error = static_cast<uint16_t>(e);
  out->result = length;
  out->header = flag;
  // The time is taken over only along with data. A fetch that brings none keeps the previous
  // respTimeStamp instead of overwriting it with the 0xFFFFFFFF preset above.
  if (length > 0) ch->respTimeStamp = time;
}

// Only the closed query has an answer of its own. The NRC notice, which passes on just the low
// byte of arg, and any unknown code both return 0, the same value as "not closed".
uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  if (what == PDU_CTL_NRC_ARRIVED) TP20_vNrcArrived(ch, static_cast<uint8_t>(arg));
  if (what == PDU_CTL_CONNECTION_CLOSED) return TP20_bChannelClosed(ch) ? 1 : 0;
  return 0;
}

void canIndication(PROT_CHANNEL* ch, const CAN_FRAME* frame) {
  // The transport runs on classic frames with 11-bit identifiers only.
  if ((frame->flags & (CAN_FLAG_29BIT | CAN_FLAG_FD)) != 0 || frame->length > CAN_CLASSIC_DATA) return;
  TP20_ubCanInd(frame->data, ch, frame->length, frame->timestamp);
}

void canConfirmation(PROT_CHANNEL* ch, const CAN_FRAME* entry) {
  if (TP20_pBlock(ch) == nullptr) return;
  // A confirmation counts only if its bytes match what the layer has in flight. A late one for
  // another frame is logged and dropped, so it cannot move the transmit state forward.
  if (!TP20_bConfirms(ch, entry->data, entry->length)) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 confirmation of a frame not in flight ignored", ch->linkNumber);
    return;
  }
  TP20_vCanCon(ch, entry->length, entry->timestamp);
}

// The three outputs are written only when the result is true; on false they keep what the caller
// had in them.
bool liveFields(PROT_CHANNEL* ch, uint8_t* applicationType, uint8_t* infoReceive, uint8_t* infoTransmit) {
  TP20_CONTROL* b = TP20_pBlock(ch);
  // Before the link's ComParams reached the layer its copy says nothing.
  if (b == nullptr || !b->cpApplied) return false;
  *applicationType = b->cp.CPM_XQTP_ApplicationType;
  *infoReceive = b->cp.CPM_XQTP_InfoReceive;
  *infoTransmit = b->cp.CPM_XQTP_InfoTransmit;
  return true;
}

PDU_LAYER_OPS makeLayerOps() {
  // Value initialisation leaves any entry not assigned below null instead of indeterminate.
  PDU_LAYER_OPS ops{};
  ops.create = opCreate;
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.freeBlock = opFreeBlock;
  ops.setComParams = opSetComParams;
  ops.setURID = opSetUrid;
  ops.getURID = opGetUrid;
  ops.uniqueResponseId = opUniqueResponseId;
  ops.reset = opReset;
  ops.connect = opConnect;
  ops.disconnect = opDisconnect;
  ops.task = opTask;
  ops.setInProcess = opSetInProcess;
  ops.resultFields = opResultFields;
  ops.request = stepRequest;
  ops.fetch = stepFetch;
  ops.control = stepControl;
  return ops;
}

// The engine is given the address of this table, not a temporary, so it needs static lifetime.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();

}  // namespace

// Connects the layer on three sides: the engine's calls, the received frames and confirmations of
// the CAN controller, and the lookup of live ComParam values.
void TP20_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_TP20, &kLayerOps);
  can_vSetLayerHandlers(LINK_TYPE_TP20, canIndication, canConfirmation);
  CP_vSetTp20LiveFields(liveFields);
}
