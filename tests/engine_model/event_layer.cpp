#include "tests/engine_model/event_layer.h"

#include <algorithm>
#include <deque>

#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/tester_present_ops.h"

namespace zv::model {
namespace {

using Bytes = std::vector<uint8_t>;

EventLayerHooks g_hooks;

struct Block {
  std::deque<Bytes> results;  // answers the running ComPrimitive took, for the engine's next fetch
  std::deque<uint32_t> acceptances;
  Bytes result;
  uint32_t acceptance = 0;
  bool underWay = false;     // an answer has begun and is not whole yet (for a failure's report)
  // The hand-over of the running ComPrimitive's request (0: none; the
  // engine's reset at its end makes its request an ended one's).
  uint64_t running = 0;
};

Block* block(PROT_CHANNEL* ch) { return static_cast<Block*>(ch->controlBlock); }

int32_t create(PROT_CHANNEL* ch) {
  ch->controlBlock = new Block;
  return 0;
}
void freeBlock(void* b) { delete static_cast<Block*>(b); }
int32_t setComParams(PROT_CHANNEL*, FW_LINK*) { return 1; }
void setUrid(PROT_CHANNEL*, const uint8_t*, uint32_t) {}
uint32_t uniqueResponseId(PROT_CHANNEL*) { return 0x100; }
void reset(PROT_CHANNEL* ch) { block(ch)->running = 0; }
// A closed link's layer hears nothing more of what was on the bus.
void closed(PROT_CHANNEL* ch) { *block(ch) = Block{}; }
void nothing(PROT_CHANNEL*) {}

bool resultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* f) {
  Block* b = block(ch);
  *f = PDU_RESULT_FIELDS{};
  f->uniqueResponseId = 0x100;
  f->acceptanceId = b->acceptance;
  f->data = b->result.data();
  f->length = std::min<uint32_t>(ch->resultLength, static_cast<uint32_t>(b->result.size()));
  return true;
}

// The engine's tester present goes out as any request does.
uint64_t g_handOvers = 0;

void handOver(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  block(ch)->running = ++g_handOvers;
  g_hooks.handOver(ch, Bytes(data, data + length), g_handOvers);
}

bool sendTesterPresent(PROT_CHANNEL* ch, uint8_t, const uint8_t* data, uint32_t length, uint32_t*) {
  handOver(ch, data, length);
  return true;
}
const PDU_TESTER_PRESENT_OPS g_testerPresent = {sendTesterPresent, nullptr};

uint8_t request(PROT_CHANNEL* ch, const PDU_REQUEST* r) {
  if (r->data != nullptr && r->length != 0) handOver(ch, r->data, r->length);
  return PDU_REQ_TAKEN;
}

bool a163(const FW_LINK* L) { return L->linkType == LINK_TYPE_ISO15765 || L->linkType == LINK_TYPE_KWP2000_KLINE; }

// The engine's fetch: the next answer the running ComPrimitive took.
void fetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  Block* b = block(ch);
  *out = PDU_FETCH{};
  if (b->results.empty()) return;
  b->result = b->results.front();
  b->acceptance = b->acceptances.front();
  b->results.pop_front();
  b->acceptances.pop_front();
  out->result = static_cast<int32_t>(b->result.size());
}

uint32_t control(PROT_CHANNEL*, uint8_t, uint32_t) { return 0; }

PDU_LAYER_OPS makeOps() {
  PDU_LAYER_OPS ops{};
  ops.create = create;
  ops.freeBlock = freeBlock;
  ops.setComParams = setComParams;
  ops.setURID = setUrid;
  ops.uniqueResponseId = uniqueResponseId;
  ops.reset = reset;
  ops.init = closed;
  ops.close = closed;
  ops.connect = nothing;
  ops.disconnect = nothing;
  ops.setInProcess = nothing;
  ops.resultFields = resultFields;
  ops.request = request;
  ops.fetch = fetch;
  ops.control = control;
  return ops;
}
const PDU_LAYER_OPS g_ops = makeOps();

int32_t initBusParams(void) { return 0; }
bool init(PROT_CHANNEL*, uint8_t) { return true; }
bool initAll(void) { return true; }
bool deinit(PROT_CHANNEL*) { return true; }
void deactivateAll(void) {}
bool registerFilters(PROT_CHANNEL*, uint8_t, uint8_t, const URID_ENTRY*, uint8_t, const URID_ENTRY*) { return true; }
void unregisterFilters(PROT_CHANNEL*, uint8_t) {}
int32_t removeAllRxId(uint8_t, PROT_CHANNEL*) { return 0; }
void task(void) {
  if (g_hooks.controllerTask) g_hooks.controllerTask();
}
bool initKline(PROT_CHANNEL*) { return true; }
void deinitKline(PROT_CHANNEL*) {}
uint32_t vbatt(void) { return 12000; }

const PDU_CONTROLLER_OPS g_controller = {initBusParams, init,    initAll,   deinit,      deactivateAll,
                                         registerFilters, unregisterFilters, removeAllRxId, task,
                                         nullptr,         initKline,         deinitKline,   vbatt,
                                         nullptr};

}  // namespace

void EL_vInstall(const EventLayerHooks& hooks) {
  g_hooks = hooks;
  PDU_vSetControllerOps(&g_controller);
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) {
    PDU_vSetLayerOps(static_cast<LINK_TYPE>(t), &g_ops);
    // TP2.0 keeps its connection alive in its own layer.
    PDU_vSetTesterPresentOps(static_cast<LINK_TYPE>(t), t == LINK_TYPE_TP20 ? nullptr : &g_testerPresent);
  }
  // The real layers' own tasks and read-backs would reach into this
  // layer's blocks.
  PDU_STEP_HOOKS h = PDU_rStepHooks();
  h.klineTasks = nullptr;
  h.kw1281Driver = nullptr;
  h.kw1281TesterPresentTimeout = nullptr;
  PDU_vSetStepHooks(&h);
  CP_vSetTp20LiveFields(nullptr);
}

void EL_vConfirmed(PROT_CHANNEL* ch, uint64_t handOver, uint32_t timeStamp) {
  Block* b = block(ch);
  PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED, timeStamp);
  if (handOver != b->running) return;  // its ComPrimitive has ended
  b->running = 0;
  PDU_HandleTPDataCon(ch, timeStamp);
}

void EL_vAnswerBegun(PROT_CHANNEL* ch, uint32_t timeStamp) {
  block(ch)->underWay = true;
  PDU_vLayerEvent(ch, PDU_EVENT_BEGUN, timeStamp);
  PDU_vStartMsgIndication(ch, timeStamp, 1);
}

void EL_vAnswerGivenUp(PROT_CHANNEL* ch) {
  block(ch)->underWay = false;
  PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
}

bool EL_bUnderWay(PROT_CHANNEL* ch) { return ch != nullptr && ch->controlBlock != nullptr && block(ch)->underWay; }

// A whole answer goes to the engine as it comes, as a layer hands it on: a
// negative response to the engine's handling first, then to response
// matching (which takes an owed answer when none runs).
void EL_vAnswerWhole(PROT_CHANNEL* ch, const std::vector<uint8_t>& data, uint32_t) {
  Block* b = block(ch);
  b->underWay = false;
  const uint32_t n = static_cast<uint32_t>(data.size());
  if (n >= 3 && data[0] == 0x7F) {
    const uint8_t handled = a163(ch->link) ? PDU_HandleTPNegativeResponse(ch, data.data(), n, 1)
                                           : PDU_HandleNegResp(ch, data.data(), n);
    if (handled != 0) return;
  }
  uint32_t acceptance = 0;
  if (PDU_HandleExpectedResponses(ch, 0x100, data.data(), n, &acceptance) == PDU_MATCH_NONE) return;
  b->results.push_back(data);
  b->acceptances.push_back(acceptance);
}

}  // namespace zv::model
