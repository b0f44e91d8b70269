/*
 * Drives the engine's PDU task in a single thread against a simulated clock, a scripted protocol
 * layer and one end of a local socket pair. A test hands a message body to send(), and the engine
 * answers by calling the fake layer table, which notes requests in the channel's FakeBlock and
 * takes its responses from the queue there. What the engine writes to the client comes back
 * through drain(), which splits the byte stream into Out records and adds their text to history.
 * SetUp has to come first, then open() for a link, because the scripting methods need the channel
 * and block that the link has by then. Time stands still between calls to step() and advanceUs().
 */
#include "tests/engine_step/step_harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"

namespace zv::step {

// Simulated time in microseconds. It is static because fakeCounter is a plain function pointer
// with no fixture to ask.
uint64_t StepHarness::s_nowUs = 0;

namespace {

// Work that a test wants done from inside the engine's controller task. The closures made by
// confirm() hold a fixture pointer, so the queue is emptied in both SetUp and TearDown.
std::deque<std::function<void()>> g_controllerActions;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The shift counter is signed because the loop ends when it drops from 0 to -8. 300 is written as
// 00 00 01 2C.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Valid only between fakeCreate and fakeFree for the channel; the pointer is not checked here.
FakeBlock* fb(PROT_CHANNEL* ch) { return static_cast<FakeBlock*>(ch->controlBlock); }

// --- the fake layer, one table for every link type ---

int32_t fakeCreate(PROT_CHANNEL* ch) {
  // The channel holds the only pointer to the block, and fakeFree deletes it through the same
  // type.
  ch->controlBlock = new FakeBlock;
  return 0;
}
void fakeFree(void* block) { delete static_cast<FakeBlock*>(block); }
int32_t fakeSetComParams(PROT_CHANNEL*, FW_LINK*) { return 1; }
void fakeSetUrid(PROT_CHANNEL*, const uint8_t*, uint32_t) {}
uint32_t fakeUniqueResponseId(PROT_CHANNEL* ch) { return fb(ch)->urid; }
// Scripted fetches and answers survive a reset, so a response queued before it can still be
// fetched afterwards.
void fakeReset(PROT_CHANNEL* ch) {
  fb(ch)->resets += 1;
  fb(ch)->appState = 0;
}
void fakeConnect(PROT_CHANNEL* ch) { fb(ch)->connects += 1; }
void fakeDisconnect(PROT_CHANNEL* ch) { fb(ch)->disconnects += 1; }
void fakeWait(PROT_CHANNEL* ch) { fb(ch)->appState = 3; }

bool fakeResultFields(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* f) {
  FakeBlock* b = fb(ch);
  // Keeps the subtraction further down from wrapping below zero. An offset equal to the buffer
  // size passes and gives length 0.
  if (ch->resultOffset > b->buffer.size()) return false;
  *f = PDU_RESULT_FIELDS{};
  f->uniqueResponseId = b->urid;
  f->acceptanceId = b->acceptance;
  f->protocolCount = 4;
  // Points into the block's own buffer, so it holds only until a later fetch replaces that buffer.
  f->data = b->buffer.data() + ch->resultOffset;
  // The length is clipped to what is left: with 3 bytes buffered, offset 1 and a wanted length of
  // 10, the result is 2.
  f->length = std::min<uint32_t>(ch->resultLength,
                                 static_cast<uint32_t>(b->buffer.size() - ch->resultOffset));
  return true;
}

uint8_t fakeRequest(PROT_CHANNEL* ch, const PDU_REQUEST* r) {
  FakeBlock* b = fb(ch);
  // The bytes are copied, so a test can inspect them after the engine has let go of the request. A
  // null data pointer gives an empty range whatever the length says.
  b->requests.push_back(RequestSeen{r->kind, r->copType, r->flags,
                                    Bytes(r->data, r->data + (r->data != nullptr ? r->length : 0))});
  // Without a script each request is taken. Scripted answers are used up one per request, and then
  // the default applies again.
  if (b->answers.empty()) return PDU_REQ_TAKEN;
  const uint8_t a = b->answers.front();
  b->answers.pop_front();
  return a;
}

// Selects the handler for negative responses in fakeFetch. These are the same two link types whose
// ComParams baseline() writes through the a163 member.
bool a163(const FW_LINK* L) {
  return L->linkType == LINK_TYPE_ISO15765 || L->linkType == LINK_TYPE_KWP2000_KLINE;
}

// A complete response as a protocol layer reports it: negative responses
// first to the engine's handling, then the matching of the ComPrimitive.
void fakeFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  FakeBlock* b = fb(ch);
  *out = PDU_FETCH{};
  if (b->fetches.empty()) return;
  // Copied before the pop destroys the entry, as d points into these bytes until the end of the
  // call.
  Scripted s = b->fetches.front();
  b->fetches.pop_front();
  // Raw entries skip both the negative handling and the matching, so urid and acceptance in the
  // block keep the values of an earlier match.
  if (s.kind == Scripted::RAW) {
    b->buffer = s.bytes;
    out->result = s.result;
    out->error = s.error;
    out->header = s.header;
    return;
  }
  const uint8_t* d = s.bytes.data();
  const uint32_t n = static_cast<uint32_t>(s.bytes.size());
  if (s.kind == Scripted::NEGATIVE) {
    const uint8_t handled = a163(ch->link) ? PDU_HandleTPNegativeResponse(ch, d, n, 1)
                                           : PDU_HandleNegResp(ch, d, n);
    // A nonzero return means the engine has dealt with the response itself. The caller then sees
    // an empty fetch, as if nothing had arrived, yet the entry is used up.
    if (handled != 0) return;
  }
  uint32_t acceptance = 0;
  const uint8_t r = PDU_HandleExpectedResponses(ch, s.urid, d, n, &acceptance);
  // An unmatched response is dropped in the same way, and the buffer still holds the previous one.
  if (r == PDU_MATCH_NONE) return;
  // The engine reads these three later through fakeResultFields, so they have to be set together
  // with the reported result.
  b->buffer = s.bytes;
  b->urid = s.urid;
  b->acceptance = acceptance;
  out->result = static_cast<int32_t>(n);
  out->error = s.error;
  out->header = s.header;
}

uint32_t fakeControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  FakeBlock* b = fb(ch);
  // Noted before any answer is chosen, so tests can check commands that have no scripted value
  // too.
  b->commands.emplace_back(what, arg);
  if (what == PDU_CTL_SET_IDLE) b->appState = 0;
  if (what == PDU_CTL_SELECT_BLOCK) {
    // Block lengths share the controls map under keys from 100 up: block 2 is looked up as 102. A
    // key that was not scripted is created with the map's default value.
    const uint32_t length = b->controls[static_cast<uint8_t>(100 + arg)];
    return length;
  }
  // A scripted value wins over the block's real state timer, which is asked only when the test has
  // set nothing.
  auto it = b->controls.find(what);
  if (it != b->controls.end()) return it->second;
  return what == PDU_CTL_STATE_TIMER_REMAINING ? TIMER_ulGetRemaining(&b->stateTimer) : 0;
}

PDU_LAYER_OPS makeOps() {
  // Value initialisation leaves the entries that are not assigned below null.
  PDU_LAYER_OPS ops{};
  ops.create = fakeCreate;
  ops.freeBlock = fakeFree;
  ops.setComParams = fakeSetComParams;
  ops.setURID = fakeSetUrid;
  ops.uniqueResponseId = fakeUniqueResponseId;
  ops.reset = fakeReset;
  ops.connect = fakeConnect;
  ops.disconnect = fakeDisconnect;
  ops.setInProcess = fakeWait;
  ops.resultFields = fakeResultFields;
  ops.request = fakeRequest;
  ops.fetch = fakeFetch;
  ops.control = fakeControl;
  return ops;
}
const PDU_LAYER_OPS g_ops = makeOps();

// --- the fake controller ---

int32_t ctlInitBus(void) { return 0; }
bool ctlInit(PROT_CHANNEL*, uint8_t) { return true; }
bool ctlInitAll(void) { return true; }
bool ctlDeinit(PROT_CHANNEL*) { return true; }
void ctlDeactivate(void) {}
bool ctlRegister(PROT_CHANNEL*, uint8_t, uint8_t, const URID_ENTRY*, uint8_t, const URID_ENTRY*) {
  return true;
}
void ctlUnregister(PROT_CHANNEL*, uint8_t) {}
int32_t ctlRemoveAll(uint8_t, PROT_CHANNEL*) { return 0; }
void ctlTask(void) {
  std::deque<std::function<void()>> actions;
  // The queue is swapped out first, so an action that queues another one does not disturb this
  // loop; the new one waits for the next controller task.
  actions.swap(g_controllerActions);
  for (auto& a : actions) a();
}
bool ctlInitKline(PROT_CHANNEL*) { return true; }
void ctlDeinitKline(PROT_CHANNEL*) {}
uint32_t ctlVBatt(void) { return 12000; }

const PDU_CONTROLLER_OPS g_controller = {ctlInitBus, ctlInit, ctlInitAll, ctlDeinit,
                                         ctlDeactivate, ctlRegister, ctlUnregister,
                                         ctlRemoveAll, ctlTask, nullptr, ctlInitKline, ctlDeinitKline,
                                         ctlVBatt, nullptr};

int64_t fakeCounter(void) { return static_cast<int64_t>(StepHarness::s_nowUs); }

// Sets of their own for links that the ComParam module leaves without.
comparam_ApplicationLayer g_app[PDU_LINK_COUNT];
// Like its neighbours, indexed by link number, so two links do not share a set.
comparam_ApplicationLayer g_appBackup[PDU_LINK_COUNT];
comparam_TransportLayer g_tp[PDU_LINK_COUNT];
comparam_TransportLayer g_tpBackup[PDU_LINK_COUNT];

// The ComParams every test starts from: no P3 pauses, no tester present,
// no repetitions, the Part's time-outs.
void baseline(FW_LINK* L) {
  // Needs application to be set, which open() checks before calling. Only the members for the
  // link's own type are written.
  comparam_ApplicationLayer& a = *L->application;
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
      a.a163.CP_P2Max = 1000;
      a.a163.CP_P2Star = 60000;
      a.a163.CP_P3Min = 0xFFFFFFFF;
      a.a163.CP_P3Phys = 0;
      a.a163.CP_P3Func = 0;
      a.a163.CP_RC78Handling = 2;
      a.a163.CP_RC21Handling = 0;
      a.a163.CP_RC23Handling = 0;
      a.a163.CP_RCByteOffset = 0xFFFFFFFF;
      a.a163.CP_TesterPresentHandling = 0;
      a.a163.CP_TesterPresentTime = 20000;
      a.a163.CP_TesterPresentSendType = 0;
      a.a163.CP_RepeatReqCountApp = 0;
      a.a163.CP_CyclicRespTimeout = 0;
      a.a163.CP_TransmitIndEnable = 0;
      break;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
      a.a101.CP_P2Max = 1000;
      a.a101.CP_P2Star = 60000;
      a.a101.CP_P3Min = 0;
      a.a101.CP_RC78Handling = 2;
      a.a101.CP_RC21Handling = 0;
      a.a101.CP_RC23Handling = 0;
      a.a101.CP_RCByteOffset = 0xFFFFFFFF;
      a.a101.CP_TesterPresentHandling = 0;
      a.a101.CP_TesterPresentSendType = 0;
      a.a101.CP_RepeatReqCountApp = 0;
      a.a101.CP_ReportNegResp = 0;
      a.a101.CP_CyclicRespTimeout = 0;
      break;
    case LINK_TYPE_RAW_CAN:
      a.r45.CP_P2Max = 500;
      a.r45.CP_P3Phys = 0;
      a.r45.CP_P3Func = 0;
      a.r45.CP_RawSequenceMode = 0;
      a.r45.CP_CyclicRespTimeout = 0;
      break;
    case LINK_TYPE_KW1281_TP16:
      a.k63.CP_P2Max = 1000;
      a.k63.CP_P3Min = 0;
      a.k63.CP_RepeatReqCountApp = 0;
      a.k63.CP_ReportNegResp = 0;
      a.k63.CPM_XQ1281_RepeatLastBlock = 0;
      break;
    case LINK_TYPE_KW1281_KLINE:
      a.w102.CP_P2Max = 1000;
      break;
    default:
      break;
  }
  // These three apply to all link types, including those that the switch passes over.
  L->maxNumberOfRequestRepetitions = 0;
  L->sendtype = 0;
  TIMER_vClear(&L->testerPresentTimer);
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

}  // namespace

Bytes defaultRequest() { return Bytes{0x22, 0xF1, 0x90}; }

// The text form that tests compare. Type 4 with code 201, handle 0x11 and value 0 becomes "ack 201
// h=11 v=0". For a type 3 message only the length appears, so a test that cares about the bytes
// has to look at data.
std::string Out::str() const {
  switch (type) {
    case 4: return ack(code, hCop, value);
    case 3: return res(hCop, data.size());
    case 5: {
      std::string s = "list";
      for (uint32_t v : values) s.append(" ").append(std::to_string(v));
      return s;
    }
    case 7: return "ctl " + std::to_string(code) + " " + std::to_string(value);
    case 9: return "log " + text;
    default: return "type " + std::to_string(type);
  }
}

// Googletest accepts only letters, digits and underscores in parameter names: "ISO 15765-2"
// becomes "ISO_15765_2". Texts that differ only in punctuation end up with the same name.
std::string caseName(const char* text) {
  std::string s;
  for (const char* p = text; *p != 0; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

// Codes are decimal, handles and values hexadecimal. CyclicBeside searches history for " h=11 "
// with both spaces, so changing the layout breaks that search.
std::string ack(uint16_t code, uint32_t hCop, uint32_t value) {
  return "ack " + std::to_string(code) + " h=" + hex(hCop) + " v=" + hex(value);
}
std::string res(uint32_t hCop, size_t length) {
  return "res h=" + hex(hCop) + " len=" + std::to_string(length);
}

// Layout of the message: 30 bytes of big-endian header, then data, params and expected responses
// back to back. The signed counts go out as two's complement, so numSend -1 is sent as FFFFFFFF.
Bytes Cop::body() const {
  Bytes b{2};
  put16(b, link);
  put32(b, hCop);
  put32(b, period);
  put32(b, static_cast<uint32_t>(numSend));
  put32(b, static_cast<uint32_t>(numReceive));
  b.push_back(flags);
  b.push_back(type);
  put32(b, static_cast<uint32_t>(data.size()));
  put32(b, static_cast<uint32_t>(params.size()));
  // Not derived from the expected bytes, so whoever appends to expected must raise the count as
  // well, as acceptAll does.
  b.push_back(expectedCount);
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), params.begin(), params.end());
  b.insert(b.end(), expected.begin(), expected.end());
  return b;
}

Bytes expectedResponse(uint8_t type, uint32_t acceptance,
                       const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                       const std::vector<uint32_t>& urids) {
  Bytes b{type};
  put32(b, acceptance);
  // Counts pairs, not bytes: two pairs are announced as 2 and take 4 bytes after the 13-byte
  // header.
  put32(b, static_cast<uint32_t>(pairs.size()));
  put32(b, static_cast<uint32_t>(urids.size()));
  for (auto [m, p] : pairs) {
    b.push_back(m);
    b.push_back(p);
  }
  for (uint32_t u : urids) put32(b, u);
  return b;
}

// Appends one entry with neither pairs nor URIDs. It adds to what is there, so a second call
// leaves two entries and a count of 2.
Cop& acceptAll(Cop& cop) {
  Bytes e = expectedResponse(0, 7, {});
  cop.expected.insert(cop.expected.end(), e.begin(), e.end());
  cop.expectedCount += 1;
  return cop;
}

void StepHarness::SetUp() {
  s_nowUs = 1000000;
  g_controllerActions.clear();
  // At a million counts per second one count is one microsecond, which is the unit of s_nowUs. The
  // source has to be in place before the frequency and the current time are read.
  TIMER_vSetCounterSource(fakeCounter, 1000000);
  TIMER_vReadFrequency();
  TIMER_ulUpdateNow();
  LOG_ubLogSwitch = getenv("ZV_STEP_LOG") != nullptr ? 1 : 0;
  PDU_vSetControllerOps(&g_controller);
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) PDU_vSetLayerOps(static_cast<LINK_TYPE>(t), &g_ops);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int big = 1 << 20;
  // Nothing empties the socket while the engine runs in this same thread, so the buffer has to
  // hold all that it sends between two drains.
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // Lets the read loop in drain() end when the socket is empty instead of waiting forever.
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  i2sInitChannel(&i2sClientChannel);
  i2sClientChannel.socket = sv[0];
  i2sClientChannel.connected = 1;
  peer_ = sv[1];
  // Comes last, so that the engine starts with the clock, the fake tables and the client channel
  // already in place.
  ASSERT_EQ(PDU_vInit(), 0);
}

// The engine shuts down first, while the fake tables are still registered and can be called to
// free their blocks.
void StepHarness::TearDown() {
  PDU_vExit();
  i2sCloseChannel(&i2sClientChannel);
  if (peer_ >= 0) close(peer_);
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) PDU_vSetLayerOps(static_cast<LINK_TYPE>(t), nullptr);
  PDU_vSetControllerOps(nullptr);
  PDU_vSetStepHooks(nullptr);
  PDU_vSetMsgSentObserver(nullptr);
  TIMER_vSetCounterSource(nullptr, 0);
  TIMER_vReadFrequency();
  g_controllerActions.clear();
}

FW_LINK* StepHarness::open(uint16_t link) {
  Bytes b;
  // One type byte, two for the link, and three groups of four.
  b.reserve(15);
  b.push_back(0);
  put16(b, link);
  b.insert(b.end(), 4, 0);
  put32(b, 0);
  put32(b, 0);
  send(b);
  FW_LINK* L = &PDU_links[link];
  // A monitor link stays without an application set, and baseline() is then skipped for it.
  if (L->application == nullptr && L->linkType != LINK_TYPE_MONITOR) {
    L->application = &g_app[link];
    L->applicationBackup = &g_appBackup[link];
  }
  if (L->transport == nullptr) {
    L->transport = &g_tp[link];
    L->transportBackup = &g_tpBackup[link];
  }
  if (L->linkType == LINK_TYPE_KW1281_KLINE) {
    // On this link type both pointers name the same memory, so the CP_P2Max that baseline() writes
    // lands in the transport set. It has to follow the fallback above, which makes sure that
    // transport is not null.
    L->application = reinterpret_cast<comparam_ApplicationLayer*>(L->transport);
    L->applicationBackup = reinterpret_cast<comparam_ApplicationLayer*>(L->transportBackup);
  }
  if (L->application != nullptr) baseline(L);
  // The P3 stopwatch as the test's ComParams would have set it at the open.
  PDU_vInitP3Timer(L);
  // Throws away what the open itself produced, so a test's expectations start with its own first
  // message.
  drain();
  history.clear();
  return L;
}

// Passes the message straight to the engine in the caller's thread, so its direct effects, such as
// cyclicCount, show before the next step. The copied bytes go to the new message and are not freed
// here.
void StepHarness::send(const Bytes& body) {
  auto* data = new uint8_t[body.size()];
  std::memcpy(data, body.data(), body.size());
  USER_MSG* msg = PDU_pNewUserMsg(data, static_cast<int32_t>(body.size()));
  ASSERT_NE(msg, nullptr);
  PDU_vVciTaskIndication(msg);
}

// Returns the value of the first type 7 answer, or 0xFFFF if none came. It drains the socket on
// the way, so messages still waiting there no longer show up in a later lines(); they remain in
// history.
uint16_t StepHarness::cancel(uint16_t link, uint32_t hCop) {
  Bytes b{6};
  put16(b, link);
  b.push_back(0x81);
  put32(b, hCop);
  send(b);
  for (const Out& o : drain())
    if (o.type == 7) return static_cast<uint16_t>(o.value);
  return 0xFFFF;
}

// Moves the clock without running the engine, which notices at its next task run.
void StepHarness::advanceUs(uint32_t us) { s_nowUs += us; }

// The clock jumps by the whole amount and the task runs once: step(100) is one run 100 ms later,
// not a hundred runs.
void StepHarness::step(uint32_t ms) {
  s_nowUs += uint64_t{ms} * 1000;
  PDU_vTask();
}

bool StepHarness::stepUntil(const std::function<bool()>& pred, uint32_t limitMs) {
  // The condition is tested before the first step, so one that already holds costs no time. With a
  // limit of 200 it is tested at 0 to 200 ms, and once more after the last step.
  for (uint32_t i = 0; i <= limitMs; ++i) {
    if (pred()) return true;
    step(1);
  }
  return pred();
}

void StepHarness::controllerDoes(std::function<void()> action) {
  g_controllerActions.push_back(std::move(action));
}

void StepHarness::confirm(uint16_t link, int index) {
  controllerDoes([this, link, index] {
    // Channel and time are looked up when the action runs, so the confirmation carries the time of
    // that step and not of the call to confirm().
    PDU_HandleTPDataCon(channel(link, index), static_cast<uint32_t>(s_nowUs));
  });
}

// The response waits in the channel's block until the engine fetches it; several are delivered one
// per fetch, in order. It still has to match an expected response to reach the client.
void StepHarness::respond(uint16_t link, const Bytes& response, int index, uint32_t urid) {
  Scripted s;
  s.kind = Scripted::RESPONSE;
  s.bytes = response;
  s.urid = urid;
  block(link, index).fetches.push_back(s);
}

void StepHarness::negative(uint16_t link, const Bytes& response, int index) {
  Scripted s;
  s.kind = Scripted::NEGATIVE;
  s.bytes = response;
  block(link, index).fetches.push_back(s);
}

// The values are reported exactly as given, so the result code may be an error or differ from the
// number of bytes.
void StepHarness::result(uint16_t link, int32_t R, uint16_t E, const Bytes& bytes, uint32_t H,
                         int index) {
  Scripted s;
  s.kind = Scripted::RAW;
  s.result = R;
  s.error = E;
  s.bytes = bytes;
  s.header = H;
  block(link, index).fetches.push_back(s);
}

PROT_CHANNEL* StepHarness::channel(uint16_t link, int index) {
  return static_cast<PROT_CHANNEL*>(array_list_get(PDU_links[link].channels, index));
}

FakeBlock& StepHarness::block(uint16_t link, int index) {
  PROT_CHANNEL* ch = channel(link, index);
  if (ch == nullptr || ch->controlBlock == nullptr) {
    // Fails the test but hands back a usable block, so the caller does not crash on a null
    // reference.
    ADD_FAILURE() << "link " << link << " has no channel " << index;
    static FakeBlock none;
    return none;
  }
  return *fb(ch);
}

std::vector<Out> StepHarness::drain() {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(peer_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.insert(pending_.end(), buf, buf + n);
  }
  std::vector<Out> out;
  size_t pos = 0;
  // Each message is a 4-byte big-endian length followed by that many bytes. pos stays within the
  // buffer, so the unsigned subtraction cannot wrap.
  while (pending_.size() - pos >= 4) {
    const uint32_t len = be32(&pending_[pos]);
    // A message that has arrived only in part stays in pending_ for the next call.
    if (pending_.size() - pos - 4 < len) break;
    const uint8_t* m = &pending_[pos + 4];
    Out o;
    o.type = m[0];
    if (len >= 3) o.link = static_cast<uint16_t>((m[1] << 8) | m[2]);
    if (o.type == 4 && len >= 13) {
      o.hCop = be32(m + 3);
      o.value = be32(m + 7);
      o.code = static_cast<uint16_t>((m[11] << 8) | m[12]);
    } else if (o.type == 3 && len >= 35) {
      o.hCop = be32(m + 3);
      o.urid = be32(m + 7);
      o.acceptance = be32(m + 11);
      o.value = be32(m + 19);
      const uint32_t n = be32(m + 31);
      // The announced length is clipped to the frame: with len 38 at most 3 bytes follow the
      // 35-byte header.
      o.data.assign(m + 35, m + 35 + std::min<uint32_t>(n, len - 35));
    } else if (o.type == 5 && len >= 12 && m[7] == 6) {
      const uint32_t n = be32(m + 8) / 4;
      // The second condition stops at the end of the frame: a length of 20 has room for two
      // values, whatever count was announced.
      for (uint32_t i = 0; i < n && 12 + 4 * i + 4 <= len; ++i) o.values.push_back(be32(m + 12 + 4 * i));
    } else if (o.type == 7 && len >= 12) {
      o.code = m[3];
      o.value = be32(m + 4);
    } else if (o.type == 9 && len > 10) {
      // The text ends at its first zero byte or at the end of the frame, as a terminator is not
      // guaranteed.
      o.text.assign(reinterpret_cast<const char*>(m + 10), strnlen(reinterpret_cast<const char*>(m + 10), len - 10));
    }
    if (o.type == 9 && getenv("ZV_STEP_LOG") != nullptr) std::fprintf(stderr, "  | %s\n", o.text.c_str());
    out.push_back(o);
    // Log messages are returned but kept out of history, so turning logging on does not change
    // what tests compare.
    if (o.type != 9) history.push_back(o.str());
    pos += 4 + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

// Gives only what has come since the last drain; history goes on collecting from the open onwards.
std::vector<std::string> StepHarness::lines() {
  std::vector<std::string> v;
  for (const Out& o : drain())
    if (o.type != 9) v.push_back(o.str());
  return v;
}

}  // namespace zv::step
