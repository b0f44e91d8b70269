// KWP2000 on K-line as the engine calls it: its entries in the operation
// table of LINK_TYPE 0 and the K-line open and close of the controller
// table.
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/layer_results.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/protocols/kline_layers.h"
#include "protocol_server/protocols/kwp2000_kline.h"

#include "protocol_server/engine/tester_present_ops.h"

namespace {

// Shortest URID table entry that opSetUrid passes on; a shorter one is dropped without any report.
constexpr uint32_t kUridEntryLength = 8;

void opStartup() { KWP2000_vInit(); }
void opShutdown() { KWP2000_vExit(); }
int32_t opCreate(PROT_CHANNEL* ch) { return KWP2000_Create(ch); }

// Empties only the pending response. The rest of the block keeps its values, and a channel without
// a block is left alone.
void opInit(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return;
  b->responseLength = 0;
  b->resultReady = 0;
}

void opDestroy(PROT_CHANNEL* ch) { KWP2000_vDestroy(ch); }
void opReset(PROT_CHANNEL* ch) { KWP2000_vDropOwner(ch); }
// The engine hands the block back as void*, so it must be cast to its real type before delete.
void opFreeBlock(void* block) { delete static_cast<KWP2000_BLOCK*>(block); }

int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  return KWP2000_SetComParams(ch, &link->transport->k88);
}

void opSetUrid(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length) {
  if (entry != nullptr && length >= kUridEntryLength) KWP2000_SetURID(entry, ch);
}

uint32_t opUniqueResponseId(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  // A channel without a block answers with FFFFFFFE instead of a URID from its table.
  return b != nullptr ? b->urid : 0xFFFFFFFEu;
}

bool opResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return false;
  fields->uniqueResponseId = b->responseUrid;
  fields->acceptanceId = b->acceptance;
  PDU_vResultWindow(ch, fields, b->response, KWP2000_RESPONSE_SIZE);
  fields->protocolCount = b->headerLength;
  // All four header bytes are written, so nothing stale stays in the fields: with headerLength 3,
  // protocol[0] to protocol[2] come from the header and protocol[3] is 0.
  for (int i = 0; i < 4; ++i) fields->protocol[i] = i < b->headerLength ? b->header[i] : 0;
  fields->hasExtraByte = 1;
  fields->extraByte = b->checksum;
  return true;
}

uint8_t stepRequest(PROT_CHANNEL* ch, const PDU_REQUEST* request) {
  if (request->kind != PDU_REQ_DATA) return PDU_REQ_REFUSED;
  // The flag is turned round here: a request marked internal goes out with clientRequest 0, one
  // from the client with 1.
  return KWP2000_Request(ch, request->copType, request->data, request->length, request->internal != 0 ? 0 : 1)
             ? PDU_REQ_TAKEN
             : PDU_REQ_NOT_TAKEN;
}

void stepFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  int32_t length = 0;
  int32_t value = -1;
  uint16_t error = 0;
  KWP2000_DataInd(ch, &length, &value, &error);
  out->result = length;
  out->error = error;
  out->header = 0;
  // The value is a time stamp only when a response came (length above 0). Otherwise the channel
  // keeps its earlier time stamp, and the -1 set above never reaches it.
  if (length > 0) ch->respTimeStamp = static_cast<uint32_t>(value);
}

uint32_t stepControl(PROT_CHANNEL* ch, uint8_t what, uint32_t) {
  switch (what) {
    case PDU_CTL_RESULT_PENDING:
      return KWP2000_bResultPending(ch) ? 1 : 0;
    case PDU_CTL_BAUD_RATE: {
      KLINE_BUS_PARAMS bus{};
      // A controller number out of range falls back to controller 0, so the lookup stays within
      // the K-line controllers. The baud rate reads 0 when no bus parameters can be had.
      const uint8_t controller = ch->controllerNumber < KBASE_CONTROLLER_COUNT ? ch->controllerNumber : 0;
      return kbase_vGetBusParams(controller, &bus) ? bus.baudrate : 0;
    }
    default:
      return 0;
  }
}

PDU_LAYER_OPS makeLayerOps() {
  PDU_LAYER_OPS ops{};
  ops.startup = opStartup;
  ops.shutdown = opShutdown;
  ops.create = opCreate;
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.reset = opReset;
  ops.freeBlock = opFreeBlock;
  ops.setComParams = opSetComParams;
  ops.setURID = opSetUrid;
  ops.uniqueResponseId = opUniqueResponseId;
  ops.resultFields = opResultFields;
  ops.request = stepRequest;
  ops.fetch = stepFetch;
  ops.control = stepControl;
  return ops;
}

// The engine is given the address of this table, so it lives at namespace scope and not inside
// KWP2000_vInstall.
const PDU_LAYER_OPS kLayerOps = makeLayerOps();
PDU_CONTROLLER_OPS g_controllerOps{};

// The tester present of these links is an internal request: never
// concatenated, the client-request flag 0.
bool testerPresentSend(PROT_CHANNEL* ch, uint8_t, const uint8_t* data, uint32_t length, uint32_t*) {
  return KWP2000_Request(ch, PDU_COPT_SENDRECV, data, length, 0);
}
const PDU_TESTER_PRESENT_OPS kTesterPresentOps = {testerPresentSend, nullptr};

bool opInitKline(PROT_CHANNEL* ch) { return KWP2000_initKline(ch); }
void opDeinitKline(PROT_CHANNEL* ch) { KWP2000_deinitKline(ch); }

}  // namespace

// Takes over the controller table by copying the installed one and replacing its two K-line
// entries. It must therefore run after the controller layer has installed its table; entries that
// layer sets later in its own table would not show up in this copy.
void KWP2000_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_KWP2000_KLINE, &kLayerOps);
  PDU_vSetTesterPresentOps(LINK_TYPE_KWP2000_KLINE, &kTesterPresentOps);
  // The controller table comes from the controller layer; the K-line open
  // and close of a KWP2000 link are this layer's.
  const PDU_CONTROLLER_OPS* current = PDU_pControllerOps();
  // On a repeated call the installed table is already this one and needs no copy. With no table
  // installed, only the two entries set below are sure to be filled.
  if (current != nullptr && current != &g_controllerOps) g_controllerOps = *current;
  g_controllerOps.initKline = opInitKline;
  g_controllerOps.deinitKline = opDeinitKline;
  PDU_vSetControllerOps(&g_controllerOps);
}
