// The ISO 15765-2 layer against a fake controller layer and fake engine
// operations, on a set engine clock.
#include "protocol_server/protocols/iso15765.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "protocol_server/controller/can_bus_time.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"

using Bytes = std::vector<uint8_t>;

// ---- Fakes of the collaborators --------------------------------------------

namespace {
struct Sent {
  uint8_t extended;
  uint8_t mark;
  uint32_t id;
  Bytes data;
  uint8_t noConfirmation;
};
std::vector<Sent> g_sent;
std::vector<std::string> g_log;
std::vector<Bytes> g_responses;
std::vector<uint32_t> g_confirmed;
int g_starts = 0;
uint8_t g_matchResult = 1;
uint8_t g_negativeHandled = 0;
uint32_t g_stopRetry = 0;
}  // namespace

// The link record of the fake engine: only the fields the layer reads.
FW_LINK::FW_LINK() = default;
FW_LINK::~FW_LINK() = default;
TesterPresentGroupLink::TesterPresentParams* FW_LINK::GetTesterPresentParams(TesterPresentParams* p) {
  return p;
}
void FW_LINK::ReportTesterPresent(uint16_t) {}
void FW_LINK::UpdateTesterPresentGroup() {}

uint8_t LOG_ubLogSwitch = 1;
void LOG_vGetLocalTime(uint32_t* seconds, uint32_t* millis) {
  *seconds = 0;
  *millis = 0;
}
void LOG_Printf(uint8_t, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_log.emplace_back(text);
}

uint8_t can_ubDataReq(uint8_t extended, uint32_t, uint8_t mark, uint32_t identifier, const uint8_t* data,
                      uint8_t length, PROT_CHANNEL*, uint8_t noConfirmation, uint8_t) {
  g_sent.push_back({extended, mark, identifier, Bytes(data, data + length), noConfirmation});
  return 0;
}
std::vector<uint32_t> g_rxIds;
bool can_insertRxID(uint8_t, PROT_CHANNEL*, uint32_t id) {
  g_rxIds.push_back(id);
  return true;
}
bool can_removeRxID(PROT_CHANNEL*, uint8_t, uint32_t id) {
  for (auto it = g_rxIds.begin(); it != g_rxIds.end(); ++it) {
    if (*it == id) {
      g_rxIds.erase(it);
      return true;
    }
  }
  return false;
}
void can_StopTxErrRetry(PROT_CHANNEL*) { ++g_stopRetry; }
void can_vChangeBaudrate(PROT_CHANNEL*, uint32_t) {}
bool g_fdFrames = true;
bool can_bFdFrames(const PROT_CHANNEL*) { return g_fdFrames; }
// What the layer asks of the bus time and tells the serving loop's rest.
struct LeastAsked {
  uint32_t frames;
  uint8_t dataBytes;
  bool fd;
  bool operator==(const LeastAsked& o) const { return frames == o.frames && dataBytes == o.dataBytes && fd == o.fd; }
};
std::vector<LeastAsked> g_leastAsked;
std::vector<uint32_t> g_collectNotes;
uint32_t can_ulLeastFramesUs(const PROT_CHANNEL*, uint32_t frames, uint8_t dataBytes, bool fd) {
  g_leastAsked.push_back({frames, dataBytes, fd});
  return frames * 100;
}
void PDU_vNoteCollecting(const PROT_CHANNEL*, uint32_t microsAtLeast) { g_collectNotes.push_back(microsAtLeast); }

uint8_t PDU_HandleExpectedResponses(PROT_CHANNEL*, uint32_t, const uint8_t* data, uint32_t length,
                                    uint32_t* acceptance) {
  g_responses.emplace_back(data, data + length);
  *acceptance = 0x1234;
  return g_matchResult;
}
// The events the layer reports: the confirmations of requests the layer no
// longer runs (after a reset) are those beside no PDU_HandleTPDataCon.
int g_endedConfirmed = 0;
std::vector<std::pair<int, uint32_t>> g_events;
void PDU_vLayerEvent(PROT_CHANNEL*, PDU_LAYER_EVENT event, uint32_t busTime) {
  g_events.emplace_back(event, busTime);
  if (event == PDU_EVENT_CONFIRMED) ++g_endedConfirmed;
}
void PDU_HandleTPDataCon(PROT_CHANNEL*, uint32_t timeStamp) {
  g_confirmed.push_back(timeStamp);
  --g_endedConfirmed;  // its own confirmation event came right before it
}

void PDU_vStartMsgIndication(PROT_CHANNEL*, uint32_t, uint8_t) { ++g_starts; }
const comparam_ChangeSpeed* PDU_HandleChangeSpeedMessage(FW_LINK*, const uint8_t*, uint32_t) { return nullptr; }
uint8_t PDU_HandleTPNegativeResponse(PROT_CHANNEL*, const uint8_t*, uint32_t, uint8_t) { return g_negativeHandled; }
bool PDU_bIsURIDCanId(FW_LINK*, uint32_t) { return true; }

namespace {

int64_t g_counter = 0;
int64_t counter() { return g_counter; }

// A 22-byte URID entry.
Bytes uridEntry(uint8_t reqFormat, uint32_t reqId, uint8_t respFormat, uint32_t respId, uint8_t reqAddr = 0,
                uint8_t respAddr = 0, uint32_t unsegId = 0xFFFFFFFF) {
  Bytes e(22, 0);
  auto put = [&e](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(0, 1);
  e[4] = reqAddr;
  e[5] = reqFormat;
  put(6, reqId);
  e[10] = respAddr;
  e[11] = respFormat;
  put(12, respId);
  e[17] = 0;
  put(18, unsegId);
  return e;
}

Bytes sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

class Iso15765Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TIMER_vSetCounterSource(counter, 1000000);
    TIMER_vReadFrequency();
    g_counter = 5000;
    TIMER_ulUpdateNow();
    g_sent.clear();
    g_log.clear();
    g_responses.clear();
    g_confirmed.clear();
    g_starts = 0;
    g_endedConfirmed = 0;
    g_events.clear();
    g_matchResult = 1;
    g_negativeHandled = 0;
    std::memset(&ch, 0, sizeof ch);
    ch.linkNumber = 3;
    ASSERT_EQ(TP_iCreate(&ch), 0);
    b = TP_pBlock(&ch);
    Bytes entry = uridEntry(5, 0x7E0, 5, 0x7E8);
    TP_SetURID(&ch, entry.data());
  }
  void TearDown() override {
    delete b;
    TIMER_vSetCounterSource(nullptr, 0);
    TIMER_vReadFrequency();
  }
  // Time in units of 100 microseconds.
  void advance(uint32_t units) {
    g_counter += int64_t{units} * 100;
    TIMER_ulUpdateNow();
  }
  void step() { TP_vTask(&ch, 0); }
  // The device echoes the last queued frame; its stamps run with the
  // engine clock unless a test gives them.
  void confirmLast() { confirmLastAt(TIMER_clock.now); }
  void confirmLastAt(uint32_t deviceTime) {
    TP_vCanDataCon(&ch, g_sent.back().data.data(), TIMER_clock.now, deviceTime);
  }
  void receive(uint32_t id, Bytes data, bool ext29 = false) { receiveAt(TIMER_clock.now, id, std::move(data), ext29); }
  void receiveAt(uint32_t deviceTime, uint32_t id, Bytes data, bool ext29 = false) {
    TP_vCanDataInd(&ch, static_cast<uint8_t>(data.size()), id, ext29 ? CAN_FLAG_29BIT : 0, TIMER_clock.now,
                   data.data(), deviceTime);
  }
  void setParams(void (*edit)(comparam_I49&)) {
    comparam_I49 cp = b->cp;
    edit(cp);
    TP_vSetComParams(&ch, &cp);
  }
  uint8_t fetch(uint32_t* length = nullptr) {
    uint32_t ts, id, len;
    uint8_t r = TP_ubAppInd(&ch, &ts, &id, &len);
    if (length) *length = len;
    return r;
  }
  bool request(const Bytes& data, uint8_t mode = 1) {
    return TP_ubDataReq(&ch, mode, static_cast<uint32_t>(data.size()), data.data(), 0) == 1;
  }

  PROT_CHANNEL ch{};
  TP_BLOCK* b = nullptr;
};

TEST_F(Iso15765Test, SegmentationByRequestLength) {
  struct Case {
    uint8_t format;
    size_t length;
    uint8_t firstPci;  // high nibble of the first frame's PCI
  } cases[] = {{5, 7, 0x0}, {5, 8, 0x1}, {0x0D, 6, 0x0}, {0x0D, 7, 0x1}, {5, 4095, 0x1}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Bytes entry = uridEntry(c.format, 0x7E0, c.format, 0x7E8, 0xF1, 0xF1);
    TP_SetURID(&ch, entry.data());
    ASSERT_TRUE(request(sequence(c.length)));
    step();
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes& f = g_sent[0].data;
    const size_t pci = (c.format & 0x08) ? 1 : 0;
    EXPECT_EQ(f.size(), 8u);
    EXPECT_EQ(f[pci] >> 4, c.firstPci) << c.length;
    if (pci) {
      EXPECT_EQ(f[0], 0xF1);
    }
  }
}

TEST_F(Iso15765Test, SingleFrameIsPaddedAndConfirmed) {
  ASSERT_TRUE(request({0x22, 0xF1, 0x90}));
  step();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].id, 0x7E0u);
  EXPECT_EQ(g_sent[0].data, (Bytes{0x03, 0x22, 0xF1, 0x90, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(fetch(), TP_APP_BUSY);
  confirmLast();
  EXPECT_EQ(g_confirmed.size(), 1u);
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
  // Padding never (format bits 4-5 = 2) and the padding switch.
  Bytes entry = uridEntry(0x25, 0x7E0, 5, 0x7E8);
  TP_SetURID(&ch, entry.data());
  ASSERT_TRUE(request({0x3E, 0x00}));
  step();
  EXPECT_EQ(g_sent.back().data, (Bytes{0x02, 0x3E, 0x00}));
  confirmLast();
  entry = uridEntry(0x05, 0x7E0, 5, 0x7E8);
  TP_SetURID(&ch, entry.data());
  setParams([](comparam_I49& cp) { cp.CP_CanFillerByteHandling = 0; });
  ASSERT_TRUE(request({0x3E, 0x00}));
  step();
  EXPECT_EQ(g_sent.back().data.size(), 3u);
}

TEST_F(Iso15765Test, MultiFrameRequestUnderFlowControlWithBlocks) {
  Bytes data = sequence(20);  // FF 6 + CF 7 + CF 7
  ASSERT_TRUE(request(data));
  step();
  EXPECT_EQ(g_sent[0].data, (Bytes{0x10, 20, 0, 1, 2, 3, 4, 5}));
  confirmLast();
  EXPECT_EQ(b->tpState, TP_STATE_IND);
  receive(0x7E8, {0x30, 0x01, 0x00, 0, 0, 0, 0, 0});  // BS 1, STmin 0 -> CP_Cs
  EXPECT_EQ(b->separation, 100u);
  step();
  EXPECT_EQ(g_sent.size(), 1u);  // waits for the separation
  advance(100);
  step();
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1].data, (Bytes{0x21, 6, 7, 8, 9, 10, 11, 12}));
  confirmLast();  // block full: wait for the next flow control
  EXPECT_EQ(b->tpState, TP_STATE_IND);
  receive(0x7E8, {0x30, 0x00, 0x00});  // BS 0: no more blocks
  advance(100);
  step();
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2].data, (Bytes{0x22, 13, 14, 15, 16, 17, 18, 19}));
  confirmLast();
  EXPECT_EQ(g_confirmed.size(), 1u);
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
}

TEST_F(Iso15765Test, StMinZeroQueuesTheNextFrameFromTheConfirmation) {
  setParams([](comparam_I49& cp) { cp.CP_Cs = 0; });
  ASSERT_TRUE(request(sequence(30)));
  step();
  confirmLast();
  receive(0x7E8, {0x30, 0x00, 0x00});  // BS 0, STmin 0: separation CP_Cs = 0
  EXPECT_EQ(g_sent.size(), 2u);      // queued inside the receive handler
  confirmLast();
  EXPECT_EQ(g_sent.size(), 3u);      // and the next inside the confirmation
}

TEST_F(Iso15765Test, SeparationFromTheEcuStMin) {
  struct Case {
    uint8_t stMin;
    uint32_t override;
    uint32_t separation;
  } cases[] = {{0x00, 0xFFFFFFFF, 100}, {0x05, 0xFFFFFFFF, 50},  {0x7F, 655, 1270}, {0x80, 0xFFFFFFFF, 1270},
               {0xF5, 0xFFFFFFFF, 10},  {0xFA, 42949672, 1270}, {0x05, 20, 20}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    const uint32_t override = c.override;
    comparam_I49 cp = b->cp;
    cp.CP_StMinOverride = override;
    TP_vSetComParams(&ch, &cp);
    ASSERT_TRUE(request(sequence(20)));
    step();
    confirmLast();
    receive(0x7E8, {0x30, 0x00, c.stMin});
    EXPECT_EQ(b->separation, c.separation) << int(c.stMin);
  }
}

TEST_F(Iso15765Test, BlockSizeOverrideIsCutTo255) {
  setParams([](comparam_I49& cp) { cp.CP_BlockSizeOverride = 300; });
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  receive(0x7E8, {0x30, 0x02, 0x00});
  EXPECT_EQ(b->blockCounter, 255);
}

TEST_F(Iso15765Test, WaitFramesCountInARow) {
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  for (int i = 0; i < 255; ++i) receive(0x7E8, {0x31, 0x00, 0x00});
  EXPECT_EQ(b->tpState, TP_STATE_IND);
  receive(0x7E8, {0x30, 0x01, 0x00});  // a continue ends the run
  advance(100);
  step();
  confirmLast();  // block of 1 done: wait again
  for (int i = 0; i < 255; ++i) receive(0x7E8, {0x31, 0x00, 0x00});
  EXPECT_EQ(b->tpState, TP_STATE_IND);
  receive(0x7E8, {0x31, 0x00, 0x00});  // the 256th in a row
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_WAIT_LIMIT);
}

TEST_F(Iso15765Test, OverflowAndTimeOuts) {
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  receive(0x7E8, {0x32, 0x00, 0x00});
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_OVERFLOW);
  // No flow control within N_Bs.
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  advance(9999);
  step();
  EXPECT_EQ(fetch(), TP_APP_BUSY);
  advance(2);
  step();
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_IND_TIMEOUT);
  // No confirmation within N_As.
  ASSERT_TRUE(request({0x10, 0x01}));
  step();
  advance(10001);
  step();
  uint32_t length = 0;
  EXPECT_EQ(fetch(&length), TP_APP_ERROR);
  EXPECT_EQ(length, 0xFFFFFFFFu);
  EXPECT_EQ(b->error, TP_ERR_CON_TIMEOUT);
  EXPECT_EQ(fetch(), TP_APP_IDLE);
}

TEST_F(Iso15765Test, RequestLengthLimits) {
  EXPECT_TRUE(request(sequence(4096)));
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_LENGTH);
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
  setParams([](comparam_I49& cp) { cp.CP_EscapeSequenceEnable = 1; });
  EXPECT_TRUE(request(sequence(4096)));
  step();
  EXPECT_EQ(g_sent.back().data, (Bytes{0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01}));
  TP_ResetCom(&ch);
  EXPECT_TRUE(request(sequence(66001)));
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_LENGTH);
  EXPECT_TRUE(request({}));
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_EMPTY_REQUEST);
  // Without PCI a request must fit one frame.
  Bytes entry = uridEntry(0x01, 0x7E0, 5, 0x7E8);
  TP_SetURID(&ch, entry.data());
  EXPECT_TRUE(request(sequence(9)));
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_TRUE(request(sequence(8)));
  step();
  EXPECT_EQ(g_sent.back().data, sequence(8));
  confirmLast();
  EXPECT_EQ(g_confirmed.size(), 1u);
}

TEST_F(Iso15765Test, BusyLayerRefusesARequestWithoutTouchingTheTransfer) {
  ASSERT_TRUE(request(sequence(20)));
  step();
  EXPECT_FALSE(request(sequence(5000)));  // busy comes first
  EXPECT_EQ(b->tpState, TP_STATE_CON);
  EXPECT_NE(b->error, TP_ERR_LENGTH);
}

TEST_F(Iso15765Test, MultiFrameResponseWithTheTestersFlowControl) {
  setParams([](comparam_I49& cp) { cp.CP_BlockSize = 2; });
  receive(0x7E8, {0x10, 27, 0x62, 0xF1, 0x90, 1, 2, 3});
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(b->tpState, TP_STATE_SEND_FC);
  step();
  EXPECT_TRUE(g_sent.empty());  // after N_Br
  advance(100);
  step();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data, (Bytes{0x30, 0x02, 0x0A, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  confirmLast();
  EXPECT_EQ(b->tpState, TP_STATE_IND);
  receive(0x7E8, {0x21, 4, 5, 6, 7, 8, 9, 10});
  receive(0x7E8, {0x22, 11, 12, 13, 14, 15, 16, 17});
  EXPECT_EQ(b->tpState, TP_STATE_SEND_FC);  // block of 2 done
  advance(100);
  step();
  confirmLast();
  receive(0x7E8, {0x23, 18, 19, 20, 21, 22, 23, 24});
  uint32_t length = 0;
  ASSERT_EQ(fetch(&length), TP_APP_RESULT);
  EXPECT_EQ(length, 27u);
  Bytes expected = {0x62, 0xF1, 0x90};
  for (uint8_t i = 1; i <= 24; ++i) expected.push_back(i);
  EXPECT_EQ(g_responses.back(), expected);
}

// While consecutive frames come in, the layer tells the serving loop how
// long the frames before its next need take at the least: up to the
// response's last frame or the block's, counted with the largest frames.
TEST_F(Iso15765Test, WhileConsecutiveFramesComeTheRestKnowsTheirLeastBusTime) {
  const bool fdFrames = g_fdFrames;
  g_fdFrames = false;
  setParams([](comparam_I49& cp) {
    cp.CP_BlockSize = 2;
    cp.CP_Br = 0;
  });
  auto asked = [] {
    std::vector<LeastAsked> out = g_leastAsked;
    g_leastAsked.clear();
    g_collectNotes.clear();
    return out;
  };
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  ASSERT_EQ(b->tpState, TP_STATE_IND);
  step();  // a sender waiting for the flow control needs it at once
  EXPECT_TRUE(asked().empty());
  TP_ResetCom(&ch);

  receive(0x7E8, {0x10, 40, 0x62, 0xF1, 0x90, 1, 2, 3});  // 34 bytes to come: 5 frames, block of 2
  confirmLast();  // the flow control went at once (N_Br 0)
  ASSERT_EQ(b->tpState, TP_STATE_IND);
  step();
  EXPECT_EQ(asked(), (std::vector<LeastAsked>{{1, 8, false}}));  // the block's second frame
  receive(0x7E8, {0x21, 4, 5, 6, 7, 8, 9, 10});
  step();
  EXPECT_EQ(asked(), (std::vector<LeastAsked>{{0, 8, false}}));
  receive(0x7E8, {0x22, 11, 12, 13, 14, 15, 16, 17});
  step();  // the flow control is due: nothing to collect
  EXPECT_TRUE(asked().empty());
  confirmLast();
  step();
  EXPECT_EQ(asked(), (std::vector<LeastAsked>{{1, 8, false}}));  // 20 bytes: 3 frames, block of 2

  // A CAN FD channel counts with 64-byte frames.
  g_fdFrames = true;
  step();
  EXPECT_EQ(asked(), (std::vector<LeastAsked>{{0, 64, true}}));
  g_fdFrames = fdFrames;
}

TEST_F(Iso15765Test, SequenceNumbersWrapAndWrongOnesFail) {
  setParams([](comparam_I49& cp) {
    cp.CP_BlockSize = 0;
    cp.CP_Br = 0;
  });
  receive(0x7E8, {0x11, 0x00, 0, 0, 0, 0, 0, 0});  // 256 bytes: 6 + 36 CFs
  ASSERT_EQ(g_sent.size(), 1u);                    // flow control at once (N_Br 0)
  confirmLast();
  for (int sn = 1; sn <= 36; ++sn) receive(0x7E8, {static_cast<uint8_t>(0x20 | (sn & 0x0F)), 1, 2, 3, 4, 5, 6, 7});
  uint32_t length = 0;
  ASSERT_EQ(fetch(&length), TP_APP_RESULT);
  EXPECT_EQ(length, 256u);
  receive(0x7E8, {0x10, 20, 0, 0, 0, 0, 0, 0});
  confirmLast();
  receive(0x7E8, {0x21, 1, 2, 3, 4, 5, 6, 7});
  receive(0x7E8, {0x23, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_SEQUENCE);
}

TEST_F(Iso15765Test, ReceptionTimeOutAndAWaitingResult) {
  setParams([](comparam_I49& cp) { cp.CP_Br = 0; });
  receive(0x7E8, {0x10, 20, 0, 0, 0, 0, 0, 0});
  confirmLast();
  advance(10001);
  step();
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_IND_TIMEOUT);
  // A time-out while a result waits leaves the result.
  receive(0x7E8, {0x10, 20, 0, 0, 0, 0, 0, 0});
  confirmLast();
  b->appState = TP_APP_RESULT;
  advance(10001);
  step();
  EXPECT_EQ(b->appState, TP_APP_RESULT);
}

// A consecutive frame carrying `count` bytes of sequence() from `from`.
Bytes consecutive(uint8_t sn, uint8_t from, uint8_t count) {
  Bytes frame{static_cast<uint8_t>(0x20 | (sn & 0x0F))};
  for (uint8_t i = 0; i < count; ++i) frame.push_back(static_cast<uint8_t>(from + i));
  return frame;
}

// While a request waits for the ECU's flow control, consecutive frames are
// not its; while a response comes in, flow controls are not its. Such a
// frame is dropped without touching the transfer, its deadline or its
// sequence number, and the transfer then ends as it would have without it.
TEST_F(Iso15765Test, FramesOfTheOtherDirectionAreIgnored) {
  struct Case {
    const char* name;
    bool request;  // a 20-byte request goes out; otherwise a 20-byte response comes in
    bool midway;   // after the first consecutive frame; otherwise before it
    Bytes stray;
  } cases[] = {
      {"cf before the request's first flow control", true, false, consecutive(1, 0, 7)},
      {"cf before the flow control of the next block", true, true, consecutive(2, 0, 7)},
      {"continue before the response's first cf", false, false, {0x30, 0x00, 0x00}},
      {"continue among the response's cfs", false, true, {0x30, 0x00, 0x00}},
      {"wait among the response's cfs", false, true, {0x31, 0x00, 0x00}},
      {"overflow among the response's cfs", false, true, {0x32, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    setParams([](comparam_I49& cp) { cp.CP_Br = 0; });
    if (c.request) {
      ASSERT_TRUE(request(sequence(20)));
      step();
      confirmLast();
      if (c.midway) {
        receive(0x7E8, {0x30, 0x01, 0x00});  // a block of one
        advance(100);
        step();
        confirmLast();
      }
    } else {
      receive(0x7E8, {0x10, 20, 0, 1, 2, 3, 4, 5});
      confirmLast();  // the tester's flow control
      if (c.midway) receive(0x7E8, consecutive(1, 6, 7));
    }
    ASSERT_EQ(b->tpState, TP_STATE_IND) << c.name;
    const uint32_t end = b->timer.end;
    const size_t sent = g_sent.size();
    advance(5000);
    receive(0x7E8, c.stray);
    EXPECT_EQ(b->tpState, TP_STATE_IND) << c.name;
    EXPECT_EQ(b->timer.end, end) << c.name;
    EXPECT_EQ(g_sent.size(), sent) << c.name;
    EXPECT_TRUE(g_responses.empty()) << c.name;
    EXPECT_EQ(fetch(), c.request ? TP_APP_BUSY : TP_APP_IDLE) << c.name;
    if (c.request) {
      receive(0x7E8, {0x30, 0x00, 0x00});
      for (int i = 0; i < 2 && g_confirmed.empty(); ++i) {
        advance(100);
        step();
        confirmLast();
      }
      ASSERT_EQ(g_confirmed.size(), 1u) << c.name;
      EXPECT_EQ(g_sent[1].data, consecutive(1, 6, 7)) << c.name;
      EXPECT_EQ(g_sent[2].data, consecutive(2, 13, 7)) << c.name;
    } else {
      if (!c.midway) receive(0x7E8, consecutive(1, 6, 7));
      receive(0x7E8, consecutive(2, 13, 7));
      uint32_t length = 0;
      ASSERT_EQ(fetch(&length), TP_APP_RESULT) << c.name;
      EXPECT_EQ(g_responses.back(), sequence(20)) << c.name;
      EXPECT_EQ(g_sent.size(), 1u) << c.name;  // only the flow control
    }
  }
}

// Each direction counts its own sequence numbers from the first-SN ComParam
// for each message, whatever the other direction did before.
TEST_F(Iso15765Test, EachDirectionKeepsItsOwnSequenceNumber) {
  setParams([](comparam_I49& cp) { cp.CP_Br = 0; });
  receive(0x7E8, {0x10, 20, 0, 1, 2, 3, 4, 5});
  confirmLast();
  receive(0x7E8, consecutive(1, 6, 7));
  receive(0x7E8, consecutive(2, 13, 7));
  ASSERT_EQ(fetch(), TP_APP_RESULT);
  ASSERT_TRUE(request(sequence(20)));
  step();
  confirmLast();
  receive(0x7E8, consecutive(1, 0, 7));  // not the request's
  receive(0x7E8, {0x30, 0x00, 0x00});
  advance(100);
  step();
  EXPECT_EQ(g_sent.back().data, consecutive(1, 6, 7));
}

// A consecutive frame shorter than the response's first frame that does not
// end the message is dropped: the bytes it lacks would be missing from the
// result. The next frame then fails on its sequence number, or N_Cr, which
// the dropped frame does not restart, ends the reception. The last frame
// may be short.
TEST_F(Iso15765Test, ShortConsecutiveFramesInMidMessageAreDropped) {
  Bytes fdFirst = {0x10, 100};  // a CAN FD first frame of 64 bytes
  for (uint8_t i = 0; i < 62; ++i) fdFirst.push_back(i);
  struct Case {
    const char* name;
    Bytes first;
    std::vector<Bytes> next;
    uint8_t outcome;
    uint16_t error;
    uint32_t length;
  } cases[] = {
      {"short, then the same in full", {0x10, 20, 0, 1, 2, 3, 4, 5},
       {consecutive(1, 6, 3), consecutive(1, 6, 7), consecutive(2, 13, 7)}, TP_APP_RESULT, TP_ERR_NONE, 20},
      {"short last frame", {0x10, 16, 0, 1, 2, 3, 4, 5},
       {consecutive(1, 6, 7), consecutive(2, 13, 3)}, TP_APP_RESULT, TP_ERR_NONE, 16},
      {"short, then the next one", {0x10, 20, 0, 1, 2, 3, 4, 5},
       {consecutive(1, 6, 3), consecutive(2, 13, 7)}, TP_APP_ERROR, TP_ERR_SEQUENCE, 0},
      {"4095 bytes", {0x1F, 0xFF, 0, 1, 2, 3, 4, 5},
       {consecutive(1, 6, 7), consecutive(2, 13, 6), consecutive(3, 19, 7)}, TP_APP_ERROR, TP_ERR_SEQUENCE, 0},
      {"escape form", {0x10, 0x00, 0x00, 0x00, 0x13, 0x88, 0, 1},
       {consecutive(1, 2, 7), consecutive(2, 9, 1), consecutive(3, 16, 7)}, TP_APP_ERROR, TP_ERR_SEQUENCE, 0},
      {"classic frame after a CAN FD first frame", fdFirst,
       {consecutive(1, 62, 7), consecutive(2, 69, 38)}, TP_APP_ERROR, TP_ERR_SEQUENCE, 0},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    setParams([](comparam_I49& cp) { cp.CP_Br = 0; });
    receive(0x7E8, c.first);
    confirmLast();
    for (const Bytes& frame : c.next) receive(0x7E8, frame);
    uint32_t length = 0;
    ASSERT_EQ(fetch(&length), c.outcome) << c.name;
    EXPECT_EQ(b->error, c.error) << c.name;
    if (c.outcome == TP_APP_RESULT) {
      EXPECT_EQ(length, c.length) << c.name;
      EXPECT_EQ(g_responses.back(), sequence(c.length)) << c.name;
    }
  }
  // A short frame and then silence: N_Cr runs from the frame before it.
  receive(0x7E8, {0x10, 20, 0, 1, 2, 3, 4, 5});
  confirmLast();
  advance(9000);
  receive(0x7E8, consecutive(1, 6, 3));
  advance(1001);
  step();
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_IND_TIMEOUT);
}

TEST_F(Iso15765Test, FramesThatDoNotFitAreDropped) {
  struct Case {
    Bytes frame;
    bool ext29;
  } cases[] = {
      {{0x10}, false},                          // first frame without its length byte
      {{0x10, 0x00, 0x00, 0x01}, false},        // escape first frame cut short
      {{0x10, 0x00, 0x00, 0x01, 0x11, 0x70, 0, 0}, false},  // 70000 bytes announced
      {{0x05, 1, 2}, false},                    // single frame running past the frame
      {{0x00}, false},                          // escape single frame without length
      {{0x02, 0x50, 0x01}, true},               // wrong identifier width
      {{0x21, 1, 2}, false},                    // consecutive frame while idle
      {{0x30, 0x00}, false},                    // flow control while idle and short
      {{}, false},                              // empty frame
  };
  for (const Case& c : cases) receive(0x7E8, c.frame, c.ext29);
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
  EXPECT_EQ(b->appState, TP_APP_IDLE);
  EXPECT_TRUE(g_responses.empty());
  EXPECT_EQ(g_starts, 0);
  receive(0x7E8, {0x45, 1, 2});
  EXPECT_EQ(fetch(), TP_APP_ERROR);
  EXPECT_EQ(b->error, TP_ERR_PCI);
}

// SF_DL is the PCI's low nibble: 1 to 7 in a classic frame and within it.
// The reserved values 8 to 15, and the escape form that only CAN FD frames
// have, make a classic frame no response; nothing is folded onto 0 to 7.
TEST_F(Iso15765Test, SingleFrameLengthsOfAClassicFrameAreOneToSeven) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes result;  // empty: ignored
  } cases[] = {
      {"3 bytes", {0x03, 0x62, 0xF1, 0x0B, 0x55, 0x55, 0x55, 0x55}, {0x62, 0xF1, 0x0B}},
      {"7 bytes", {0x07, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
      {"8, reserved", {0x08, 0x03, 0x62, 0xF1, 0x0B, 0x55, 0x55, 0x55}, {}},
      {"11, reserved", {0x0B, 0x62, 0xF1, 0x0B, 0x55, 0x55, 0x55, 0x55}, {}},
      {"15, reserved", {0x0F, 1, 2, 3, 4, 5, 6, 7}, {}},
      {"escape form", {0x00, 0x03, 0x62, 0xF1, 0x0B, 0xAA, 0xAA, 0xAA}, {}},
      {"longer than the frame", {0x04, 0x62, 0xF1, 0x0B}, {}},
  };
  for (const Case& c : cases) {
    g_responses.clear();
    receive(0x7E8, c.frame);
    uint32_t length = 0;
    EXPECT_EQ(fetch(&length), c.result.empty() ? TP_APP_IDLE : TP_APP_RESULT) << c.name;
    EXPECT_EQ(b->tpState, TP_STATE_IDLE) << c.name;
    if (c.result.empty()) {
      EXPECT_TRUE(g_responses.empty()) << c.name;
    } else {
      EXPECT_EQ(length, c.result.size()) << c.name;
      EXPECT_EQ(g_responses.back(), c.result) << c.name;
    }
  }
}

// CAN FD single frames above 8 bytes keep the escape form.
TEST_F(Iso15765Test, ACanFdSingleFrameCarriesItsLengthInTheEscapeForm) {
  Bytes escape = {0x00, 10};
  for (uint8_t i = 0; i < 10; ++i) escape.push_back(i);
  receive(0x7E8, escape);
  uint32_t length = 0;
  ASSERT_EQ(fetch(&length), TP_APP_RESULT);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(g_responses.back(), sequence(10));
  g_responses.clear();
  Bytes reserved = {0x0B};
  for (uint8_t i = 0; i < 11; ++i) reserved.push_back(i);
  receive(0x7E8, reserved);
  EXPECT_EQ(fetch(), TP_APP_IDLE);
  EXPECT_TRUE(g_responses.empty());
}

// The tester's STmin goes out in whole milliseconds up to 127 ms, and as
// 127 ms for every longer separation: the byte never wraps onto a shorter
// or a reserved one. The layer's set keeps the value it was given.
TEST_F(Iso15765Test, TheTestersStMinAboveTheLongestByteIsSentAs127Ms) {
  static uint16_t stMin;
  const std::pair<uint16_t, uint8_t> cases[] = {{0, 0x00},    {100, 0x0A},  {1270, 0x7F}, {1279, 0x7F},
                                                {1280, 0x7F}, {2410, 0x7F}, {2560, 0x7F}, {65535, 0x7F}};
  for (auto [value, byte] : cases) {
    TearDown();
    SetUp();
    stMin = value;
    setParams([](comparam_I49& cp) {
      cp.CP_StMin = stMin;
      cp.CP_Br = 0;
    });
    receive(0x7E8, {0x10, 20, 0x62, 0xF1, 0x90, 1, 2, 3});
    ASSERT_FALSE(g_sent.empty()) << value;
    EXPECT_EQ(g_sent.back().data[0], 0x30) << value;
    EXPECT_EQ(g_sent.back().data[2], byte) << value;
    EXPECT_EQ(b->cp.CP_StMin, value);
  }
}

TEST_F(Iso15765Test, SingleFrameResponsesAndNegativeResponseHandling) {
  receive(0x7E8, {0x03, 0x7F, 0x22, 0x78, 0xAA, 0xAA, 0xAA, 0xAA});
  ASSERT_EQ(fetch(), TP_APP_RESULT);
  g_negativeHandled = 1;
  receive(0x7E8, {0x03, 0x7F, 0x22, 0x78});
  EXPECT_EQ(fetch(), TP_APP_IDLE);
  g_negativeHandled = 0;
  g_matchResult = 0;
  receive(0x7E8, {0x02, 0x50, 0x01});
  EXPECT_EQ(fetch(), TP_APP_IDLE);
}

// A device can hand a frame over behind the echo of a frame that followed
// it on the bus: its stamps, not the read order, tell whether a response
// began before the request. One that did answers something else.
TEST_F(Iso15765Test, AResponseStampedBeforeTheRequestsEchoIsNoAnswerToIt) {
  const uint32_t echoAt = 900000;
  ASSERT_TRUE(request({0x22, 0x01, 0x02}));
  step();
  confirmLastAt(echoAt);
  ASSERT_EQ(g_confirmed.size(), 1u);
  // A late first frame and a late single frame, each read after the echo.
  receiveAt(echoAt - 300, 0x7E8, {0x10, 34, 0x62, 0xFA, 0x07, 1, 2, 3});
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
  EXPECT_EQ(g_starts, 0);
  receiveAt(echoAt - 100, 0x7E8, {0x04, 0x62, 0xFA, 0x08, 0xAA});
  EXPECT_NE(fetch(), TP_APP_RESULT);
  EXPECT_TRUE(g_responses.empty());
  EXPECT_EQ(g_sent.size(), 1u);  // no flow control for the late first frame
  // The request's own answer, after the echo on the bus.
  receiveAt(echoAt + 400, 0x7E8, {0x05, 0x62, 0x01, 0x02, 0x11, 0x22});
  uint32_t length = 0;
  ASSERT_EQ(fetch(&length), TP_APP_RESULT);
  EXPECT_EQ(g_responses.back(), (Bytes{0x62, 0x01, 0x02, 0x11, 0x22}));
  // Once a later frame has come, the stamp judges nothing more.
  receiveAt(echoAt - 50, 0x7E8, {0x02, 0x50, 0x01});
  EXPECT_EQ(fetch(), TP_APP_RESULT);
}

// A request whose ComPrimitive ends (a cancel resets the layer) while its
// frame is in flight: that frame's echo, read later, still tells the engine
// that the ended request went out, and a response stamped before it is no
// answer to the ended request either (it is dropped, so the engine never
// takes it for the answer it waits for).
TEST_F(Iso15765Test, TheEchoOfAnEndedRequestStartsItsAnswerWindow) {
  const uint32_t echoAt = 800000;
  ASSERT_TRUE(request({0x22, 0xF1, 0x91}));
  step();
  ASSERT_EQ(b->tpState, TP_STATE_CON);
  TP_ResetCom(&ch);  // the ComPrimitive is cancelled
  EXPECT_EQ(b->tpState, TP_STATE_IDLE);
  confirmLastAt(echoAt);
  EXPECT_EQ(g_endedConfirmed, 1);
  EXPECT_TRUE(g_confirmed.empty());  // no confirmation of a running request
  g_matchResult = 0;
  receiveAt(echoAt - 200, 0x7E8, {0x04, 0x62, 0xF1, 0x90, 0xBB});  // an older answer, on the bus before
  EXPECT_TRUE(g_responses.empty());
  receiveAt(echoAt + 300, 0x7E8, {0x04, 0x62, 0xF1, 0x91, 0xCC});  // the ended request's own answer
  ASSERT_EQ(g_responses.size(), 1u);
  EXPECT_EQ(g_responses[0], (Bytes{0x62, 0xF1, 0x91, 0xCC}));
  // A later echo of nothing in flight tells nothing more.
  confirmLastAt(echoAt + 500);
  EXPECT_EQ(g_endedConfirmed, 1);
}

// What the layer reports of a response that was on the bus before the
// echo of a request whose ComPrimitive has ended (cancelled while its frame
// was in flight), read before that echo: its start, with its own stamp, and
// the echo, with its stamp, so that the engine can tell that the response
// began before the ended request went out wherever it ends. The response is
// taken whole with its flow control: its layer keeps no state of whose it is.
TEST_F(Iso15765Test, AResponseBegunBeforeAnEndedRequestsEchoIsReportedWithItsStamp) {
  const uint32_t echoAt = 900000;
  ASSERT_TRUE(request({0x22, 0xF1, 0x91}));
  step();
  const Bytes requestFrame = g_sent.back().data;
  TP_ResetCom(&ch);  // the ComPrimitive is cancelled, its frame in flight
  g_events.clear();
  receiveAt(echoAt - 300, 0x7E8, {0x10, 0x0A, 0x62, 0xF1, 0x90, 0x01, 0x02, 0x03});  // a second answer's first frame
  TP_vCanDataCon(&ch, requestFrame.data(), TIMER_clock.now, echoAt);  // read after it
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0], std::make_pair(int{PDU_EVENT_BEGUN}, echoAt - 300));
  EXPECT_EQ(g_events[1], std::make_pair(int{PDU_EVENT_CONFIRMED}, echoAt));
  advance(1000);
  step();  // the flow control
  confirmLastAt(echoAt + 100);
  receiveAt(echoAt + 200, 0x7E8, {0x21, 0x04, 0x05, 0x06, 0x07});
  ASSERT_EQ(g_responses.size(), 1u);  // whole: handed on, for the engine to judge
  EXPECT_EQ(g_responses[0], (Bytes{0x62, 0xF1, 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
}

// A reception that fails ends the answer under way for the engine.
TEST_F(Iso15765Test, AFailedReceptionIsReportedAsAnAnswerItCannotPlace) {
  receiveAt(100, 0x7E8, {0x10, 0x0A, 0x62, 0xF1, 0x90, 0x01, 0x02, 0x03});
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().first, int{PDU_EVENT_BEGUN});
  advance(1000);
  step();  // the flow control
  confirmLastAt(150);
  receiveAt(200, 0x7E8, {0x23, 0x04, 0x05, 0x06, 0x07});  // a wrong sequence number
  EXPECT_EQ(g_events.back().first, int{PDU_EVENT_UNPLACED});
}

TEST_F(Iso15765Test, TheLastConsecutiveFramesEchoIsTheRequestsEnd) {
  const uint32_t echoAt = 700000;
  ASSERT_TRUE(request(sequence(10)));  // FF 6 + CF 4
  step();
  confirmLastAt(echoAt - 2000);
  receiveAt(echoAt - 1000, 0x7E8, {0x30, 0x00, 0x00});
  advance(100);  // the separation, CP_Cs
  step();
  ASSERT_EQ(g_sent.size(), 2u);
  confirmLastAt(echoAt);
  ASSERT_EQ(g_confirmed.size(), 1u);
  // Stamped between the first frame and the last: before the request ended.
  receiveAt(echoAt - 500, 0x7E8, {0x03, 0x7F, 0x22, 0x31});
  EXPECT_NE(fetch(), TP_APP_RESULT);
  EXPECT_TRUE(g_responses.empty());
  receiveAt(echoAt + 300, 0x7E8, {0x03, 0x6E, 0xF1, 0x90});
  EXPECT_EQ(fetch(), TP_APP_RESULT);
}

TEST_F(Iso15765Test, AStampFromLongAgoJudgesNoFrame) {
  ASSERT_TRUE(request({0x3E, 0x00}));
  step();
  confirmLastAt(0x7FFFFF00u);
  // The device's clock wraps and starts anew with the channel: long after
  // the echo an earlier stamp says nothing about the bus order.
  advance(20000);  // 2 s
  receiveAt(0x100, 0x7E8, {0x02, 0x7E, 0x00});
  EXPECT_EQ(fetch(), TP_APP_RESULT);
  // A new request forgets the old stamp until its own echo.
  ASSERT_TRUE(request({0x3E, 0x00}));
  step();
  confirmLastAt(5000);
  receiveAt(4000, 0x7E8, {0x02, 0x7E, 0x00});
  EXPECT_NE(fetch(), TP_APP_RESULT);
}

TEST_F(Iso15765Test, FunctionalRequests) {
  ASSERT_TRUE(request({0x3E, 0x00}, 2));
  step();
  EXPECT_EQ(g_sent.back().id, 0x7DFu);
  confirmLast();
  EXPECT_EQ(g_confirmed.size(), 1u);
  // Too long for one frame: segmented on the physical identifier.
  ASSERT_TRUE(request(sequence(10), 2));
  step();
  EXPECT_EQ(g_sent.back().id, 0x7E0u);
  // The tester-present sender's one-shot frame.
  g_sent.clear();
  const uint8_t tp[] = {0x3E, 0x80};
  EXPECT_EQ(TP_ubSendSingleFrame(tp, 2, &ch), 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].id, 0x7DFu);
  EXPECT_EQ(g_sent[0].noConfirmation, 1);
  EXPECT_EQ(g_sent[0].data, (Bytes{0x02, 0x3E, 0x80, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(TP_ubSendSingleFrame(sequence(8).data(), 8, &ch), 0);
}

TEST_F(Iso15765Test, UnsegmentedResponseIdentifier) {
  Bytes entry = uridEntry(5, 0x7E0, 5, 0x7E8, 0, 0, 0x5E8);
  TP_SetURID(&ch, entry.data());
  receive(0x5E8, {0x11, 0x22, 0x33});
  uint32_t length = 0;
  ASSERT_EQ(fetch(&length), TP_APP_RESULT);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(g_responses.back(), (Bytes{0x11, 0x22, 0x33}));
}

TEST_F(Iso15765Test, MarkedFramesNeverExceedOneFrame) {
  setParams([](comparam_I49& cp) { cp.CP_SendMarkedFrame = 1; });
  ASSERT_TRUE(request(sequence(100)));
  step();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data.size(), 8u);
  EXPECT_EQ(g_sent[0].mark, 1);
}

TEST_F(Iso15765Test, FlowControlFormatWithoutFlowControlFromTheEcu) {
  // Format 6 (29-bit, PCI, no flow control): the ECU does not wait.
  Bytes entry = uridEntry(6, 0x18DA10F1, 6, 0x18DAF110);
  TP_SetURID(&ch, entry.data());
  EXPECT_EQ(b->flowControlNeeded, 0);
  receive(0x18DAF110, {0x10, 10, 1, 2, 3, 4, 5, 6}, true);
  EXPECT_TRUE(g_sent.empty());
  receive(0x18DAF110, {0x21, 7, 8, 9, 10}, true);
  EXPECT_EQ(fetch(), TP_APP_RESULT);
  // And a request goes out without waiting for one.
  ASSERT_TRUE(request(sequence(10)));
  step();
  EXPECT_EQ(g_sent.back().extended, 1);
  confirmLast();
  EXPECT_EQ(b->tpState, TP_STATE_SEND_CF);
}

TEST_F(Iso15765Test, CanFdLengthCodeIsClearedInThisBuild) {
  setParams([](comparam_I49& cp) { cp.CP_CanFdLengthCode = 15; });
  EXPECT_EQ(b->cp.CP_CanFdLengthCode, ZV_WITH_CANFD ? 15 : 0);
  // A device without CAN FD frames (interface version 3) clears it in every build.
  g_fdFrames = false;
  setParams([](comparam_I49& cp) { cp.CP_CanFdLengthCode = 15; });
  g_fdFrames = true;
  EXPECT_EQ(b->cp.CP_CanFdLengthCode, 0);
  EXPECT_EQ(CAN_ubDlcToLength(9), 12);
  EXPECT_EQ(CAN_ubDlcToLength(13), 32);
  EXPECT_EQ(CAN_ubDlcToLength(15), 64);
  EXPECT_EQ(CAN_ubDlcToLength(5), 5);
}

TEST_F(Iso15765Test, ReceiveIdentifiersOnlyWhileTheLinkIsOpen) {
  Bytes entry = uridEntry(5, 0x7E0, 5, 0x7E8, 0, 0, 0x5E8);
  TP_SetURID(&ch, entry.data());
  g_rxIds.clear();
  TP_vInsertRxIds(&ch);  // no link
  EXPECT_TRUE(g_rxIds.empty());
  FW_LINK link;
  link.rub_Status = OFFLINE;
  link.hCop = 0x42;
  ch.link = &link;
  TP_vInsertRxIds(&ch);
  EXPECT_TRUE(g_rxIds.empty());
  link.rub_Status = ONLINE;
  TP_vInsertRxIds(&ch);
  EXPECT_EQ(g_rxIds, (std::vector<uint32_t>{0x7E8, 0x5E8}));
  TP_vRemoveRxIds(&ch);
  EXPECT_TRUE(g_rxIds.empty());
  ch.link = nullptr;
}

#if ZV_WITH_CANFD
TEST_F(Iso15765Test, CanFdFramesUpTo64Bytes) {
  setParams([](comparam_I49& cp) { cp.CP_CanFdLengthCode = 15; });
  ASSERT_TRUE(request(sequence(62)));
  step();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data.size(), 64u);
  EXPECT_EQ(g_sent[0].data[0], 0x00);
  EXPECT_EQ(g_sent[0].data[1], 62);
  confirmLast();
  ASSERT_TRUE(request(sequence(63)));
  step();
  EXPECT_EQ(g_sent.back().data[0], 0x10);
  EXPECT_EQ(g_sent.back().data.size(), 64u);
  TP_ResetCom(&ch);
  // Frames above 8 bytes are filled up to the next CAN FD length.
  for (auto [length, frame] : {std::pair<size_t, size_t>{10, 12}, {11, 16}, {30, 32}, {47, 64}}) {
    ASSERT_TRUE(request(sequence(length)));
    step();
    EXPECT_EQ(g_sent.back().data.size(), frame) << length;
    confirmLast();
  }
}
#endif

}  // namespace

// Every reception ends by its timers: whatever an ECU sends around a
// request (a first frame, consecutive frames in and out of sequence, a
// single frame) and whatever the tester does meanwhile (a request, its
// echo, a reset, a fetch), the layer never reports an answer under way for
// good. Every sequence of up to five such events is tried.
TEST_F(Iso15765Test, NoEventSequenceLeavesAnAnswerUnderWayForGood) {
  enum Ev { FIRST5, CF_IN_SEQUENCE, CF_OUT_OF_SEQUENCE, SINGLE, REQUEST, ECHO, RESET, FETCH, WAIT, COUNT };
  auto apply = [&](int ev) {
    switch (ev) {
      case FIRST5: receive(0x7E8, {0x10, 0x05, 0x62, 0xF1, 0x90, 0x01, 0x02, 0x03}); break;
      case CF_IN_SEQUENCE: receive(0x7E8, {0x21, 0x04, 0x05, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}); break;
      case CF_OUT_OF_SEQUENCE: receive(0x7E8, {0x23, 0x04, 0x05, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}); break;
      case SINGLE: receive(0x7E8, {0x03, 0x62, 0xF1, 0x91, 0xAA, 0xAA, 0xAA, 0xAA}); break;
      case REQUEST:
        if (request({0x22, 0xF1, 0x91})) step();
        break;
      case ECHO:
        if (!g_sent.empty()) confirmLast();
        break;
      case RESET: TP_ResetCom(&ch); break;
      case FETCH: fetch(); break;
      case WAIT: advance(2000); step(); break;  // 200 ms
      default: break;
    }
  };
  constexpr int kLength = 5;
  int stuck = 0;
  std::string first;
  int total = 1;
  for (int i = 0; i < kLength; ++i) total *= COUNT;
  for (int n = 0; n < total; ++n) {
    TearDown();
    SetUp();
    std::string path;
    for (int i = 0, code = n; i < kLength; ++i, code /= COUNT) {
      apply(code % COUNT);
      path += std::to_string(code % COUNT);
    }
    // Whatever came, the timers end it (N_Bs, N_Cr and N_Ar are 1 s here),
    // also while nobody fetches a result (no ComPrimitive runs).
    for (int i = 0; i < 4; ++i) {
      if (!g_sent.empty()) confirmLast();
      advance(20000);
      step();
    }
    if (TP_bAnswerUnderWay(b)) {
      if (stuck++ == 0) first = path;
    }
  }
  EXPECT_EQ(stuck, 0) << "first: " << first;
}
