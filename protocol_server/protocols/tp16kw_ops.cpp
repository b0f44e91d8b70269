// The KW1281-on-TP1.6 layer as the engine, the tester present and the
// controller layer call it: its entries in the operation tables of
// LINK_TYPE 7.
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/tp16kw.h"
#include "protocol_server/engine/tester_present_ops.h"

namespace {

// The functions from here to canConfirmation give the layer's calls the signatures the tables
// expect. They hold no state of their own, since what a connection needs lies in the
// TP16KW_CONTROL block behind the channel.
int32_t opCreate(PROT_CHANNEL* ch) { return TP16KW_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { TP16KW_vInitCom(ch); }
void opDestroy(PROT_CHANNEL* ch) { TP16KW_vDestroy(ch); }
// The engine knows the block as void*, so the cast back to its real type is needed for delete to
// run the right destructor. The pointer must be a TP16KW_CONTROL made with new; null does nothing.
void opFreeBlock(void* block) { delete static_cast<TP16KW_CONTROL*>(block); }

// Takes the two parameter sets together or not at all: with the link or either set missing it
// returns 0 before the layer is called, so the layer is not handed half a configuration.
int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr || link->application == nullptr) return 0;
  TP16KW_vSetComParams(ch, &link->transport->q82, &link->application->k63);
  return 1;
}

void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) { TP16KW_SetURID(ch, entry, length); }
uint32_t opGetUrid(PROT_CHANNEL* ch, uint8_t* out, uint32_t room) { return TP16KW_GetURID(out, room, ch); }

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  return b != nullptr ? b->URID : TP16_URID_UNSET;
}

void opRemove(PROT_CHANNEL* ch) { TP16KW_vRemoveRxIds(ch, 0); }
void opReset(PROT_CHANNEL* ch) { TP16KW_ResetCom(ch); }

// Without the client's URID entry the set-up goes out on the entry's empty
// identifiers and without comfort diagnosis; the client learns why here.
void logMissingUrid(PROT_CHANNEL* ch, const TP16KW_CONTROL* b) {
  if (b->uridGiven != 0) return;
  LOG_Printf(LOG_ubLogSwitch, "%d TP16KW set-up without URID entry: CAN-ID %lX, no comfort diagnosis",
             ch->linkNumber, static_cast<unsigned long>(b->CPM_XQTP_PhysReqIdSetup));
}

// The layer is initialised afresh only out of TP16KW_CLOSED, before the request is made. In any
// other state the request goes straight through, so a connection that is up or closing is not
// initialised under its own feet.
uint8_t connect(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b != nullptr && b->TpState == TP16KW_CLOSED) {
    logMissingUrid(ch, b);
    TP16KW_vInitCom(ch);
  }
  return TP16KW_vConReq(ch);
}

// A connect the layer refuses with a code of its own (the comfort
// identifier is taken by another connection on the bus, or the address is
// out of the bus class's range) is not tried again: it ends the StartComm
// with that code. Any other refusal is a layer still busy closing.
uint8_t connectOutcome(PROT_CHANNEL* ch) {
  if (connect(ch) != 0) return PDU_REQ_TAKEN;
  const TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  // The error is read after the request, because the request may have set it. Codes from
  // TP16KW_E_SETUP upward are final; a lower code or an absent block yields PDU_REQ_NOT_TAKEN.
  return b != nullptr && b->error >= TP16KW_E_SETUP ? PDU_REQ_REFUSED : PDU_REQ_NOT_TAKEN;
}

// Drops the outcome of the request. A caller that has to tell a refusal from a busy layer goes
// through stepRequest, which uses connectOutcome.
void opConnect(PROT_CHANNEL* ch) { connect(ch); }
void opDisconnect(PROT_CHANNEL* ch) { TP16KW_vDisConReq(ch); }
void opTask(PROT_CHANNEL* ch) { TP16KW_vTask(ch); }
void opSetInProcess(PROT_CHANNEL* ch) { TP16KW_vSetInProcess(ch); }

// Returns false without touching the fields when the channel has no block, so the caller must not
// use them then.
bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->URID;
  fields->acceptanceId = b->acceptanceId;
  PDU_vResultWindow(ch, fields, b->msg, TP16KW_BUFFER_SIZE);
  PDU_vResultIdentifier(ch, fields);
  return true;
}

uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  switch (request->kind) {
    case PDU_REQ_CONNECT: return connectOutcome(ch);
    case PDU_REQ_DISCONNECT: return TP16KW_vDisConReq(ch) != 0 ? PDU_REQ_TAKEN : PDU_REQ_NOT_TAKEN;
    case PDU_REQ_DATA: {
      // The last argument is 0 for a request of the client and 1 for the tester present message
      // sent by testerPresentSend; otherwise both take the same way into the layer.
      return PDU_ubRequestResult(TP16KW_ubAppReq(ch, request->data, request->length, 0));
    }
    default: return PDU_REQ_REFUSED;
  }
}

void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  int32_t result = 0;
  uint32_t header = 0;
  uint32_t time = 0;
  const int32_t e = TP16KW_ubAppInd(ch, &result, &header, &time);
  out->result = result;
  out->error = static_cast<uint16_t>(e);
  out->header = header;
  // Time stamp and response identifier are stored in the channel only along with a positive
  // result. After a fetch with 0 or a negative result the channel keeps the values of the answer
  // before.
  if (result > 0) {
    ch->respTimeStamp = time;
    TP16KW_CONTROL* b = TP16KW_pBlock(ch);
    if (b != nullptr) ch->respInfo = b->CPM_XQTP_PhysRespIdCon;
  }
}

// One entry serves queries and commands. A 0 is therefore ambiguous: it is the answer of a query,
// the fixed return of a command, and also the reply for a missing block or an unknown code.
uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return 0;
  switch (what) {
    case PDU_CTL_ACK_ANSWER: return b->ackAnswer;
    case PDU_CTL_CONN_REPORT: return b->finalize;
    case PDU_CTL_CLEAR_CONN_REPORT: b->finalize = 0; return 0;
    case PDU_CTL_BLOCK_COUNT: return TP16KW_ulIdleRecords(b);
    case PDU_CTL_SELECT_BLOCK: return TP16KW_ulSelectIdleRecord(b, arg);
    case PDU_CTL_CLEAR_BLOCKS: b->idleLength = 0; return 0;
    case PDU_CTL_WAIT_NEXT_BLOCK: TP16KW_vWaitNextBlock(ch); return 0;
    case PDU_CTL_STORE_ACCEPTANCE: b->acceptanceId = arg; return 0;
    case PDU_CTL_IDLE_COLLECT: return b->idleCollect;
    case PDU_CTL_CONNECTION_OPEN:
      // The range test relies on the order of the state enumerators: both ends count as open, and
      // a state inserted between them would count as open too.
      return b->TpState >= TP16KW_OPENED && b->TpState <= TP16KW_WAIT_DIR_CHANGE_CONF ? 1 : 0;
    default: return 0;
  }
}

void canIndication(PROT_CHANNEL* ch, const CAN_FRAME* frame) {
  TP16KW_ubCanInd(frame->data, ch, frame->length, frame->timestamp);
}

void canConfirmation(PROT_CHANNEL* ch, const CAN_FRAME* entry) {
  TP16KW_vCanCon(ch, entry->length, entry->timestamp);
}

// The braces set the entries to null first, so an operation that is not assigned below stays a
// null pointer and not a random address.
PDU_LAYER_OPS makeLayerOps() {
  PDU_LAYER_OPS ops{};
  ops.create = opCreate;
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.freeBlock = opFreeBlock;
  ops.setComParams = opSetComParams;
  ops.setURID = opSetUrid;
  ops.getURID = opGetUrid;
  ops.uniqueResponseId = opUniqueResponseId;
  ops.removeRxIds = opRemove;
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

// The install function hands out the address of this table, not a copy, so it has to live as long
// as the program.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();

// Only a return of exactly 1 counts as sent. The two unnamed parameters belong to the common
// signature and have no use in this layer.
bool testerPresentSend(PROT_CHANNEL* ch, uint8_t, const uint8_t* data, uint32_t length, uint32_t*) {
  return TP16KW_ubAppReq(ch, data, length, 1) == 1;
}

const PDU_TESTER_PRESENT_OPS kTesterPresentOps = [] {
  PDU_TESTER_PRESENT_OPS ops{};
  ops.send = testerPresentSend;
  return ops;
}();

}  // namespace

// Makes the layer reachable: the tables and CAN handlers are entered under one link type. It has
// to run before a channel of that type is used.
void TP16KW_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_KW1281_TP16, &kLayerOps);
  can_vSetLayerHandlers(LINK_TYPE_KW1281_TP16, canIndication, canConfirmation);
  PDU_vSetTesterPresentOps(LINK_TYPE_KW1281_TP16, &kTesterPresentOps);
}
