#include "tests/engine_model/engine_model.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "protocol_server/controller/controller_install.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"
#include "protocol_server/engine/wire.h"
#include "protocol_server/protocols/protocols.h"
#include "tests/controller/fake_passthru.h"
#include "tests/engine_model/event_layer.h"

namespace zv::model {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRequestId = 0x7E0;
constexpr uint32_t kEcuId = 0x7E8;
constexpr uint64_t kMs = 1000;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kDefaultP2Max = 1000;  // 100 us units
constexpr uint64_t kBuiltInP2StarUs = 6000 * kMs;

// The links a run may use: link 0 with the real ISO 15765-2 layer over the
// scripted device, or a link of each type with the fake layer that reports
// the events a layer sees.
struct LinkSpec {
  const char* name;
  uint16_t link;
  bool events;            // the fake layer
  uint32_t p2maxOffset;   // of CP_P2Max in the link's set
  uint64_t noLimitUs;     // the longest wait under "no limit": the built-in P2* (P2max without one)
  bool pendings;          // the engine reads response pendings on this link type
  bool connected;         // a connection or initialised line the requests need
};
const LinkSpec kLinks[] = {
    {"iso15765", 0, false, 0, kBuiltInP2StarUs, true, false},
    {"iso15765 events", 0, true, 0, kBuiltInP2StarUs, true, false},
    // The fake layer hands TP2.0 and TP1.6 answers on without the header
    // byte the engine reads a response pending behind: no pendings there.
    {"tp20 events", 200, true, 0, kBuiltInP2StarUs, false, true},
    {"tp16 events", 260, true, 0, kBuiltInP2StarUs, false, true},
    {"kwp2000_kline events", 320, true, 0, kBuiltInP2StarUs, true, true},
};
// The longest a request may be held for an owed answer here: the built-in
// P2* (the bound under "no limit", and of a response-pending chain after
// its first pending), P2max before it, and a multi-frame answer under way.
constexpr uint64_t kHoldBoundUs = 8000 * kMs;
// The longest a running request with a time limit takes to end.
constexpr uint64_t kRunBoundUs = 9000 * kMs;
// An answer counts as in time when it is whole this long before its
// window ends (the engine sees the bus one step late).
constexpr uint64_t kMarginUs = 3 * kMs;
constexpr int kMaxActs = 48;

// ---- the input ----

class Source {
 public:
  Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint32_t below(uint32_t k) { return k == 0 ? 0 : byte() % k; }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  bool done() const { return pos_ >= n_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// ---- the world's records ----

struct Item {
  int id = 0;
  bool param = false;      // a ComParam command
  uint32_t hCop = 0;
  uint16_t tag = 0;        // bytes 2 and 3 of its request
  int32_t numSend = 1;
  int32_t numReceive = 1;
  uint32_t period = 0;
  uint32_t p2max = 0;      // a ComParam command's P2max
  uint64_t sentUs = 0;
  int epoch = 0;           // which opening of the link it was sent in
  enum State { QUEUED, RUNNING, DONE, CANCELLED, CLOSED } state = QUEUED;
  int starts = 0;
  bool cycleOutcome = false;
  bool error = false;
  uint64_t lastStartUs = 0;
  uint32_t p2maxAtStart = 0;
  uint64_t lastConfirmUs = 0;  // bus time of its request's latest confirmation
  int lastRequest = -1;
  bool live() const { return state == QUEUED || state == RUNNING; }
};

struct Request {  // one request on the bus
  int item = -1;  // -1: the engine's tester present
  uint16_t tag = 0;
  uint64_t confirmUs = 0;
  uint32_t p2max = 0;  // in force when it went out
  int epoch = 0;
  // Its ComPrimitive took a result after it: whatever the ECU sends to it
  // later is an answer nobody waits for (the engine cannot tell).
  bool answered = false;
};

struct EcuMsg {
  int serial = 0;
  int request = -1;  // index into requests
  enum Kind { ANSWER, PENDING, REPEAT, TP_ANSWER } kind = ANSWER;
  Bytes data;
  uint64_t startAt = 0;  // planned
  uint64_t beginUs = 0, endUs = 0;
  bool begun = false, whole = false, aborted = false;
  bool slow = false;     // consecutive frames far apart
  bool contend = false;  // goes on the bus ahead of the tester's next frame
  bool late = false;
  int epoch = 0;         // the link's opening in which it began
  bool seen = false;     // whole while the link was open and had seen it begin
  bool owed = false;     // in time for its request: the rule protects it
  // sending state
  size_t sent = 0;
  uint8_t sn = 1;
  int blockLeft = 0;
  uint32_t stMinUs = 0;
  bool awaitingFc = false;
  uint64_t fcDeadline = 0;
  uint64_t nextCfAt = 0;
};

struct BusFrame {
  uint64_t at;
  uint64_t seq;
  bool fromTester;  // an echo of the tester's frame
  uint32_t id;
  Bytes data;
  int ecuMsg;       // the ECU message this frame belongs to, or -1
  bool last;        // its last frame
  bool operator<(const BusFrame& o) const { return at != o.at ? at < o.at : seq < o.seq; }
};

// ---- the engine's surroundings ----

uint64_t g_nowUs = 1000000;
int64_t counter() { return static_cast<int64_t>(g_nowUs); }
int g_peer = -1;

void dispatch(const Bytes& body) {
  auto* bytes = new uint8_t[body.size()];
  std::memcpy(bytes, body.data(), body.size());
  USER_MSG* msg = PDU_pNewUserMsg(bytes, static_cast<int32_t>(body.size()));
  if (msg == nullptr) {
    delete[] bytes;
    return;
  }
  PDU_vVciTaskIndication(msg);
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
uint32_t be32(const uint8_t* p) { return WIRE_ulGetU32(p); }

bool startOnce() {
  fake::Device& device = fake::install();
  device.autoEcho = false;
  TIMER_vSetCounterSource(counter, 1000000);
  TIMER_vReadFrequency();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  i2sInitChannel(&i2sClientChannel);
  i2sClientChannel.socket = sv[0];
  i2sClientChannel.connected = 1;
  g_peer = sv[1];
  return true;
}

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02X", v);
    s += t;
  }
  return s;
}

// ---- one run ----

class World {
 public:
  World(Source& src, const LinkSpec& shape) : src_(src), shape_(shape) {}
  void deliverEvents();
  void handOver(PROT_CHANNEL* ch, const Bytes& data, uint64_t number);
  Finding run();

 private:
  // clock and bus
  void tick();
  void runFor(uint64_t us);
  bool runUntil(uint64_t limitUs, bool (World::*done)());
  void collectWrites();
  uint64_t testerFrameAt(bool contest);
  void deliverDue();
  void seeTesterFrame(const BusFrame& f);
  void putOnBus(uint64_t at, uint32_t id, const Bytes& data, bool fromTester, int msg, bool last);
  // the ECU
  void ecuRequest(const Bytes& payload);
  void planAnswer(int request);
  int newMsg(int request, EcuMsg::Kind kind, const Bytes& data, uint64_t at);
  Bytes answerBytes(uint16_t tag, int serial, size_t length);
  void ecuTransmit();
  void ecuFlowControl(const Bytes& fc);
  void ecuFrameOnBus(int msg, bool last, uint64_t at);
  uint64_t windowUs(const Request& r) const;
  // the client
  void act();
  int newItem(bool param);
  uint32_t pickHCop();
  void sendCop(int kind);
  void sendP2MaxCommand();
  void cancel(int item);
  void closeAndReopen(uint64_t afterStartMs);
  void open();
  int newestRunning() const;
  bool waitForStart(uint64_t limitUs);
  // the oracle
  void drainServer();
  void onAck(uint32_t hCop, uint16_t code);
  void onResult(uint32_t hCop, const Bytes& data);
  void judge(Item& c, const Bytes& data);
  void checkBounds();
  void endPhase();
  bool probeDone();
  void fail(const std::string& property, const std::string& detail, int kind);
  int classify(const Item& c, const EcuMsg& a) const;
  bool protectedAnswer(const EcuMsg& a) const;
  void note(const std::string& line);
  int liveByHCop(uint32_t hCop) const;

  Source& src_;
  const LinkSpec& shape_;
  uint64_t ecuBusyUntil_ = 0;
  std::map<uint64_t, uint64_t> handOvers_;  // bus frame -> the fake layer's hand-over  // the fake layer's bus: the ECU message under way
  Finding finding_;
  std::deque<std::string> trace_;
  std::multiset<BusFrame> bus_;
  uint64_t seq_ = 0;
  size_t writesSeen_ = 0;
  std::vector<Item> items_;
  std::vector<Request> requests_;
  std::vector<EcuMsg> msgs_;
  std::deque<int> ecuQueue_;  // planned messages in order
  int ecuSending_ = -1;
  bool open_ = false;
  int epoch_ = 0;
  uint32_t p2max_ = kDefaultP2Max;  // the link's P2max as the client set it
  uint16_t nextTag_ = 1;
  uint32_t nextFreshHCop_ = 0x1000;
  uint64_t idleSinceUs_ = 0;
  bool endPhase_ = false;
  int probe_ = -1;
  int cancelling_ = -1;
  uint64_t reopenedUs_ = 0;
  uint64_t lastTesterAt_ = 0;
  size_t rxTotal_ = 0;  // a long request the ECU is taking in
  Bytes rxRequest_;
  Bytes pending_;
};

void World::note(const std::string& line) {
  char t[32];
  std::snprintf(t, sizeof t, "%8.3f ", static_cast<double>(g_nowUs - 1000000) / 1000.0);
  trace_.push_back(t + line);
  if (trace_.size() > 400) trace_.pop_front();
}

void World::fail(const std::string& property, const std::string& detail, int kind) {
  if (finding_.failed) return;
  const FW_LINK* L = &PDU_links[shape_.link];
  char t[160];
  std::snprintf(t, sizeof t, "engine: status %d, MsgSent %d, queue %d, owed wait %d, P3 %d, delay %d%s",
                L->rub_Status, L->MsgSent, L->queue.count, L->owedTimer.state, L->p3Timer.state, L->delayTimer.state,
                shape_.events && open_ && EL_bUnderWay(PDU_pDefaultChannel(&PDU_links[shape_.link])) ? ", answer under way"
                                                                                                    : "");
  note(t);
  note("VIOLATION " + property + ": " + detail);
  finding_.failed = true;
  finding_.property = property;
  finding_.detail = detail;
  finding_.kind = kind;
}

int World::liveByHCop(uint32_t hCop) const {
  for (const Item& it : items_)
    if (it.live() && it.hCop == hCop) return it.id;
  return -1;
}

// ---- the bus ----

void World::putOnBus(uint64_t at, uint32_t id, const Bytes& data, bool fromTester, int msg, bool last) {
  bus_.insert(BusFrame{at, seq_++, fromTester, id, data, msg, last});
}

// The tester's frames go on the bus after a short arbitration, behind an
// ECU frame that has the bus already.
void World::collectWrites() {
  fake::Device& d = fake::device();
  while (writesSeen_ < d.writes.size()) {
    const fake::Written& w = d.writes[writesSeen_++];
    if (w.data.size() < 4) continue;
    const uint32_t id = be32(w.data.data());
    const Bytes payload(w.data.begin() + 4, w.data.end());
    const bool request = !payload.empty() && (payload[0] >> 4) == 0;
    putOnBus(testerFrameAt(request && ecuSending_ < 0), id, payload, true, -1, true);
  }
}

// When a frame the tester hands over now is on the bus: after the bus's
// load, in the order handed over, and behind an ECU message that wins the
// bus just before a request (`contest`: the ECU is free to send).
uint64_t World::testerFrameAt(bool contest) {
  const uint32_t busDelayMs[] = {0, 0, 1, 1, 2, 3, 5, 8};
  uint64_t at = std::max(g_nowUs + busDelayMs[src_.below(8)] * kMs, lastTesterAt_);
  if (contest && !ecuQueue_.empty()) {
    EcuMsg& m = msgs_[static_cast<size_t>(ecuQueue_.front())];
    if (m.contend && !m.begun) {
      at = std::max(at, g_nowUs + 2 * kMs);
      m.startAt = at - kMs;
      note("bus: ecu message " + std::to_string(m.serial) + " goes on the bus ahead of the tester's request");
    }
  }
  lastTesterAt_ = at;
  return at;
}

void World::deliverDue() {
  while (!bus_.empty() && bus_.begin()->at <= g_nowUs) {
    BusFrame f = *bus_.begin();
    bus_.erase(bus_.begin());
    if (f.fromTester) {
      if (open_) {
        PASSTHRU_MSG echo = fake::canMessage(f.id, f.data, true);
        echo.Timestamp = static_cast<unsigned long>(f.at & 0xFFFFFFFFu);
        fake::device().reads.push_back(echo);
      }
      seeTesterFrame(f);
      continue;
    }
    if (f.ecuMsg >= 0) ecuFrameOnBus(f.ecuMsg, f.last, f.at);
    if (open_) {
      PASSTHRU_MSG m = fake::canMessage(f.id, f.data, false);
      m.Timestamp = static_cast<unsigned long>(f.at & 0xFFFFFFFFu);
      fake::device().reads.push_back(m);
    }
  }
}

// The fake layer's bus: a request handed over is confirmed after the bus's
// delay (behind an ECU message that wins the bus); an ECU message begins
// and, its frames later, is whole.
void World::handOver(PROT_CHANNEL*, const Bytes& data, uint64_t number) {
  note("layer: request handed over: " + hex(data));
  putOnBus(testerFrameAt(g_nowUs >= ecuBusyUntil_), 0, data, true, -1, true);
  handOvers_[seq_ - 1] = number;
}

void World::deliverEvents() {
  PROT_CHANNEL* ch = open_ ? PDU_pDefaultChannel(&PDU_links[shape_.link]) : nullptr;
  while (!bus_.empty() && bus_.begin()->at <= g_nowUs) {
    BusFrame f = *bus_.begin();
    bus_.erase(bus_.begin());
    const uint32_t stamp = static_cast<uint32_t>(f.at);
    if (f.fromTester) {
      if (ch != nullptr) EL_vConfirmed(ch, handOvers_[f.seq], stamp);
      if (!f.data.empty()) ecuRequest(f.data);
      continue;
    }
    EcuMsg& m = msgs_[static_cast<size_t>(f.ecuMsg)];
    const bool first = !m.begun;
    ecuFrameOnBus(f.ecuMsg, f.last, f.at);
    if (ch == nullptr || m.epoch != epoch_) continue;  // the layer never saw its beginning
    if (first && !f.last) EL_vAnswerBegun(ch, stamp);
    if (f.last) EL_vAnswerWhole(ch, m.data, stamp);
  }
}

void World::tick() {
  g_nowUs += kMs;
  if (shape_.events) {
    // The bus's events reach the fake layer from the controller task.
    for (int round = 0; round < 3; ++round) {
      ecuTransmit();
      TIMER_ulUpdateNow();
      PDU_vTask();
      drainServer();
      if (bus_.empty() || bus_.begin()->at > g_nowUs) break;
    }
    checkBounds();
    return;
  }
  for (int round = 0; round < 6; ++round) {
    ecuTransmit();
    deliverDue();
    for (int i = 0; i < 6; ++i) {
      TIMER_ulUpdateNow();
      PDU_vTask();
      if (fake::device().reads.empty()) break;
    }
    collectWrites();
    drainServer();
    if (bus_.empty() || bus_.begin()->at > g_nowUs) break;
  }
  checkBounds();
}

void World::runFor(uint64_t us) {
  const uint64_t end = g_nowUs + us;
  while (g_nowUs < end && !finding_.failed) tick();
}

bool World::runUntil(uint64_t limitUs, bool (World::*done)()) {
  const uint64_t end = g_nowUs + limitUs;
  while (g_nowUs < end && !finding_.failed) {
    if ((this->*done)()) return true;
    tick();
  }
  return (this->*done)();
}

// ---- the ECU ----

uint64_t World::windowUs(const Request& r) const {
  if (r.p2max == kNoLimit) return shape_.noLimitUs;
  return uint64_t{r.p2max} * 100;
}

Bytes World::answerBytes(uint16_t tag, int serial, size_t length) {
  Bytes b{0x62, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), static_cast<uint8_t>(serial >> 8),
          static_cast<uint8_t>(serial)};
  while (b.size() < length) b.push_back(static_cast<uint8_t>(b.size()));
  return b;
}

int World::newMsg(int request, EcuMsg::Kind kind, const Bytes& data, uint64_t at) {
  EcuMsg m;
  m.serial = static_cast<int>(msgs_.size());
  m.request = request;
  m.kind = kind;
  m.data = data;
  m.startAt = at;
  msgs_.push_back(m);
  // Planned messages go out in the order of their start.
  auto pos = std::find_if(ecuQueue_.begin(), ecuQueue_.end(),
                          [&](int o) { return msgs_[static_cast<size_t>(o)].startAt > at; });
  ecuQueue_.insert(pos, m.serial);
  return m.serial;
}

void World::seeTesterFrame(const BusFrame& f) {
  if (f.id != kRequestId || f.data.empty()) return;
  const uint8_t type = f.data[0] >> 4;
  if (type == 3) {
    ecuFlowControl(f.data);
    return;
  }
  // A new request ends the long one the ECU is taking in.
  if (type == 0 || type == 1) rxTotal_ = 0;
  if (type == 1 && f.data.size() >= 2) {  // a long request: the ECU lets it come at once
    rxTotal_ = ((f.data[0] & 0x0Fu) << 8) | f.data[1];
    rxRequest_.assign(f.data.begin() + 2, f.data.end());
    putOnBus(g_nowUs, kEcuId, {0x30, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55}, false, -1, true);
    return;
  }
  if (type == 2 && rxTotal_ != 0) {
    rxRequest_.insert(rxRequest_.end(), f.data.begin() + 1, f.data.end());
    if (rxRequest_.size() < rxTotal_) return;
    rxRequest_.resize(rxTotal_);
    rxTotal_ = 0;
    ecuRequest(rxRequest_);
    return;
  }
  if (type != 0) return;
  const size_t n = f.data[0] & 0x0F;
  if (n == 0 || n + 1 > f.data.size()) return;
  ecuRequest(Bytes(f.data.begin() + 1, f.data.begin() + 1 + static_cast<long>(n)));
}

void World::ecuRequest(const Bytes& p) {
  Request r;
  r.confirmUs = g_nowUs;
  r.p2max = p2max_;
  r.epoch = epoch_;
  if (p[0] == 0x3E) {
    requests_.push_back(r);
    note("bus: tester present");
    if (p.size() < 2 || (p[1] & 0x80) == 0)
      newMsg(static_cast<int>(requests_.size()) - 1, EcuMsg::TP_ANSWER, {0x7E, 0x00}, g_nowUs + 2 * kMs);
    return;
  }
  if (p[0] != 0x22 || p.size() < 3) return;
  r.tag = static_cast<uint16_t>((p[1] << 8) | p[2]);
  for (Item& it : items_)
    if (!it.param && it.tag == r.tag) {
      r.item = it.id;
      r.p2max = it.p2maxAtStart;  // the ComPrimitive's own, whatever came since
      it.lastConfirmUs = g_nowUs;
      it.lastRequest = static_cast<int>(requests_.size());
    }
  requests_.push_back(r);
  note("bus: request tag " + std::to_string(r.tag));
  planAnswer(static_cast<int>(requests_.size()) - 1);
}

// What the ECU does with a request.
void World::planAnswer(int request) {
  const Request& r = requests_[static_cast<size_t>(request)];
  const uint64_t window = windowUs(r);
  const uint64_t now = g_nowUs;
  uint32_t kind = endPhase_ ? 0 : src_.below(10);
  if (kind == 4 && !shape_.pendings) kind = 0;
  const uint64_t inTime = window > 60 * kMs ? window - 60 * kMs : 0;
  auto answer = [&](uint64_t at, size_t length) {
    return newMsg(request, EcuMsg::ANSWER, answerBytes(r.tag, static_cast<int>(msgs_.size()), length), at);
  };
  switch (kind) {
    case 0: answer(now + src_.range(1, 4) * kMs, 5); break;                        // at once
    case 1: answer(now + src_.below(static_cast<uint32_t>(inTime / kMs) + 1) * kMs, 5); break;
    case 2: answer(now + src_.below(static_cast<uint32_t>(inTime / kMs) + 1) * kMs, src_.range(8, 40)); break;
    case 3: {                                                                      // slow frames
      const int m = answer(now + src_.range(1, 20) * kMs, src_.range(20, 40));
      msgs_[static_cast<size_t>(m)].slow = true;
      break;
    }
    case 4: {  // response pendings, then the answer within one P2* of the first
      uint64_t at = now + src_.range(1, 30) * kMs;
      const uint64_t first = at;
      const uint32_t count = src_.range(1, 3);
      for (uint32_t i = 0; i < count; ++i) {
        newMsg(request, EcuMsg::PENDING, {0x7F, 0x22, 0x78}, at);
        at += src_.range(20, 1500) * kMs;
      }
      at = std::min(at, first + kBuiltInP2StarUs - 400 * kMs);
      answer(at, src_.below(2) != 0 ? 5 : src_.range(8, 30));
      break;
    }
    case 5: note("ecu: silent"); break;
    case 6:
    case 7: {  // twice: the second a multi-frame one, maybe ahead of the next request
      answer(now + src_.range(1, 40) * kMs, src_.below(2) != 0 ? 5 : src_.range(8, 20));
      const int m = newMsg(request, EcuMsg::REPEAT, answerBytes(r.tag, static_cast<int>(msgs_.size()), src_.range(12, 40)),
                           now + src_.range(41, 160) * kMs);
      EcuMsg& e = msgs_[static_cast<size_t>(m)];
      e.contend = src_.below(2) != 0;
      e.slow = src_.below(2) != 0;
      break;
    }
    default: {  // late, after its window
      const int m = answer(now + window + src_.range(20, 200) * kMs, src_.below(2) != 0 ? 5 : 16);
      msgs_[static_cast<size_t>(m)].late = true;
      break;
    }
  }
}

// Starts the ECU's next planned message when it is due, and sends the
// consecutive frames of the one under way.
void World::ecuTransmit() {
  if (shape_.events) {
    if (g_nowUs < ecuBusyUntil_ || ecuQueue_.empty()) return;
    EcuMsg& m = msgs_[static_cast<size_t>(ecuQueue_.front())];
    if (m.startAt > g_nowUs) return;
    ecuQueue_.pop_front();
    const size_t frames = m.data.size() <= 7 ? 1 : 1 + (m.data.size() - 6 + 6) / 7;
    const uint64_t duration = (frames - 1) * (m.slow ? 15 : 1) * kMs;
    if (frames > 1) putOnBus(g_nowUs, kEcuId, {}, false, m.serial, false);
    putOnBus(g_nowUs + duration, kEcuId, {}, false, m.serial, true);
    ecuBusyUntil_ = g_nowUs + duration + kMs;
    return;
  }
  if (ecuSending_ >= 0) {
    EcuMsg& m = msgs_[static_cast<size_t>(ecuSending_)];
    if (m.awaitingFc) {
      if (g_nowUs >= m.fcDeadline) {  // N_Bs: the ECU gives the message up
        m.aborted = true;
        m.awaitingFc = false;
        note("ecu: message " + std::to_string(m.serial) + " given up (no flow control)");
        ecuSending_ = -1;
      }
      return;
    }
    if (g_nowUs < m.nextCfAt) return;
    Bytes frame{static_cast<uint8_t>(0x20 | (m.sn & 0x0F))};
    const size_t n = std::min<size_t>(7, m.data.size() - m.sent);
    frame.insert(frame.end(), m.data.begin() + static_cast<long>(m.sent), m.data.begin() + static_cast<long>(m.sent + n));
    while (frame.size() < 8) frame.push_back(0x55);
    m.sent += n;
    m.sn = static_cast<uint8_t>(m.sn + 1);
    const bool last = m.sent >= m.data.size();
    putOnBus(g_nowUs, kEcuId, frame, false, m.serial, last);
    if (last) {
      ecuSending_ = -1;
      return;
    }
    m.nextCfAt = g_nowUs + std::max<uint64_t>(m.stMinUs, m.slow ? 15 * kMs : kMs);
    if (m.blockLeft > 0 && --m.blockLeft == 0) {
      m.awaitingFc = true;
      m.fcDeadline = g_nowUs + 150 * kMs;
    }
    return;
  }
  if (ecuQueue_.empty()) return;
  EcuMsg& m = msgs_[static_cast<size_t>(ecuQueue_.front())];
  if (m.startAt > g_nowUs) return;
  ecuQueue_.pop_front();
  if (m.data.size() <= 7) {
    Bytes frame{static_cast<uint8_t>(m.data.size())};
    frame.insert(frame.end(), m.data.begin(), m.data.end());
    while (frame.size() < 8) frame.push_back(0x55);
    putOnBus(g_nowUs, kEcuId, frame, false, m.serial, true);
    return;
  }
  Bytes frame{static_cast<uint8_t>(0x10 | (m.data.size() >> 8)), static_cast<uint8_t>(m.data.size())};
  frame.insert(frame.end(), m.data.begin(), m.data.begin() + 6);
  m.sent = 6;
  m.sn = 1;
  m.awaitingFc = true;
  m.fcDeadline = g_nowUs + 150 * kMs;
  ecuSending_ = m.serial;
  putOnBus(g_nowUs, kEcuId, frame, false, m.serial, false);
}

void World::ecuFlowControl(const Bytes& fc) {
  if (ecuSending_ < 0) return;
  EcuMsg& m = msgs_[static_cast<size_t>(ecuSending_)];
  if (!m.awaitingFc || fc.size() < 3) return;
  const uint8_t status = fc[0] & 0x0F;
  if (status == 1) {  // wait
    m.fcDeadline = g_nowUs + 150 * kMs;
    return;
  }
  if (status != 0) {  // overflow
    m.aborted = true;
    ecuSending_ = -1;
    return;
  }
  m.awaitingFc = false;
  m.blockLeft = fc[1];
  m.stMinUs = fc[2] <= 0x7F ? fc[2] * kMs : 1 * kMs;
  m.nextCfAt = g_nowUs + std::max<uint64_t>(m.stMinUs, kMs);
}

// A frame of an ECU message is on the bus: its begin and, with its last
// frame, whether the rule protects it.
void World::ecuFrameOnBus(int serial, bool last, uint64_t at) {
  EcuMsg& m = msgs_[static_cast<size_t>(serial)];
  if (!m.begun) {
    m.begun = true;
    m.beginUs = at;
    m.epoch = open_ ? epoch_ : -1;
  }
  if (!last) return;
  m.whole = true;
  m.seen = open_ && m.epoch == epoch_;
  if (m.kind == EcuMsg::REPEAT) note("bus: ecu message " + std::to_string(m.serial) + " (a repeat) whole");
  m.endUs = at;
  if (m.kind != EcuMsg::ANSWER || m.late) return;
  const Request& r = requests_[static_cast<size_t>(m.request)];
  uint64_t end = r.confirmUs + windowUs(r);
  // A response pending in time stretches the window to one P2* from it.
  for (const EcuMsg& p : msgs_)
    if (p.request == m.request && p.kind == EcuMsg::PENDING && p.whole && p.seen && p.endUs + kMarginUs <= end) {
      end = std::max(end, p.endUs + kBuiltInP2StarUs);
      break;
    }
  m.owed = m.endUs + kMarginUs <= end;
  note("bus: ecu message " + std::to_string(m.serial) + " whole, for tag " + std::to_string(r.tag) +
       (m.owed ? " (in time)" : " (late)"));
}

// ---- the client ----

int World::newItem(bool param) {
  Item it;
  it.id = static_cast<int>(items_.size());
  it.param = param;
  it.hCop = pickHCop();
  it.sentUs = g_nowUs;
  it.epoch = epoch_;
  if (!param) it.tag = nextTag_++;
  items_.push_back(it);
  return it.id;
}

// A handle of a small pool when one is free (so handles are reused), or
// a new one.
uint32_t World::pickHCop() {
  const uint32_t pool[] = {0x51, 0x52, 0x53};
  const uint32_t choice = src_.below(5);
  if (choice < 3 && liveByHCop(pool[choice]) < 0) return pool[choice];
  return nextFreshHCop_++;
}

// kind 0: one request, one answer; 1: send-only; 2: repeated.
void World::sendCop(int kind) {
  const int id = newItem(false);
  Item& it = items_[static_cast<size_t>(id)];
  if (kind == 1) it.numReceive = 0;
  if (kind == 2) {
    it.numSend = static_cast<int32_t>(src_.range(2, 3));
    it.period = src_.range(2, 6) * 100;  // 20 to 60 ms
  }
  Bytes request{0x22, static_cast<uint8_t>(it.tag >> 8), static_cast<uint8_t>(it.tag)};
  // Now and then a long request, sent in several frames.
  if (src_.below(4) == 0) request.resize(src_.range(8, 30), 0x11);
  Bytes m{2};
  put16(m, shape_.link);
  put32(m, it.hCop);
  put32(m, it.period);
  put32(m, static_cast<uint32_t>(it.numSend));
  put32(m, static_cast<uint32_t>(it.numReceive));
  m.push_back(0);
  m.push_back(4);  // send and receive
  put32(m, static_cast<uint32_t>(request.size()));
  put32(m, 0);
  m.push_back(1);
  m.insert(m.end(), request.begin(), request.end());
  const uint8_t any[13] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), any, any + sizeof any);
  char t[96];
  std::snprintf(t, sizeof t, "client: ComPrimitive #%d h=%X tag %u send %d receive %d", id, it.hCop, it.tag,
                it.numSend, it.numReceive);
  note(t);
  dispatch(m);
}

// A ComParam command that sets the link's sets with P2max at an extreme,
// at the default or in between.
void World::sendP2MaxCommand() {
  const uint32_t values[] = {0, kNoLimit, kDefaultP2Max, 3000};
  const int id = newItem(true);
  Item& it = items_[static_cast<size_t>(id)];
  it.p2max = values[src_.below(4)];
  FW_LINK* L = &PDU_links[shape_.link];
  const uint16_t length = PDU_uwGetAltlParamLength(L);
  Bytes sets(length, 0);
  if (copyComParamsALTLFromInternalStructureToUserMsg(sets.data(), L, length, PDU_pDefaultChannel(L)) != 0) return;
  WIRE_vPutU32(sets.data() + shape_.p2maxOffset, it.p2max);
  Bytes m{5};
  put16(m, shape_.link);
  put32(m, it.hCop);
  m.push_back(0);
  put16(m, 0);
  put16(m, length);
  m.insert(m.end(), sets.begin(), sets.end());
  char t[80];
  std::snprintf(t, sizeof t, "client: ComParam command #%d h=%X P2max %X", id, it.hCop, it.p2max);
  note(t);
  dispatch(m);
}

void World::cancel(int id) {
  Item& it = items_[static_cast<size_t>(id)];
  Bytes m{6};
  put16(m, shape_.link);
  m.push_back(0x81);
  put32(m, it.hCop);
  char t[48];
  std::snprintf(t, sizeof t, "client: cancel #%d h=%X", id, it.hCop);
  note(t);
  cancelling_ = id;
  dispatch(m);
  drainServer();
  cancelling_ = -1;
  if (it.state == Item::CANCELLED) idleSinceUs_ = g_nowUs;
}

void World::open() {
  Bytes m(15, 0);
  m[0] = 0;
  WIRE_vPutU16(m.data() + 1, shape_.link);
  m[3] = 6;
  m[4] = 14;
  dispatch(m);
  open_ = true;
  FW_LINK* L = &PDU_links[shape_.link];
  // A set-up the fake layer has no part in: the link is in communication.
  if (shape_.events && shape_.connected) PDU_vSetLinkStatus(L, COMMUNICATION);
  const uint16_t length = PDU_uwGetAltlParamLength(L);
  Bytes sets(length, 0);
  p2max_ = kDefaultP2Max;
  if (copyComParamsALTLFromInternalStructureToUserMsg(sets.data(), L, length, PDU_pDefaultChannel(L)) == 0)
    p2max_ = WIRE_ulGetU32(sets.data() + shape_.p2maxOffset);
  idleSinceUs_ = g_nowUs;
}

int World::newestRunning() const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->state == Item::RUNNING) return it->id;
  return -1;
}

bool World::waitForStart(uint64_t limitUs) {
  const uint64_t end = g_nowUs + limitUs;
  while (newestRunning() < 0 && g_nowUs < end && !finding_.failed) tick();
  return newestRunning() >= 0;
}

void World::closeAndReopen(uint64_t afterStartMs) {
  waitForStart(200 * kMs);
  runFor(afterStartMs * kMs);
  // A request frame handed over and not yet on the bus would make the
  // close a race of the device's; the model closes between frames.
  for (int i = 0; i < 50 && std::any_of(bus_.begin(), bus_.end(), [](const BusFrame& f) { return f.fromTester; }); ++i)
    tick();
  drainServer();  // what the server said before the close is not the close's
  note("client: close link");
  dispatch({1, static_cast<uint8_t>(shape_.link >> 8), static_cast<uint8_t>(shape_.link)});
  open_ = false;
  fake::device().reads.clear();
  for (Item& it : items_)
    if (it.live()) it.state = Item::CLOSED;
  drainServer();
  runFor(src_.below(20) * kMs);
  note("client: open link");
  open();
  ++epoch_;
  reopenedUs_ = g_nowUs;
  drainServer();
}

void World::act() {
  const uint32_t a = src_.below(16);
  if (a < 5) {
    sendCop(0);
  } else if (a < 7) {
    sendCop(1);
  } else if (a < 8) {
    sendCop(2);
  } else if (a < 10) {
    sendP2MaxCommand();
  } else if (a < 13) {
    // Cancel what runs, some time after its start (or something queued).
    if (waitForStart(src_.range(0, 1) * 200 * kMs)) {
      const uint32_t ms[] = {0, 2, 5, 10, 20, 40, 80, 150};
      runFor(ms[src_.below(8)] * kMs);
    }
    std::vector<int> live;
    for (const Item& it : items_)
      if (it.live() && !it.param) live.push_back(it.id);
    if (!live.empty()) {
      const int running = newestRunning();
      cancel(running >= 0 && src_.below(4) != 0 ? running : live[src_.below(static_cast<uint32_t>(live.size()))]);
    }
  } else if (a < 14) {
    const uint32_t ms[] = {0, 5, 20, 40};
    closeAndReopen(ms[src_.below(4)]);
  } else {
    // Waits, the longest past the tester present's time.
    const uint32_t ms[] = {10, 50, 100, 300, 1000, 2500};
    runFor(ms[src_.below(6)] * kMs);
  }
  const uint32_t gap[] = {0, 0, 1, 5, 20, 60};
  runFor(gap[src_.below(6)] * kMs);
}

// ---- the oracle ----

void World::drainServer() {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(g_peer, buf, sizeof buf);
    if (n <= 0) break;
    pending_.insert(pending_.end(), buf, buf + n);
  }
  size_t pos = 0;
  while (pending_.size() - pos >= 4) {
    const uint32_t len = be32(&pending_[pos]);
    if (pending_.size() - pos - 4 < len) break;
    const uint8_t* m = &pending_[pos + 4];
    if (m[0] == 4 && len >= 13) onAck(be32(m + 3), static_cast<uint16_t>((m[11] << 8) | m[12]));
    if (m[0] == 3 && len >= 35) {
      const uint32_t n = std::min<uint32_t>(be32(m + 31), len - 35);
      onResult(be32(m + 3), Bytes(m + 35, m + 35 + n));
    }
    if (m[0] == 9 && len > 10) note("log: " + std::string(reinterpret_cast<const char*>(m + 10), strnlen(reinterpret_cast<const char*>(m + 10), len - 10)));
    if (m[0] == 7 && len >= 8 && m[3] == 0x81 && be32(m + 4) == 0) {
      // A cancel found its ComPrimitive: nothing more comes for it.
      if (cancelling_ >= 0 && items_[static_cast<size_t>(cancelling_)].live())
        items_[static_cast<size_t>(cancelling_)].state = Item::CANCELLED;
    }
    pos += 4 + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void World::onAck(uint32_t hCop, uint16_t code) {
  if (hCop == 0xFFFFFFFFu || hCop == 0xFFFFFFFEu) return;
  const int id = liveByHCop(hCop);
  char t[64];
  std::snprintf(t, sizeof t, "server: ack %u h=%X", code, hCop);
  note(t + (id >= 0 ? " #" + std::to_string(id) : std::string(" (nothing live)")));
  if (id < 0) {
    fail("ends once", std::string(t) + " for a handle with nothing running or queued", kOther);
    return;
  }
  Item& it = items_[static_cast<size_t>(id)];
  const bool outcomeDue = !it.param && it.numReceive != 0;
  switch (code) {
    case 201:
      if (it.starts > 0 && outcomeDue && !it.cycleOutcome)
        fail("ends once", "#" + std::to_string(id) + ": a cycle ended without a result or an error code", kOther);
      ++it.starts;
      if (!it.param && it.numSend > 0 && it.starts > it.numSend)
        fail("ends once", "#" + std::to_string(id) + ": more cycles than its send cycles", kOther);
      it.state = Item::RUNNING;
      it.cycleOutcome = false;
      it.lastConfirmUs = 0;  // this cycle's request is not on the bus yet
      it.lastStartUs = g_nowUs;
      it.p2maxAtStart = p2max_;
      break;
    case 0:
      if (it.starts == 0) fail("ends once", "#" + std::to_string(id) + ": final acknowledgement without a start", kOther);
      if (outcomeDue && !it.cycleOutcome)
        fail("ends once", "#" + std::to_string(id) + ": ended without a result or an error code", kOther);
      if (it.param && !it.error) p2max_ = it.p2max;
      it.state = Item::DONE;
      idleSinceUs_ = g_nowUs;
      break;
    case 202:
      if (outcomeDue && !it.cycleOutcome)
        fail("ends once", "#" + std::to_string(id) + ": a cycle ended without a result or an error code", kOther);
      break;
    case 203:
    case 204:
    case 205: break;
    case 30:  // the queue was full: refused, and that is its end
      if (it.starts == 0) {
        it.state = Item::DONE;
        break;
      }
      [[fallthrough]];
    default:
      it.cycleOutcome = true;
      it.error = true;
      break;
  }
}

void World::onResult(uint32_t hCop, const Bytes& data) {
  const int id = liveByHCop(hCop);
  char t[48];
  std::snprintf(t, sizeof t, "server: result h=%X ", hCop);
  note(t + hex(data) + (id >= 0 ? " #" + std::to_string(id) : std::string(" (nothing live)")));
  if (id < 0) {
    fail("ends once", std::string(t) + "for a handle with nothing running or queued", kOther);
    return;
  }
  Item& it = items_[static_cast<size_t>(id)];
  if (it.param || it.state != Item::RUNNING) {
    fail("ends once", "#" + std::to_string(id) + " got a result while not running", kOther);
    return;
  }
  it.cycleOutcome = true;
  judge(it, data);
  if (it.lastRequest >= 0) requests_[static_cast<size_t>(it.lastRequest)].answered = true;
}

void World::judge(Item& c, const Bytes& data) {
  if (!data.empty() && data[0] == 0x7E) {
    fail("no foreign answer", "#" + std::to_string(c.id) + " got the tester present's answer", kOther);
    return;
  }
  if (data.size() < 5 || data[0] != 0x62) return;
  const uint16_t tag = static_cast<uint16_t>((data[1] << 8) | data[2]);
  const size_t serial = static_cast<size_t>((data[3] << 8) | data[4]);
  if (serial >= msgs_.size()) {
    fail("no foreign answer", "#" + std::to_string(c.id) + " got bytes the ECU never sent", kOther);
    return;
  }
  const EcuMsg& a = msgs_[serial];
  const Request& r = requests_[static_cast<size_t>(a.request)];
  char t[200];
  if (c.lastConfirmUs == 0) {
    std::snprintf(t, sizeof t, "#%d (tag %u) got ECU message %d for tag %u before its own request was on the bus",
                  c.id, c.tag, a.serial, r.tag);
    fail("no foreign answer", t, kBeforeItsRequest);
    return;
  }
  if (a.beginUs < c.lastConfirmUs) {
    std::snprintf(t, sizeof t, "#%d (tag %u) got ECU message %d for tag %u, begun %.3f ms before its request's confirmation",
                  c.id, c.tag, a.serial, r.tag, static_cast<double>(c.lastConfirmUs - a.beginUs) / 1000.0);
    fail("no foreign answer", t, kRunningTookEarlier);
    return;
  }
  // An earlier cycle's answer to a further cycle of the same ComPrimitive:
  // nothing tells the two apart.
  if (tag == c.tag) return;
  if (!protectedAnswer(a)) return;
  std::snprintf(t, sizeof t, "#%d (tag %u, h=%X) got ECU message %d, the answer in time to tag %u (item #%d, h=%X)", c.id,
                c.tag, c.hCop, a.serial, r.tag, r.item, r.item >= 0 ? items_[static_cast<size_t>(r.item)].hCop : 0);
  fail("no foreign answer", t, classify(c, a));
}

// An answer the rule keeps from every other request: in time for a request
// that ended before it had a result, and the first whole response that
// began after that request's confirmation. A response that came before it
// (a late or repeated one) is what the engine takes as the owed answer;
// nothing on the bus tells the two apart.
bool World::protectedAnswer(const EcuMsg& a) const {
  const Request& r = requests_[static_cast<size_t>(a.request)];
  if (!a.owed || r.answered) return false;
  for (const EcuMsg& b : msgs_) {
    if (b.serial == a.serial || !b.whole || !b.seen || b.kind == EcuMsg::PENDING || b.kind == EcuMsg::TP_ANSWER)
      continue;
    if (b.beginUs >= r.confirmUs && b.endUs <= a.endUs) return false;
  }
  return true;
}

// Which known class a foreign answer belongs to, from what came before it.
int World::classify(const Item& c, const EcuMsg& a) const {
  const Request& r = requests_[static_cast<size_t>(a.request)];
  if (r.epoch != epoch_) return kCloseForgets;
  // A response that began before the ended request's confirmation and was
  // whole after it ended the wait.
  for (const EcuMsg& b : msgs_)
    if (b.begun && b.whole && b.seen && b.beginUs < r.confirmUs && b.endUs >= r.confirmUs && b.endUs <= a.endUs &&
        b.serial != a.serial)
      return kBegunBeforeConfirmation;
  // An answer owed across a close that came after the reopening has been
  // taken in another's place.
  for (const EcuMsg& b : msgs_)
    if (b.whole && b.endUs <= a.endUs && b.owed && b.kind == EcuMsg::ANSWER &&
        requests_[static_cast<size_t>(b.request)].epoch != epoch_ && b.endUs >= reopenedUs_)
      return kCloseForgets;
  if (r.item >= 0) {
    const Item& owner = items_[static_cast<size_t>(r.item)];
    for (const Item& it : items_)
      if (it.id > owner.id && it.hCop == owner.hCop && it.sentUs <= a.endUs) return kReusedHandle;
  }
  if (r.p2max == kNoLimit) return kNoLimitP2Max;
  (void)c;
  return kOther;
}

void World::checkBounds() {
  if (finding_.failed) return;
  bool running = false;
  for (const Item& it : items_) {
    if (it.state != Item::RUNNING) continue;
    running = true;
    const bool limited = it.p2maxAtStart != kNoLimit && p2max_ != kNoLimit;
    const uint64_t bound = it.param ? 1000 * kMs : kRunBoundUs + uint64_t{it.period} * 100;
    if ((limited || it.param) && g_nowUs - it.lastStartUs > bound)
      fail("every hold has a bound", "#" + std::to_string(it.id) + " runs without end", kOther);
  }
  if (running || !open_) return;
  for (const Item& it : items_) {
    if (it.state != Item::QUEUED) continue;
    const uint64_t since = std::max(it.sentUs, idleSinceUs_);
    if (g_nowUs - since > kHoldBoundUs) {
      bool noLimit = p2max_ == kNoLimit;
      for (const Request& r : requests_) noLimit = noLimit || r.p2max == kNoLimit;
      fail("every hold has a bound", "#" + std::to_string(it.id) + " held without end", noLimit ? kNoLimitP2Max : kOther);
    }
    break;  // the oldest only: the rest wait behind it
  }
}

bool World::probeDone() { return probe_ >= 0 && items_[static_cast<size_t>(probe_)].state == Item::DONE; }

// The client cancels what is left and sends one more request, which the
// ECU answers at once: it must go out and end.
void World::endPhase() {
  endPhase_ = true;
  runFor(200 * kMs);
  for (const Item& it : items_)
    if (it.live() && !it.param) cancel(it.id);
  runFor(5 * kMs);
  for (Item& it : items_)
    if (it.live() && it.param) runUntil(2000 * kMs, &World::probeDone);
  sendCop(0);
  probe_ = static_cast<int>(items_.size()) - 1;
  const uint64_t started = g_nowUs;
  runUntil(kHoldBoundUs + kRunBoundUs, &World::probeDone);
  if (!finding_.failed && !probeDone()) {
    bool noLimit = false;
    for (const Request& r : requests_) noLimit = noLimit || r.p2max == kNoLimit;
    fail("a cancel frees the link", "the request after the cancels did not end within " +
                                        std::to_string((g_nowUs - started) / kMs) + " ms",
         noLimit || p2max_ == kNoLimit ? kNoLimitP2Max : kOther);
  }
  for (const Item& it : items_)
    if (it.live() && !finding_.failed)
      fail("ends once", "#" + std::to_string(it.id) + " never ended", kOther);
}

Finding World::run() {
  open();
  runFor(5 * kMs);
  for (int i = 0; i < kMaxActs && !src_.done() && !finding_.failed; ++i) act();
  if (!finding_.failed) endPhase();
  finding_.trace.assign(trace_.begin(), trace_.end());
  return finding_;
}

void clearDevice() {
  fake::Device& d = fake::device();
  d.calls.clear();
  d.writes.clear();
  d.reads.clear();
  d.channelReads.clear();
}

// Every run starts an engine of its own at the same time, so that a seed
// gives the same run whatever ran before it.
bool startEngine() {
  g_nowUs = 1000000;
  clearDevice();
  TIMER_ulUpdateNow();
  // ZV_MODEL_LOG: the engine's log lines join the trace.
  LOG_ubLogSwitch = getenv("ZV_MODEL_LOG") != nullptr ? 1 : 0;
  return PDU_vInit() == 0;
}

void endEngine(uint16_t link) {
  dispatch({1, static_cast<uint8_t>(link >> 8), static_cast<uint8_t>(link)});
  TIMER_ulUpdateNow();
  PDU_vTask();
  PDU_vExit();
  clearDevice();
  uint8_t buf[65536];
  while (read(g_peer, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool isOpenKind(int kind) {
  return std::find(std::begin(kOpenKinds), std::end(kOpenKinds), kind) != std::end(kOpenKinds);
}

std::string Finding::text() const {
  std::string s = property + ": " + detail + " (class " + std::to_string(kind) + ", " + link + ")\n";
  for (const std::string& line : trace) s += "  " + line + "\n";
  return s;
}

Finding runModel(const uint8_t* data, size_t size, int link) {
  static const bool started = startOnce();
  Finding f;
  if (!started) {
    f.failed = true;
    f.property = "set-up";
    f.detail = "the engine did not start";
    return f;
  }
  Source src(data, size);
  // The first byte picks the link: half of the inputs the real ISO 15765-2
  // layer, the others a link of each type with the fake layer.
  const uint8_t pick = src.byte() % 10;
  constexpr size_t kEventLinks = sizeof kLinks / sizeof kLinks[0] - 1;
  size_t index = pick < 5 ? 0 : 1 + (pick - 5u) % kEventLinks;
  // ZV_MODEL_LINK=<n> keeps every run on kLinks[n] (a survey of one layer).
  if (const char* only = getenv("ZV_MODEL_LINK")) index = std::strtoul(only, nullptr, 10) % (kEventLinks + 1);
  if (link >= 0) index = static_cast<size_t>(link) % (kEventLinks + 1);
  const LinkSpec& shape = kLinks[index];
  World world(src, shape);
  EventLayerHooks hooks;
  if (shape.events) {
    hooks.handOver = [&world](PROT_CHANNEL* ch, const std::vector<uint8_t>& bytes, uint64_t number) {
      world.handOver(ch, bytes, number);
    };
    hooks.controllerTask = [&world] { world.deliverEvents(); };
    EL_vInstall(hooks);
  } else {
    CTRL_vInstallJ2534();
    PROT_vInstallLayers();
  }
  if (!startEngine()) {
    f.failed = true;
    f.property = "set-up";
    f.detail = "the engine did not start";
    return f;
  }
  if (shape.events) EL_vInstall(hooks);
  f = world.run();
  f.link = shape.name;
  endEngine(shape.link);
  if (shape.events) EL_vInstall(EventLayerHooks{});
  return f;
}

std::vector<uint8_t> seededInput(uint64_t seed, size_t length) {
  // splitmix64
  std::vector<uint8_t> out(length);
  uint64_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<uint8_t>((z ^ (z >> 31)) >> 24);
  }
  return out;
}

void endModel() { fake::uninstall(); }

}  // namespace zv::model
