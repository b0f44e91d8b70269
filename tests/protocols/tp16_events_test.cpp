// What the TP1.6 layers tell the engine about a request and its answer
// once the request's ComPrimitive has ended (a reset while the exchange
// runs): each event once, as it happens on the bus (the request out, an
// answer begun, a whole answer handed to response matching, a frame that
// cannot be placed), the same as while a ComPrimitive runs. The layers keep
// no wait of their own: the engine holds the next request.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/tp16_fuzz_env.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp16.h"
#include "protocol_server/protocols/tp16kw.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<int>;
constexpr int kConfirmed = PDU_EVENT_CONFIRMED;
constexpr int kBegun = PDU_EVENT_BEGUN;
constexpr int kUnplaced = PDU_EVENT_UNPLACED;

// Where the request's ComPrimitive ends.
enum When { kOut, kBeforeAck, kBeforeConfirmation };

// The ECU's side after the end: frames (an empty one is a pause long past
// every wait of the layer), each frame acknowledged as the layer asks.
struct AfterEnd {
  const char* name;
  When end;
  std::vector<Bytes> before;  // the ECU's frames before the reset (after the request is out)
  std::vector<Bytes> ecu;
  Events events;              // reported from the reset on
  std::vector<Bytes> whole;   // handed to response matching from the reset on
};

// Plays one layer through its operations: the test says only what the bus
// and the engine do.
struct LayerOps {
  int32_t (*create)(PROT_CHANNEL*);
  void (*destroy)(PROT_CHANNEL*);
  void (*open)(PROT_CHANNEL*);
  bool (*request)(PROT_CHANNEL*, const Bytes&);
  void (*reset)(PROT_CHANNEL*);
  void (*task)(PROT_CHANNEL*);
  void (*confirm)(PROT_CHANNEL*, uint8_t);
  void (*frame)(PROT_CHANNEL*, const Bytes&);
};

class Layer {
public:
  explicit Layer(const LayerOps& ops) : ops_(ops) {
    TP16FUZZ_vStartClock();
    link_.linkNumber = 260;
    ch_.link = &link_;
    EXPECT_EQ(ops_.create(&ch_), 0);
    ops_.open(&ch_);
  }
  ~Layer() { ops_.destroy(&ch_); }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  PROT_CHANNEL* ch() { return &ch_; }
  // Runs the layer's steps, the bus confirming every frame it sends at once
  // (or holding the confirmations back).
  void run(uint32_t ms = 1) {
    for (uint32_t i = 0; i < 20; ++i) {
      TP16FUZZ_vAdvanceMs(ms);
      ops_.task(&ch_);
      if (!holdConfirmations) confirmSent();
    }
  }
  void confirmSent() {
    for (; confirmed_ < TP16FUZZ_engine().framesSent; ++confirmed_)
      ops_.confirm(&ch_, static_cast<uint8_t>(TP16FUZZ_engine().lastSent.size()));
  }
  bool holdConfirmations = false;
  bool request(const Bytes& data) {
    if (!ops_.request(&ch_, data)) return false;
    run();
    return true;
  }
  void frame(const Bytes& f) {
    if (f.empty()) {
      run(60000);
      return;
    }
    ops_.frame(&ch_, f);
    confirmSent();
    run();
  }
  void reset() { ops_.reset(&ch_); }

private:
  LayerOps ops_;
  FW_LINK link_;
  PROT_CHANNEL ch_{};
  int confirmed_ = 0;
};

// Sends the request, has the bus confirm it and the ECU acknowledge it
// (none where the last frame asks for none) before or after the reset that
// ends the exchange, and plays the ECU's frames after it.
void playAfterEnd(const LayerOps& ops, const Bytes& request, const Bytes& ack, const AfterEnd& c) {
  SCOPED_TRACE(c.name);
  Layer layer(ops);
  layer.holdConfirmations = true;
  ASSERT_TRUE(layer.request(request));
  layer.holdConfirmations = false;
  auto out = [&](When step) {
    if (step == kBeforeConfirmation) layer.confirmSent();
    if (step != kOut && !ack.empty()) layer.frame(ack);
  };
  if (c.end == kOut) {
    out(kBeforeConfirmation);
  } else if (c.end == kBeforeAck) {
    layer.confirmSent();
  }
  for (const Bytes& f : c.before) layer.frame(f);
  TP16FUZZ_engine().events.clear();
  TP16FUZZ_engine().whole.clear();
  layer.reset();
  if (c.end != kOut) out(c.end);
  for (const Bytes& f : c.ecu) layer.frame(f);
  EXPECT_EQ(TP16FUZZ_engine().events, c.events);
  EXPECT_EQ(TP16FUZZ_engine().whole, c.whole);
  // Nothing of it holds the connection: the next request is the engine's to send.
  EXPECT_TRUE(layer.request(request));
}

// ---- TP1.6 ----
void tp16OpenWith(PROT_CHANNEL* ch, uint8_t lastFrameNoAck) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  comparam_P89 cp = b->cp;
  cp.CP_HeaderFormatKW = 1;  // a length byte alone
  cp.CPM_XQTP_ChecksumCheck = 0;
  cp.CPM_XQTP_LastFrameNoAck = lastFrameNoAck;
  TP16_vSetComParams(ch, &cp);
  TP16_vSetState(b, TP16_OPENED, 0);
}
void tp16Open(PROT_CHANNEL* ch) { tp16OpenWith(ch, 0); }
void tp16OpenNoAck(PROT_CHANNEL* ch) { tp16OpenWith(ch, 1); }
bool tp16Request(PROT_CHANNEL* ch, const Bytes& d) {
  uint32_t left = 0;
  return TP16_ubAppReq(ch, d.data(), static_cast<uint32_t>(d.size()), &left) == 1;
}
void tp16Confirm(PROT_CHANNEL* ch, uint8_t n) { TP16_vCanCon(ch, n, 0); }
void tp16Frame(PROT_CHANNEL* ch, const Bytes& f) { TP16_ubCanInd(f.data(), ch, static_cast<uint8_t>(f.size()), 0); }
const LayerOps kTp16 = {TP16_iCreate, TP16_vDestroy, tp16Open,  tp16Request,
                        TP16_ResetCom, TP16_vTask,   tp16Confirm, tp16Frame};
// The request's last frame asks for no acknowledgement: its confirmation is the request out.
const LayerOps kTp16NoAck = {TP16_iCreate, TP16_vDestroy, tp16OpenNoAck, tp16Request,
                             TP16_ResetCom, TP16_vTask,   tp16Confirm,   tp16Frame};

// 1A 9B framed: its length byte, the bytes, the checksum; one frame, the last, asking for an acknowledgement.
const Bytes kTp16Request = {0x1A, 0x9B};
const Bytes kTp16Ack = {0xB1};

TEST(Tp16Events, AfterTheEndTheLayerReportsWhatTheEcuDoesAndKeepsNoWait) {
  const AfterEnd cases[] = {
      {"the acknowledgement after the end is the request out", kBeforeAck, {}, {}, {kConfirmed}, {}},
      {"confirmed and acknowledged after the end", kBeforeConfirmation, {}, {}, {kConfirmed}, {}},
      {"a one-frame answer is whole at once", kOut, {}, {{0x10, 0x03, 0x5A, 0x9B, 0xF8}}, {}, {{0x03, 0x5A, 0x9B, 0xF8}}},
      {"an answer of two frames: begun, then whole",
       kOut, {},
       {{0x20, 0x05, 0x5A, 0x9B, 0x01}, {0x11, 0x02, 0x03, 0x00}},
       {kBegun},
       {{0x05, 0x5A, 0x9B, 0x01, 0x02, 0x03, 0x00}}},
      {"acknowledged after the end, answered after it", kBeforeAck, {}, {{0x10, 0x03, 0x5A, 0x9B, 0xF8}}, {kConfirmed},
       {{0x03, 0x5A, 0x9B, 0xF8}}},
      {"an answer whose rest never comes cannot be placed", kOut, {}, {{0x20, 0x05, 0x5A, 0x9B, 0x01}, {}},
       {kBegun, kUnplaced}, {}},
      {"an answer under way at the end: begun then, whole after it", kOut, {{0x20, 0x05, 0x5A, 0x9B, 0x01}},
       {{0x11, 0x02, 0x03, 0x00}}, {kBegun}, {{0x05, 0x5A, 0x9B, 0x01, 0x02, 0x03, 0x00}}},
      {"an answer under way at the end whose rest never comes", kOut, {{0x20, 0x05, 0x5A, 0x9B, 0x01}}, {{}},
       {kBegun, kUnplaced}, {}},
  };
  for (const AfterEnd& c : cases) playAfterEnd(kTp16, kTp16Request, kTp16Ack, c);
  const AfterEnd noAck[] = {
      {"the confirmation after the end is the request out", kBeforeConfirmation, {}, {}, {kConfirmed}, {}},
      {"confirmed after the end, answered after it", kBeforeConfirmation, {}, {{0x10, 0x03, 0x5A, 0x9B, 0xF8}},
       {kConfirmed}, {{0x03, 0x5A, 0x9B, 0xF8}}},
  };
  for (const AfterEnd& c : noAck) playAfterEnd(kTp16NoAck, kTp16Request, {}, c);
}

// ---- KW1281 on TP1.6 ----
void kwOpen(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  b->k63.CPM_XQ1281_GenerateHeader = 1;
  b->q82.CPM_XQTP_LastFrameNoAck = 0;
  TP16KW_vSetState(b, TP16KW_OPENED, 0);
}
bool kwRequest(PROT_CHANNEL* ch, const Bytes& d) {
  return TP16KW_ubAppReq(ch, d.data(), static_cast<uint32_t>(d.size()), 0) == 1;
}
void kwConfirm(PROT_CHANNEL* ch, uint8_t n) { TP16KW_vCanCon(ch, n, 0); }
void kwFrame(PROT_CHANNEL* ch, const Bytes& f) { TP16KW_ubCanInd(f.data(), ch, static_cast<uint8_t>(f.size()), 0); }
const LayerOps kKw = {TP16KW_iCreate, TP16KW_vDestroy, kwOpen,    kwRequest,
                      TP16KW_ResetCom, TP16KW_vTask,  kwConfirm, kwFrame};

// 29 03 as a block: length, counter, title and data, end byte; one frame.
const Bytes kKwRequest = {0x29, 0x03};
const Bytes kKwAck = {0xB1};

TEST(Tp16KwEvents, AfterTheEndTheLayerReportsWhatTheEcuDoesAndKeepsNoWait) {
  const AfterEnd cases[] = {
      {"the acknowledgement after the end is the block out", kBeforeAck, {}, {}, {kConfirmed}, {}},
      {"confirmed and acknowledged after the end", kBeforeConfirmation, {}, {}, {kConfirmed}, {}},
      {"a one-frame block is whole at once", kOut, {}, {{0x10, 0x03, 0x02, 0x09, 0x03}}, {}, {{0x03, 0x02, 0x09, 0x03}}},
      {"a block of two frames: begun, then whole",
       kOut, {},
       {{0x20, 0x06, 0x02, 0xE7, 0x01, 0x02}, {0x11, 0x03, 0x04, 0x03}},
       {kBegun},
       {{0x06, 0x02, 0xE7, 0x01, 0x02, 0x03, 0x04, 0x03}}},
      {"a block whose rest never comes cannot be placed", kOut, {}, {{0x20, 0x06, 0x02, 0xE7, 0x01, 0x02}, {}},
       {kBegun, kUnplaced}, {}},
      {"a block under way at the end: begun then, whole after it", kOut, {{0x20, 0x06, 0x02, 0xE7, 0x01, 0x02}},
       {{0x11, 0x03, 0x04, 0x03}}, {kBegun}, {{0x06, 0x02, 0xE7, 0x01, 0x02, 0x03, 0x04, 0x03}}},
      {"a block under way at the end whose rest never comes", kOut, {{0x20, 0x06, 0x02, 0xE7, 0x01, 0x02}}, {{}},
       {kBegun, kUnplaced}, {}},
  };
  for (const AfterEnd& c : cases) playAfterEnd(kKw, kKwRequest, kKwAck, c);
}

}  // namespace
