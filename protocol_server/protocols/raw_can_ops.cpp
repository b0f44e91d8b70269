// The raw CAN layer as the engine and the controller layer call it: its
// entries in the operation table of LINK_TYPE 3 and its CAN handlers.
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/raw_can.h"

namespace {

int32_t opCreate(PROT_CHANNEL* ch) { return RAW_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { RAW_vInitCom(ch); }
// The block arrives as an untyped pointer; the cast back is needed because deleting through void*
// is undefined behaviour.
void opFreeBlock(void* block) { delete static_cast<RAW_BLOCK*>(block); }

// Returns 0 when the link has no transport parameters yet, leaving the block's own set untouched,
// and 1 once the R8 member has been handed on.
int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  RAW_vSetComParams(ch, &link->transport->r8);
  return 1;
}

// RAW_SetURID is given no length, so the 16 bytes have to be checked here; a null or shorter entry
// is dropped without a report.
void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) {
  if (entry != nullptr && length >= RAW_URID_ENTRY_LENGTH) RAW_SetURID(entry, ch);
}

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  RAW_BLOCK* b = RAW_pBlock(ch);
  return b != nullptr ? b->urid : RAW_URID_NONE;
}

void opInsert(PROT_CHANNEL* ch) { RAW_vInsertRxIds(ch); }
void opRemove(PROT_CHANNEL* ch) { RAW_vRemoveRxIds(ch); }
void opReset(PROT_CHANNEL* ch) { RAW_ResetCom(ch); }
void opTask(PROT_CHANNEL* ch) { RAW_vTask(ch); }

void opSetInProcess(PROT_CHANNEL* ch) {
  RAW_BLOCK* b = RAW_pBlock(ch);
  if (b != nullptr) b->appState = RAW_APP_BUSY;
}

bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  RAW_BLOCK* b = RAW_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->urid;
  fields->acceptanceId = b->acceptanceID;
  PDU_vResultWindow(ch, fields, b->store, RAW_STORE_SIZE);
  PDU_vResultIdentifier(ch, fields);
  return true;
}

// Any nonzero answer of the layer counts as taken. A kind other than data or sequence is refused
// outright, which the engine can tell apart from a request the layer did not take this time.
uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  uint8_t taken = 0;
  if (request->kind == PDU_REQ_DATA)
    taken = RAW_ubDataReq(request->length, ch, request->data, request->flags);
  else if (request->kind == PDU_REQ_SEQUENCE)
    taken = RAW_ubStartSequence(request->length, ch, request->data);
  else
    return PDU_REQ_REFUSED;
  return taken != 0 ? PDU_REQ_TAKEN : PDU_REQ_NOT_TAKEN;
}

// Error and header are cleared first because no branch sets them. The channel's response time
// changes only with a result; idle and busy both come out as length 0, a failure as
// PDU_FETCH_FAILED.
void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  uint32_t timestamp = 0;
  uint32_t length = 0;
  out->error = 0;
  out->header = 0;
  switch (RAW_ubAppInd(&timestamp, &length, ch)) {
    case RAW_APP_RESULT:
      out->result = static_cast<int32_t>(length);
      ch->respTimeStamp = timestamp;
      break;
    case RAW_APP_ERROR:
      out->result = PDU_FETCH_FAILED;
      break;
    default:
      out->result = 0;
      break;
  }
}

uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t) {
  RAW_BLOCK* b = RAW_pBlock(ch);
  if (b == nullptr) return 0;
  switch (what) {
    case PDU_CTL_SET_IDLE:
      b->appState = RAW_APP_IDLE;
      return 0;
    case PDU_CTL_DROP_SEQUENCE:
      // The ComPrimitive has ended: its sequence must not go on later.
      RAWSEQ_vStop(&b->player);
      // Only the transmit side goes back to idle here; appState keeps its value, so a result
      // already waiting can still be fetched.
      b->txState = RAW_TX_IDLE;
      b->requestLength = 0;
      return 0;
    default:
      return 0;
  }
}

void canIndication(PROT_CHANNEL* ch, const CAN_FRAME* frame) {
  RAW_vCanDataInd(ch, frame->identifier, frame->data, frame->length, (frame->flags & CAN_FLAG_29BIT) != 0,
                  frame->timestamp);
}

void canConfirmation(PROT_CHANNEL* ch, const CAN_FRAME* entry) { RAW_vCanDataCon(ch, entry->timestamp); }

PDU_LAYER_OPS makeLayerOps() {
  PDU_LAYER_OPS ops{};
  ops.create = opCreate;
  ops.init = opInit;
  ops.freeBlock = opFreeBlock;
  ops.setComParams = opSetComParams;
  ops.setURID = opSetUrid;
  ops.uniqueResponseId = opUniqueResponseId;
  ops.insertRxIds = opInsert;
  ops.removeRxIds = opRemove;
  ops.reset = opReset;
  ops.task = opTask;
  ops.setInProcess = opSetInProcess;
  ops.resultFields = opResultFields;
  ops.request = stepRequest;
  ops.fetch = stepFetch;
  ops.control = stepControl;
  return ops;
}

// The engine is handed the address of this table, so it needs static lifetime. It is filled by a
// function call at start-up, so RAW_vInstall must not run from another file's static initialiser.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();

}  // namespace

void RAW_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_RAW_CAN, &kLayerOps);
  can_vSetLayerHandlers(LINK_TYPE_RAW_CAN, canIndication, canConfirmation);
}
