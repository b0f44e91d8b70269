// KW1281 on K-line as the engine calls it: its entries in the operation
// table of LINK_TYPE 6, its physical-layer set and the step hooks of both
// K-line layers.
#include <cstring>

#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/kline_layers.h"
#include "protocol_server/protocols/kw1281_kline.h"
#include "protocol_server/protocols/kwp2000_kline.h"

namespace {

void opStartup() { KW1281_vInit(); }
void opShutdown() { KW1281_vExit(); }
void opOpen(PROT_CHANNEL* ch) { KW1281_vOpen(ch); }
void opClose(PROT_CHANNEL* ch) { KW1281_vClose(ch); }
void opReset(PROT_CHANNEL*) { KW1281_vDropOwner(); }

// The driver is one global object, so the channel is not looked at. Without a link or its
// transport part there is no set to pass on, and 0 is returned.
int32_t opSetComParams(PROT_CHANNEL*, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  return KW1281_SetComParams(&link->transport->w102);
}

uint32_t opUniqueResponseId(PROT_CHANNEL*) { return 0xFFFFFFFEu; }

bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  fields->uniqueResponseId = 0xFFFFFFFEu;
  fields->acceptanceId = KW1281_ulAcceptance();
  PDU_vResultWindow(ch, fields, KW1281_pResult(), KW1281_RESULT_SIZE);
  PDU_vResultIdentifier(ch, fields);
  // The answer to a StopComm that is a single 0 is no result.
  fields->suppress = ch->link != nullptr && ch->link->rub_CopType == PDU_COPT_STOPCOMM && fields->length == 1 &&
                     fields->data[0] == 0;
  return true;
}

// Whatever is neither StartComm nor StopComm goes out as a plain request.
int32_t requestType(const PDU_REQUEST* r) {
  if (r->copType == PDU_COPT_STARTCOMM) return KW1281_REQUEST_STARTCOMM;
  if (r->copType == PDU_COPT_STOPCOMM) return KW1281_REQUEST_STOPCOMM;
  return KW1281_REQUEST_SENDREQUEST;
}

// Both refusals are decided before the driver is touched: a length of 255 passes, 256 is refused.
// PDU_REQ_NOT_TAKEN instead reports that KW1281_Request itself returned false.
uint8_t stepRequest(PROT_CHANNEL*, const PDU_REQUEST* request) {
  if (request->kind != PDU_REQ_DATA) return PDU_REQ_REFUSED;
  if (request->length > 255) return PDU_REQ_REFUSED;
  return KW1281_Request(request->data, request->length, requestType(request), request->numReceiveCycles)
             ? PDU_REQ_TAKEN
             : PDU_REQ_NOT_TAKEN;
}

void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  int32_t length = 0;
  uint16_t error = 0;
  uint32_t value = 0;
  KW1281_DataInd(&length, &error, &value);
  out->result = length;
  out->error = error;
  out->header = 0;
  // The value becomes the time stamp only with a result; after an error or an empty fetch the
  // channel keeps its earlier stamp.
  if (length > 0) {
    ch->respTimeStamp = value;
    ch->respInfo = 0;
  }
}

uint32_t stepControl(PROT_CHANNEL*, uint8_t what, uint32_t) {
  switch (what) {
    case PDU_CTL_EMPTY_RESULT:
      return KW1281_bEmptyResult() ? 1 : 0;
    case PDU_CTL_ANSWER_UNDER_WAY:
      return KW1281_bOwnerlessExchange() ? 1 : 0;
    // A closed line, or one that reports rate 0, answers 0 and leaves the driver's stored rate as
    // it was. Another rate is copied into the driver, so that both agree.
    case PDU_CTL_BAUD_RATE: {
      if (!kbase_bIsOpen()) return 0;
      const uint32_t baud = kbase_GetBaudrate();
      if (baud != 0) KW1281_driver.baud = baud;
      return baud;
    }
    default:
      return 0;
  }
}

PDU_LAYER_OPS makeLayerOps() {
  PDU_LAYER_OPS ops{};
  ops.startup = opStartup;
  ops.shutdown = opShutdown;
  ops.setComParams = opSetComParams;
  ops.uniqueResponseId = opUniqueResponseId;
  ops.open = opOpen;
  ops.close = opClose;
  ops.reset = opReset;
  ops.resultFields = opResultFields;
  ops.request = stepRequest;
  ops.fetch = stepFetch;
  ops.control = stepControl;
  return ops;
}

const PDU_LAYER_OPS kLayerOps = makeLayerOps();
CP_PHYS_OPS g_physOps{};

// Reads a packed record of at least 7 bytes: baud rate in 0 to 3, setting in 4 and 5, line
// initialisation in 6. memcpy copes with unaligned fields, which are taken in the host's byte
// order.
bool physKw1281Set(const uint8_t* kline) {
  uint32_t baud = 0;
  uint16_t setting = 0;
  std::memcpy(&baud, kline, 4);
  std::memcpy(&setting, kline + 4, 2);
  return KW1281_SetBusParams(baud, setting, kline[6], 0) == 1;
}

// The connection is tested first, so a driver that is not connected never reports busy. Idle needs
// both the channel and the driver's state machine at rest.
uint8_t driverState() {
  if (!KW1281_driver.connected) return KW1281_NOT_CONNECTED;
  if (KW1281_channel.state != 0 || KW1281_driver.state != KW1281_ST_IDLE) return KW1281_BUSY;
  return KW1281_IDLE;
}

}  // namespace

void KLINE_vTasks() {
  kbase_vTask();
  KWP2000_vTask();
  if (!KW1281_events.empty()) KW1281_InputCb();
}

void KW1281_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_KW1281_KLINE, &kLayerOps);
  // The record in force is copied first, so entries set by others survive and one entry changes.
  // On a second install the record in force is already this one and needs no copy.
  const CP_PHYS_OPS* current = CP_pPhysOps();
  if (current != nullptr && current != &g_physOps) g_physOps = *current;
  g_physOps.kw1281SetBusParams = physKw1281Set;
  CP_vSetPhysOps(&g_physOps);
}

void KLINE_vInstallLayers() {
  KWP2000_vInstall();
  KW1281_vInstall();
  // Other modules install their own hooks into the same record: only the
  // K-line entries are this layer's.
  PDU_STEP_HOOKS hooks = PDU_rStepHooks();
  hooks.klineTasks = KLINE_vTasks;
  hooks.kw1281Driver = driverState;
  hooks.kw1281TesterPresentTimeout = KW1281_TesterPresentTimeout_CallBack;
  PDU_vSetStepHooks(&hooks);
}
