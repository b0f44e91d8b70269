// The ISO 15765-2 layer as the engine and the controller layer call it:
// its entries in the operation tables of LINK_TYPE 1 and its CAN handlers.
#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/tester_present_ops.h"
#include "protocol_server/protocols/iso15765.h"

namespace {

int32_t opCreate(PROT_CHANNEL* ch) { return TP_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { TP_vInitCom(ch); }
// The engine hands the block over as void*, so the cast is needed for delete to see the real type;
// the block must therefore have come from new TP_BLOCK.
void opFreeBlock(void* block) { delete static_cast<TP_BLOCK*>(block); }

// Returns 0 and leaves the layer's parameters alone when the link or its transport set is missing,
// and 1 once the I49 set has been passed on.
int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  TP_vSetComParams(ch, &link->transport->i49);
  return 1;
}

constexpr uint32_t kUridEntryLength = 22;

void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) {
  // TP_SetURID receives no length, so this is where a short entry is stopped: 21 bytes are dropped
  // silently, 22 or more are passed on.
  if (entry != nullptr && length >= kUridEntryLength) TP_SetURID(ch, entry);
}

void opInsert(PROT_CHANNEL* ch) { TP_vInsertRxIds(ch); }
void opRemove(PROT_CHANNEL* ch) { TP_vRemoveRxIds(ch); }
void opReset(PROT_CHANNEL* ch) { TP_ResetCom(ch); }
void opTask(PROT_CHANNEL* ch) { TP_vTask(ch, 0); }
void opSetInProcess(PROT_CHANNEL* ch) { TP_vSetInProcess(ch); }

// Without a block the result is false and fields stays untouched, so the caller must test the
// return value before reading it.
bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  TP_BLOCK* b = TP_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->urid;
  fields->acceptanceId = b->acceptance;
  PDU_vResultWindow(ch, fields, b->rxBuffer, TP_BUFFER_SIZE);
  PDU_vResultIdentifier(ch, fields);
  return true;
}

uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  // Refused means the kind is not handled here at all, while not taken means TP_ubDataReq returned
  // 0 for a data request.
  if (request->kind != PDU_REQ_DATA) return PDU_REQ_REFUSED;
  return TP_ubDataReq(ch, request->requestMode, request->length, request->data, 0) ? PDU_REQ_TAKEN
                                                                                   : PDU_REQ_NOT_TAKEN;
}

// Folds the layer's outcome into one number: the length for a result, PDU_FETCH_FAILED for an
// error, and 0 for idle and busy alike.
void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  uint32_t timestamp = 0;
  uint32_t identifier = 0;
  uint32_t length = 0;
  out->error = 0;
  out->header = 0;
  switch (TP_ubAppInd(ch, &timestamp, &identifier, &length)) {
    case TP_APP_RESULT:
      out->result = static_cast<int32_t>(length);
      // Stamp and identifier are stored only with a result, so polling a busy or failed layer
      // keeps those of the previous response.
      ch->respTimeStamp = timestamp;
      ch->respInfo = identifier;
      break;
    case TP_APP_ERROR:
      out->result = PDU_FETCH_FAILED;
      break;
    default:
      out->result = 0;
      break;
  }
}

uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  (void)arg;
  TP_BLOCK* b = TP_pBlock(ch);
  switch (what) {
    case PDU_CTL_SET_IDLE:
      // Only the application state changes; tpState, the timer and the buffers keep their values.
      if (b != nullptr) b->appState = TP_APP_IDLE;
      return 0;
    case PDU_CTL_BAUD_DETECT_OWNER:
      can_vSetBaudDetectOwner(ch);
      return 0;
    case PDU_CTL_BAUD_RATE: {
      CAN_BUS_PARAMS params;
      std::memset(&params, 0, sizeof params);
      // 0 tells the caller that no baud rate has been detected.
      return can_bGetDetectedBaudrate(ch, &params) ? params.baudrate : 0;
    }
    default:
      return 0;
  }
}

void canIndication(PROT_CHANNEL* ch, const CAN_FRAME* frame) {
#if ZV_WITH_CANFD
  // With CAN FD built in, every flag but the 29-bit one is masked off before the transport sees
  // the frame.
  const uint8_t flags = frame->flags & CAN_FLAG_29BIT;
#else
  const uint8_t flags = frame->flags;
#endif
  TP_vCanDataInd(ch, frame->length, frame->identifier, flags, frame->timestamp, frame->data, frame->deviceTime);
}

void canConfirmation(PROT_CHANNEL* ch, const CAN_FRAME* entry) {
  TP_vCanDataCon(ch, entry->data, entry->timestamp, entry->deviceTime);
}

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  TP_BLOCK* b = TP_pBlock(ch);
  return b != nullptr ? b->urid : TP_URID_UNSET;
}

PDU_LAYER_OPS makeLayerOps() {
  // The empty braces null every operation that is not assigned below.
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

// The engine is given this table's address, so it needs static lifetime; it is filled by a
// function call, so TP_vInstall should not run from another file's static initializer.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();

// The unnamed last parameter is never written, so a caller gets nothing back through it.
bool tpSend(PROT_CHANNEL* ch, uint8_t requestMode, const uint8_t* data, uint32_t length, uint32_t*) {
  return TP_ubDataReq(ch, requestMode, length, data, 0) != 0;
}

bool tpSendSingleFrame(PROT_CHANNEL* ch, const uint8_t* data, uint8_t length) {
  return TP_ubSendSingleFrame(data, length, ch) != 0;
}

const PDU_TESTER_PRESENT_OPS kTesterPresentOps = {tpSend, tpSendSingleFrame};

}  // namespace

void TP_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_ISO15765, &kLayerOps);
  PDU_vSetTesterPresentOps(LINK_TYPE_ISO15765, &kTesterPresentOps);
  can_vSetLayerHandlers(LINK_TYPE_ISO15765, canIndication, canConfirmation);
}
