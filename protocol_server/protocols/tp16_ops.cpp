// The TP1.6 layer as the engine, the tester present and the controller
// layer call it: its entries in the operation tables of LINK_TYPE 5.
#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/tp16.h"
#include "protocol_server/engine/tester_present_ops.h"

namespace {

int32_t opCreate(PROT_CHANNEL* ch) { return TP16_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { TP16_vInitCom(ch); }
void opDestroy(PROT_CHANNEL* ch) { TP16_vDestroy(ch); }
// The block arrives untyped, so the cast back to TP16_CONTROL is what lets delete run the right
// destructor; a null block is harmless here.
void opFreeBlock(void* block) { delete static_cast<TP16_CONTROL*>(block); }

// Returns 0 and leaves the layer untouched when the link or its transport is missing. The 1 says
// only that the parameters were handed over, since TP16_vSetComParams reports nothing back.
int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  TP16_vSetComParams(ch, &link->transport->p89);
  return 1;
}

void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) { TP16_SetURID(ch, entry, length); }
uint32_t opGetUrid(PROT_CHANNEL* ch, uint8_t* out, uint32_t room) { return TP16_GetURID(ch, out, room); }

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  return b != nullptr ? b->URID : TP16_URID_UNSET;
}

void opRemove(PROT_CHANNEL* ch) { TP16_vRemoveRxIds(ch, 0); }
void opReset(PROT_CHANNEL* ch) { TP16_ResetCom(ch); }

// Initialisation has to come first: run after the request, it would work on a connection attempt
// already under way.
void opConnect(PROT_CHANNEL* ch) {
  TP16_vInitCom(ch);
  TP16_vConReq(ch);
}

void opDisconnect(PROT_CHANNEL* ch) { TP16_vDisConReq(ch); }
void opTask(PROT_CHANNEL* ch) { TP16_vTask(ch); }
void opSetInProcess(PROT_CHANNEL* ch) { TP16_vSetInProcess(ch); }

// Without a control block it returns false before writing to fields, so the caller must not read
// them then.
bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->URID;
  fields->acceptanceId = b->matchResult;
  PDU_vResultWindow(ch, fields, b->buffer, TP16_BUFFER_SIZE);
  PDU_vResultIdentifier(ch, fields);
  return true;
}

// Only data requests reach the layer. The time reported in left is dropped here, whereas
// testerPresentSend passes it on as a delay.
uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  if (request->kind != PDU_REQ_DATA) return PDU_REQ_REFUSED;
  uint32_t left = 0;
  return PDU_ubRequestResult(TP16_ubAppReq(ch, request->data, request->length, &left));
}

void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  int32_t result = 0;
  uint32_t header = 0;
  uint32_t time = 0;
  const int32_t e = TP16_ubAppInd(ch, &result, &header, &time);
  out->result = result;
  // Keeps the low 16 bits only, so a negative code such as -1 would read as 65535.
  out->error = static_cast<uint16_t>(e);
  out->header = header;
  // With result 0 the channel keeps the time stamp and response info of the previous fetch.
  if (result != 0) {
    ch->respTimeStamp = time;
    TP16_CONTROL* b = TP16_pBlock(ch);
    if (b != nullptr) ch->respInfo = b->CPM_XQTP_PhysRespIdCon;
  }
}

// A missing block answers 0 to every query, which a caller cannot tell from "not closed" or "no
// time left".
uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return 0;
  switch (what) {
    case PDU_CTL_CONNECTION_CLOSED:
      // The range test relies on the enum order: every state numbered from TP16_WAIT_DC_ECU to
      // TP16_WAIT_DC_CONF counts as closed, so a state inserted between them would too.
      return b->TpState == TP16_CLOSED || (b->TpState >= TP16_WAIT_DC_ECU && b->TpState <= TP16_WAIT_DC_CONF) ? 1 : 0;
    case PDU_CTL_STATE_TIMER_REMAINING: return TIMER_ulGetRemaining(&b->stateTimer);
    case PDU_CTL_NRC_ARRIVED:
      // Flags are only set here, never cleared. For example, 0x78 sets rc78Pending and leaves the
      // other two alone, while 0x22 changes nothing.
      if (arg == 0x21) b->rc21Pending = 1;
      else if (arg == 0x23) b->rc23Pending = 1;
      else if (arg == 0x78) b->rc78Pending = 1;
      return 0;
    default: return 0;
  }
}

// Received traffic restarts the tester present before the frame is processed, whatever the layer
// then makes of it.
void canIndication(PROT_CHANNEL* ch, const CAN_FRAME* frame) {
  TP16_vTrafficRestartsTesterPresent(ch, PDU_ubTesterPresentSendType(ch));
  TP16_ubCanInd(frame->data, ch, frame->length, frame->timestamp);
}

// Sent frames restart the tester present as well; the layer gets just the length and time stamp,
// not the data.
void canConfirmation(PROT_CHANNEL* ch, const CAN_FRAME* entry) {
  TP16_vTrafficRestartsTesterPresent(ch, PDU_ubTesterPresentSendType(ch));
  TP16_vCanCon(ch, entry->length, entry->timestamp);
}

PDU_LAYER_OPS makeLayerOps() {
  // Value-initialisation gives any entry not assigned below a defined default instead of an
  // indeterminate value.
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

// Needs static lifetime because TP16_vInstall registers its address, not a copy.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();

// The tester present goes out only over an established connection; the
// time left in the state timer delays the next period.
bool testerPresentSend(PROT_CHANNEL* ch, uint8_t, const uint8_t* data, uint32_t length, uint32_t* extraDelay) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  // States numbered below TP16_OPENED are refused by enum order, the three disconnect states by
  // name.
  if (b == nullptr || b->TpState < TP16_OPENED || b->TpState == TP16_WAIT_DC_ECU ||
      b->TpState == TP16_SEND_DC || b->TpState == TP16_WAIT_DC_CONF)
    return false;
  uint32_t left = 0;
  // Any result other than 1 counts as not sent, and extraDelay then keeps the caller's value.
  if (TP16_ubAppReq(ch, data, length, &left) != 1) return false;
  if (extraDelay != nullptr) *extraDelay = left;
  return true;
}

const PDU_TESTER_PRESENT_OPS kTesterPresentOps = [] {
  PDU_TESTER_PRESENT_OPS ops{};
  ops.send = testerPresentSend;
  return ops;
}();

}  // namespace

// All three registrations use the same link type, so engine, controller and tester present reach
// the same layer.
void TP16_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_TP16, &kLayerOps);
  can_vSetLayerHandlers(LINK_TYPE_TP16, canIndication, canConfirmation);
  PDU_vSetTesterPresentOps(LINK_TYPE_TP16, &kTesterPresentOps);
}
