// The ISO 14230 data link without a device: frames built from the ComParams
// and key bytes, the length of received frames, key-byte decoding and the
// byte-by-byte reception with its checksum check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/protocols/iso14230.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Iso14230Test : public ::testing::Test {
 protected:
  void SetUp() override {
    kbase_vReset();
    iso14230_vInit();
    c = iso14230_GetChannel(0);
    c->cp.CP_PhysReqTargetAddr = 0x10;
    c->cp.CP_FuncReqTargetAddr = 0x33;
    c->cp.CP_TesterSourceAddress = 0xF1;
    c->cp.CP_RequestAddrMode = 1;
    c->cp.CP_InitializationSettings = 1;
    c->cp.CP_IsoFuncHeaderByte = 0x68;
    c->cp.CP_IsoPhysHeaderByte = 0x68;
    c->byteTimeout = 200;
  }

  Bytes frame(const Bytes& data) {
    const int32_t n = iso14230_BuildFrame(c, data.data(), static_cast<uint32_t>(data.size()));
    return n < 0 ? Bytes{} : Bytes(c->tx, c->tx + n);
  }

  std::vector<uint32_t> eventTypes() {
    std::vector<uint32_t> out;
    for (const ISO14230_EVENT& e : c->events) out.push_back(e.type);
    return out;
  }

  KLINE_CONTROLLER* c = nullptr;
};

TEST_F(Iso14230Test, FramesFromKeyBytesFillAndHeaderFormat) {
  c->keyBytes[0] = 0xE9;  // keyword 2025: header format 4
  c->keyBytes[1] = 0x8F;
  EXPECT_EQ(frame({0x81}), (Bytes{0x81, 0x10, 0xF1, 0x81, 0x03}));
  c->cp.CP_FillerByteHandling = 1;
  c->cp.CP_FillerByteLength = 7;
  EXPECT_EQ(frame({0x81}), (Bytes{0x87, 0x10, 0xF1, 0x81, 0, 0, 0, 0, 0, 0, 0x09}));
  c->cp.CP_FillerByteHandling = 0;
  c->cp.CP_RequestAddrMode = 2;
  EXPECT_EQ(frame({0x3E}), (Bytes{0xC1, 0x33, 0xF1, 0x3E, 0x23}));

  const Bytes long64(64, 0x11);
  c->cp.CP_HeaderFormatKW = 1;
  EXPECT_EQ(iso14230_BuildFrame(c, long64.data(), 64), -14);
  c->cp.CP_HeaderFormatKW = 3;
  EXPECT_EQ(frame({0x3E}), (Bytes{0x00, 0x01, 0x3E, 0x3F}));
  c->cp.CP_HeaderFormatKW = 7;
  EXPECT_EQ(iso14230_BuildFrame(c, long64.data(), 1), -5);
  c->cp.CP_HeaderFormatKW = 9;
  EXPECT_EQ(iso14230_BuildFrame(c, long64.data(), 1), -22);
  c->cp.CP_HeaderFormatKW = 0;
  c->iso9141Form = 1;
  EXPECT_EQ(frame({0x01, 0x0C}), (Bytes{0x68, 0x33, 0xF1, 0x01, 0x0C, 0x99}));
}

TEST_F(Iso14230Test, MessageLengths) {
  struct Case {
    Bytes bytes;
    int32_t iso9141;
    int32_t length;
  };
  const Case cases[] = {
      {{0x83, 0xF1, 0x10}, 0, 7},         // three data bytes after three header bytes
      {{0x03}, 0, 5},                      // no address bytes
      {{0x80, 0xF1, 0x10}, 0, 0},          // length byte not yet there
      {{0x80, 0xF1, 0x10, 0x05}, 0, 10},
      {{0x00}, 0, 0},
      {{0x00, 0x05}, 0, 8},
      {{0x48, 0x6B, 0x10, 0x41, 0x0C}, 1, 8},  // PID 0C: two data bytes
      {{0x48, 0x6B, 0x10, 0x41}, 1, 0},        // PID not yet there
      {{0x48, 0x6B, 0x10, 0x41, 0xFF}, 1, -1}, // unknown PID: ends by time-out
      {{0x48, 0x6B, 0x10}, 1, 0},
      {{0x12, 0x34, 0x56}, 1, -1},             // not an OBD header
      {{0x48, 0x6B, 0x10, 0x45, 0x20}, 1, 11},
      {{0x48, 0x6B, 0x10, 0x45, 0x02}, 1, 8},
      {{0x48, 0x6B, 0x10, 0x49, 0x02}, 1, 7},
      {{0x48, 0x6B, 0x10, 0x49, 0x03}, 1, 11},
      {{0x48, 0x6B, 0x10, 0x7F}, 1, -1},
  };
  for (const Case& t : cases) {
    c->iso9141Form = t.iso9141;
    EXPECT_EQ(iso14230_GetMsgLength(c, t.bytes.data(), static_cast<uint32_t>(t.bytes.size())), t.length)
        << "first byte " << int(t.bytes[0]) << " count " << t.bytes.size();
  }
}

TEST_F(Iso14230Test, KeyBytes) {
  const struct {
    uint8_t kb1, kb2;
    int32_t keyword;
    bool kwp2000;
  } cases[] = {{0xEF, 0x8F, 2031, true}, {0xE9, 0x8F, 2025, true}, {0x08, 0x08, 1032, false},
               {0x94, 0x94, 2580, false}, {0x01, 0x8A, 1281, false}, {0xE8, 0x8F, -1, false},
               {0x6B, 0x8F, 2027, true},  {0xD0, 0x8F, 2000, true},  {0xF0, 0x8F, -1, false}};
  for (const auto& t : cases) {
    const uint8_t keys[2] = {t.kb1, t.kb2};
    EXPECT_EQ(iso14230_DecodeKeyBytes(keys), t.keyword) << int(t.kb1);
    EXPECT_EQ(iso14230_IsKwp2000Keyword(iso14230_DecodeKeyBytes(keys)), t.kwp2000) << int(t.kb1);
  }
  const uint8_t obd[2] = {0x08, 0x08};
  EXPECT_FALSE(iso14230_bCheckKeyBytes(c, obd));
  c->cp.CP_KLineProtocolVariant = 2;
  EXPECT_TRUE(iso14230_bCheckKeyBytes(c, obd));
  EXPECT_EQ(iso14230_BitsPerCharacter(6), 10u);
  EXPECT_EQ(iso14230_BitsPerCharacter(1), 10u);
}

TEST_F(Iso14230Test, ReceptionChecksTheChecksum) {
  c->state = ISO14230_IDLE;
  for (uint8_t b : Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}) iso14230_vRxByte(0, b);
  ASSERT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_RESULT, ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(c->events.front().data.size(), 7u);
  c->events.clear();
  // A wrong checksum: the frame is dropped whole once its length is in,
  // and so is what follows it until the line falls quiet.
  for (uint8_t b : Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC4, 0x02, 0x61, 0x01, 0x64}) iso14230_vRxByte(0, b);
  EXPECT_TRUE(eventTypes().empty());
  iso14230_vRxTimeout(0, c->rxCount);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_IDLE}));
}

TEST_F(Iso14230Test, TimeOutsByWhatIsKnownOfTheLength) {
  c->state = ISO14230_IDLE;
  c->cp.CP_TesterSourceAddress = 0xF1;
  // A format byte whose address bytes never came showed no frame to the
  // tester (a stray byte looks the same): it ends no request.
  iso14230_vRxByte(0, 0x80);
  iso14230_vRxTimeout(0, 1);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_IDLE}));
  c->events.clear();
  iso14230_vInit();
  c->cp.CP_TesterSourceAddress = 0xF1;
  c->state = ISO14230_IDLE;
  iso14230_vRxByte(0, 0x80);
  iso14230_vRxByte(0, 0xF1);  // to the tester; the length byte still to come
  iso14230_vRxTimeout(0, 2);
  ASSERT_EQ(c->events.front().type, ISO14230_EVENT_TYPE_ERROR);
  EXPECT_EQ(c->events.front().error, ISO14230_ERR_LENGTH_TIMEOUT);
  c->events.clear();
  iso14230_vRxByte(0, 0x83);
  iso14230_vRxByte(0, 0xF1);
  iso14230_vRxTimeout(0, 1);  // stale: a newer byte re-armed the timer
  EXPECT_TRUE(c->events.empty());
  iso14230_vRxTimeout(0, 2);
  ASSERT_FALSE(c->events.empty());
  EXPECT_EQ(c->events.front().error, ISO14230_ERR_BYTE_TIMEOUT);
  c->events.clear();
  c->iso9141Form = 1;
  for (uint8_t b : Bytes{0x48, 0x6B, 0x10, 0x41, 0xFF, 0x01, 0x00}) iso14230_vRxByte(0, b);
  iso14230_vRxTimeout(0, 7);  // unknown length: the message ends here, checksum 0x00 is wrong
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_IDLE}));
}

TEST_F(Iso14230Test, MoreThanTheBufferIsAnOverflow) {
  c->state = ISO14230_IDLE;
  c->iso9141Form = 1;
  iso14230_vRxByte(0, 0x12);  // unknown header: length unknown
  for (int i = 0; i < 300; ++i) iso14230_vRxByte(0, 0x55);
  iso14230_vRxTimeout(0, c->rxCount);
  ASSERT_FALSE(c->events.empty());
  EXPECT_EQ(c->events.front().error, ISO14230_ERR_OVERFLOW);
}

TEST_F(Iso14230Test, RequestsInTheWrongStateAndStopWithoutFrame) {
  const uint8_t data[1] = {0x81};
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 1, data), -16);
  c->cp.CP_InitializationSettings = 5;
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_START_COMM, c, 0, nullptr), -22);
  c->state = ISO14230_IDLE;
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_STOP_COMM, c, 0, nullptr), 0);
  EXPECT_EQ(c->state, ISO14230_STOPPED);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_TXDONE}));
}

Bytes withChecksum(Bytes f) {
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes of the line as the device stamps them: each byte's end, in
// microseconds of the device's clock.
class Iso14230StampTest : public Iso14230Test {
 protected:
  void SetUp() override {
    Iso14230Test::SetUp();
    c->cp.CP_P1Max = 200;  // 20 ms
    c->state = ISO14230_IDLE;
  }
  uint32_t charUs() const { return 1000000u * iso14230_BitsPerCharacter(0) / kbase.baudrate; }
  // Puts `bytes` on the line, the first `pauseUs` after the last byte, the
  // others `gapUs` apart.
  void line(const Bytes& bytes, uint32_t pauseUs, uint32_t gapUs = 0) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      stamp_ += charUs() + (i == 0 ? pauseUs : gapUs);
      kbase_vSetLineStamp(stamp_);
      iso14230_vRxByte(0, bytes[i]);
    }
  }
  // The inter-byte time-out falls due: the line has been quiet.
  void quiet() {
    if (c->state == ISO14230_RECEIVING) iso14230_vRxTimeout(0, c->rxCount);
  }
  // The results and errors queued, in order (error codes as one-byte
  // vectors of their own kind).
  std::vector<std::pair<uint32_t, Bytes>> outcome() const {
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (const ISO14230_EVENT& e : c->events) {
      if (e.type == ISO14230_EVENT_TYPE_RESULT) out.emplace_back(e.error, e.data);
      if (e.type == ISO14230_EVENT_TYPE_ERROR) out.emplace_back(e.error, Bytes{});
    }
    return out;
  }
  void setKeys(uint8_t k1, uint8_t k2) {
    c->keyBytes[0] = k1;
    c->keyBytes[1] = k2;
    c->iso9141Form = k1 == 0x08 ? 1 : 0;
  }

  uint32_t stamp_ = 1000000;
};

using Outcome = std::vector<std::pair<uint32_t, Bytes>>;

const Bytes kAnswer = {0x83, 0xF1, 0x10, 0x61, 0x02, 0xAA, 0x91};
// A whole answer whose data holds a frame to the tester (82 F1 10 61 02 E6).
const Bytes kHolding = {0x8B, 0xF1, 0x10, 0x61, 0x02, 0xAA, 0x82, 0xF1, 0x10, 0x61, 0x02, 0xE6, 0xBB, 0xCC, 0xEC};
constexpr uint32_t kPause = 25000;  // beyond P1max (20 ms)
constexpr uint32_t kWithin = 20000;  // P1max itself: inside a frame

// What the data link makes of the bytes on the line: a frame begins after a
// pause longer than P1max or right after the last byte of the frame before;
// its header gives its length; a result is a whole frame to the tester with
// its checksum right; a frame to the tester that breaks off ends with its
// code; anything else is dropped whole, never searched for a frame inside.
TEST_F(Iso14230StampTest, AFrameIsDelimitedByTheLine) {
  const Bytes toOther = withChecksum({0x84, 0xF2, 0x10, 0x61, 0x01, 0xEE, 0x77});
  const Bytes betweenOthers = withChecksum({0x85, 0xF3, 0x12, 0x61, 0x02, 0xEE, 0x01, 0x02});
  const Bytes plain = withChecksum({0x05, 0x61, 0x02, 0xA1, 0xA2, 0xA3});
  const Bytes plainBad = {0x05, 0x61, 0x02, 0xA1, 0xA2, 0xA3, 0x00};
  const Bytes obd = withChecksum({0x48, 0x6B, 0x10, 0x41, 0x0C, 0x1A, 0xF8});
  struct Chunk {
    Bytes bytes;
    uint32_t pauseUs;  // before its first byte
    uint32_t gapUs;    // between its bytes
  };
  struct Row {
    const char* name;
    uint8_t keys[2];
    std::vector<Chunk> chunks;  // then the line falls quiet
    Outcome outcome;
  };
  const Row rows[] = {
      {"a whole answer", {0xEF, 0x8F}, {{kAnswer, 0, 0}}, {{0, kAnswer}}},
      {"bytes P1max apart", {0xEF, 0x8F}, {{kHolding, 0, kWithin}}, {{0, kHolding}}},
      {"a frame to another tester, then ours", {0xEF, 0x8F}, {{toOther, 0, 0}, {kAnswer, 30000, 0}}, {{0, kAnswer}}},
      {"a frame between others, then ours without address bytes 10 ms after it", {0xEF, 0x8F},
       {{betweenOthers, 0, 0}, {plain, 10000, 0}}, {{0, plain}}},
      {"a stray byte, a pause, ours without address bytes", {0xEF, 0x8F}, {{{0x27}, 0, 0}, {plain, kPause, 0}},
       {{0, plain}}},
      {"a stray byte straight before: one frame of its length", {0xEF, 0x8F}, {{joined({0xCC}, kHolding), 0, 0}}, {}},
      // After a frame that failed nothing is a result until the line has
      // been quiet for longer than P1max.
      {"a copy with a bad checksum, ours right after it", {0xEF, 0x8F}, {{joined(plainBad, plain), 0, 1000}}, {}},
      {"a copy with a bad checksum, ours after a pause", {0xEF, 0x8F}, {{plainBad, 0, 1000}, {plain, kPause, 0}},
       {{0, plain}}},
      {"a short frame with a bad checksum, then a frame holding ours", {0xEF, 0x8F},
       {{{0x81, 0x86, 0xF2, 0x10, 0x61, 0x02, 0x61, 0x05, 0x68, 0xAA, 0x1D}, 0, 1000}}, {}},
      {"cut after 80 F1, then a frame holding ours after a pause", {0xEF, 0x8F},
       {{{0x80, 0xF1}, 0, 0}, {withChecksum(joined({0x8C, 0xF2, 0x10, 0x61, 0x01}, kAnswer)), kPause, 0}},
       {{ISO14230_ERR_LENGTH_TIMEOUT, {}}}},
      {"a broken frame whose last bytes are a frame to the tester", {0xEF, 0x8F},
       {{{0x8A, 0xF1, 0x10, 0x61, 0x02, 0xAA, 0xBB, 0xCC, 0x82, 0xF1, 0x10, 0x61, 0x02, 0xE6}, 0, 0}}, {}},
      {"a cut answer", {0xEF, 0x8F}, {{{0x85, 0xF1, 0x10, 0x61}, 0, 0}}, {{ISO14230_ERR_BYTE_TIMEOUT, {}}}},
      {"a format byte alone shows no tester", {0xEF, 0x8F}, {{{0x85}, 0, 0}, {kAnswer, kPause, 0}}, {{0, kAnswer}}},
      {"a pause beyond P1max cuts the answer, and its rest is none", {0xEF, 0x8F},
       {{{0x83, 0xF1, 0x10}, 0, 0}, {{0x61, 0x02, 0xAA, 0x91}, kPause, 0}}, {{ISO14230_ERR_BYTE_TIMEOUT, {}}}},
      {"the link's own form without address bytes cut", {0x57, 0x8F}, {{{0x08, 0x61, 0x02}, 0, 0}},
       {{ISO14230_ERR_BYTE_TIMEOUT, {}}}},
      {"ISO 9141-2: 19 ms inside", {0x08, 0x08}, {{Bytes(obd.begin(), obd.begin() + 4), 0, 0},
                                                 {Bytes(obd.begin() + 4, obd.end()), 19000, 0}}, {{0, obd}}},
      {"ISO 9141-2: 22 ms inside", {0x08, 0x08}, {{Bytes(obd.begin(), obd.begin() + 4), 0, 0},
                                                 {Bytes(obd.begin() + 4, obd.end()), 22000, 0}},
       {{ISO14230_ERR_LENGTH_TIMEOUT, {}}}},  // its PID, which gives its length, came after the pause
      {"ISO 9141-2: a stray byte before", {0x08, 0x08}, {{{0xCC}, 0, 0}, {obd, kPause, 0}}, {{0, obd}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    iso14230_vInit();
    SetUp();
    setKeys(row.keys[0], row.keys[1]);
    for (const Chunk& chunk : row.chunks) line(chunk.bytes, chunk.pauseUs, chunk.gapUs);
    quiet();
    EXPECT_EQ(outcome(), row.outcome);
    EXPECT_EQ(c->state, ISO14230_IDLE);
  }
}

// A pause ends the frame whether the time-out fell due before the next
// byte came or the byte's stamp shows it.
TEST_F(Iso14230StampTest, APauseIsTheSameWhetherTheTimeOutOrTheNextByteTellsIt) {
  for (bool timeOutFirst : {false, true}) {
    SCOPED_TRACE(timeOutFirst ? "time-out first" : "next byte first");
    iso14230_vInit();
    SetUp();
    line({0x83, 0xF1, 0x10}, 0);
    if (timeOutFirst) quiet();
    line(kAnswer, kPause);
    quiet();
    EXPECT_EQ(outcome(), (Outcome{{ISO14230_ERR_BYTE_TIMEOUT, {}}, {0, kAnswer}}));
  }
}

std::vector<Bytes> g_written;  // what the layer wrote to the line

long recordWrite(unsigned long, PASSTHRU_MSG* msg, unsigned long*, unsigned long) {
  g_written.emplace_back(msg->Data, msg->Data + msg->DataSize);
  return STATUS_NOERROR;
}

int64_t g_nowMs = 1000;
uint64_t nowMs() { return static_cast<uint64_t>(g_nowMs); }

// With a line that takes every write; the frames written are recorded.
class Iso14230LineTest : public Iso14230Test {
 protected:
  void SetUp() override {
    Iso14230Test::SetUp();
    g_written.clear();
    saved_ = g_passThru.PassThruWriteMsgs;
    g_passThru.PassThruWriteMsgs = recordWrite;
    kbase_vSetClock(nowMs);
    c->cp.CP_P1Max = 191;  // with the character time, the inter-byte time-out of 200
    c->state = ISO14230_IDLE;
    kbase.echoesMarked = true;  // a device that marks its echoes, unless a test says otherwise
  }
  void TearDown() override {
    g_passThru.PassThruWriteMsgs = saved_;
    kbase_vSetClock(nullptr);
  }

  // The layer's timer: how long it runs from now, in milliseconds.
  int64_t timerMs() const { return kbase.timers[ISO14230_TIMER].deadline - g_nowMs; }
  // Runs the layer's armed timer as the base does at its deadline; returns
  // how long it ran.
  int64_t fireTimer() {
    KBASE_TIMER t = kbase.timers[ISO14230_TIMER];
    EXPECT_NE(t.callback, nullptr);
    if (t.callback == nullptr) return -1;
    kbase.timers[ISO14230_TIMER].callback = nullptr;
    t.callback(0, t.argument);
    return t.deadline - g_nowMs;
  }

  // A wait on the line that may last a frame's longest time ends, at the
  // latest, half the session's P3max (5 s) after the line's last byte.
  int64_t sessionBoundMs() const {
    return std::min<int64_t>(static_cast<int64_t>(ISO14230_RX_SIZE + 1) * (c->byteTimeout / 10),
                             c->lastTrafficMs + 2500 - g_nowMs);
  }

  // The wait for the next byte: the inter-byte time-out, and at most 3 ms
  // more for a millisecond timer that may fall due early.
  void expectByteWait(int64_t ranMs) const {
    EXPECT_GE(ranMs, c->byteTimeout / 10);
    EXPECT_LE(ranMs, c->byteTimeout / 10 + 3);
  }

  PTWRITEMSGS saved_ = nullptr;
  const Bytes request_ = {0x22, 0x01};
  const Bytes requestFrame_ = {0x82, 0x10, 0xF1, 0x22, 0x01, 0xA6};
  const Bytes lateAnswer_ = {0x83, 0xF1, 0x10, 0x62, 0x01, 0x55, 0x3C};
};

TEST_F(Iso14230LineTest, ARequestWaitsForTheFrameOnTheLineWhichIsNoAnswerToIt) {
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);  // a late answer begins
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  EXPECT_TRUE(g_written.empty());
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE}));
  // Another frame may follow straight after it: the request goes once the
  // line has been quiet for the inter-byte time.
  EXPECT_TRUE(g_written.empty());
  expectByteWait(fireTimer());
  EXPECT_EQ(g_written, std::vector<Bytes>{requestFrame_});
  EXPECT_EQ(c->state, ISO14230_SENDING);
  c->events.clear();
  for (uint8_t b : requestFrame_) iso14230_vRxByte(0, b);  // its echo
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}));
}

TEST_F(Iso14230LineTest, AFrameStraightAfterTheOneARequestWaitedForHoldsItToo) {
  kbase.echoesMarked = false;
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);  // straight after it
  EXPECT_TRUE(g_written.empty());
  expectByteWait(fireTimer());
  // Both began before the request: no answer to it, no error; the request goes.
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE,
                                                 ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(g_written, std::vector<Bytes>{requestFrame_});
  c->events.clear();
  for (uint8_t b : requestFrame_) iso14230_vRxByte(0, b);  // its echo, told by its bytes
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}));
}

TEST_F(Iso14230LineTest, AStartOfMessageWithoutBytesHoldsARequestOnlyForTheInterByteTime) {
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  EXPECT_TRUE(g_written.empty());
  expectByteWait(fireTimer());
  // The frame was none of the request's business: no error, the request goes.
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(g_written, std::vector<Bytes>{requestFrame_});
  EXPECT_EQ(c->state, ISO14230_SENDING);
  // A frame may still be under way, its bytes handed over at its end: the
  // echo may come after it, within the session.
  EXPECT_GE(timerMs(), sessionBoundMs());
  EXPECT_LE(timerMs(), sessionBoundMs() + 100);
}

TEST_F(Iso14230LineTest, OnADeviceThatDoesNotMarkItsEchoesTheRequestWaitsForTheFramesBytes) {
  kbase.echoesMarked = false;
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  expectByteWait(fireTimer());
  // Its bytes could not be told from the echo: the frame is given its
  // longest time the session allows, and the request waits.
  EXPECT_TRUE(g_written.empty());
  EXPECT_EQ(c->state, ISO14230_RECEIVING);
  EXPECT_EQ(timerMs(), sessionBoundMs());
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  expectByteWait(fireTimer());
  // The frame began before the request: no answer to it; the request goes.
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(g_written, std::vector<Bytes>{requestFrame_});
  EXPECT_EQ(c->state, ISO14230_SENDING);
}

TEST_F(Iso14230LineTest, AStartOfMessageInsideACutFrameHoldsForThatFramesRestOnly) {
  c->cp.CP_TesterSourceAddress = 0xF1;
  for (uint8_t b : {0x89, 0xF1, 0x10, 0x61, 0x03}) iso14230_vRxByte(0, static_cast<uint8_t>(b));
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  // Eight bytes of thirteen are still to come (and a device's hand-over
  // may lag the line by 10 ms).
  EXPECT_LE(timerMs(), 9 * (c->byteTimeout / 10) + 14);
  fireTimer();
  ASSERT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_ERROR,
                                                 ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(c->events[1].error, ISO14230_ERR_BYTE_TIMEOUT);
  // With no byte at all the frame had any length: its longest time the
  // session allows, and no error at its end.
  c->events.clear();
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  fireTimer();
  EXPECT_EQ(timerMs(), sessionBoundMs());
  fireTimer();
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE}));
}

TEST_F(Iso14230LineTest, AfterTheInterByteTimeARequestGoesAtOnceAndAFrameStillComesWhole) {
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  expectByteWait(fireTimer());
  // Without a request the frame is given its longest time the session
  // allows: the device hands its bytes over at its end.
  EXPECT_EQ(c->state, ISO14230_RECEIVING);
  EXPECT_EQ(timerMs(), sessionBoundMs());
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_RESULT,
                                                 ISO14230_EVENT_TYPE_IDLE}));
  // Once more without the bytes: a request made then goes out at once.
  c->events.clear();
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  fireTimer();
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  EXPECT_EQ(g_written, std::vector<Bytes>{requestFrame_});
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_START_OF_MSG, ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_GE(timerMs(), sessionBoundMs());
  // The frame's bytes, if it had any, come before the echo; the echo is taken.
  c->events.clear();
  for (uint8_t b : requestFrame_) iso14230_vRxByte(0, b);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}));
  // A stop without a frame is taken then too.
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  fireTimer();
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_STOP_COMM, c, 0, nullptr), 0);
  EXPECT_EQ(c->state, ISO14230_STOPPED);
}

TEST_F(Iso14230LineTest, AStartOfMessageWhileOursWaitsGivesItsEchoTheFramesTime) {
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  const int64_t own = timerMs();
  iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
  EXPECT_GE(timerMs(), own + sessionBoundMs());
  EXPECT_TRUE(c->events.empty());
  // Once our first byte is back the line is ours: the usual bound.
  iso14230_vRxByte(0, requestFrame_[0]);
  EXPECT_LT(timerMs(), own);
}

TEST_F(Iso14230LineTest, AfterAnEchoErrorTheRestOfTheLineIsDroppedUntilItFallsQuiet) {
  EXPECT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
  // An ECU frame met ours: its bytes and the rest of our echo come.
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  // The device may hand the rest of our frame back at its end: the line is
  // not quiet before that time has passed.
  EXPECT_GT(timerMs(), c->byteTimeout / 10);
  for (uint8_t b : requestFrame_) iso14230_vRxByte(0, b);
  iso14230_vRxTimeout(0, c->rxCount);
  ASSERT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_ERROR, ISO14230_EVENT_TYPE_IDLE}));
  EXPECT_EQ(c->events.front().error, ISO14230_ERR_ECHO);
  EXPECT_EQ(c->state, ISO14230_IDLE);
  // The next frame on a quiet line is taken again.
  c->events.clear();
  for (uint8_t b : lateAnswer_) iso14230_vRxByte(0, b);
  EXPECT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_RESULT, ISO14230_EVENT_TYPE_IDLE}));
}

std::deque<PASSTHRU_MSG> g_reads;  // what the device hands over, one per read

long fakeRead(unsigned long, PASSTHRU_MSG* msg, unsigned long* count, unsigned long) {
  if (g_reads.empty()) {
    *count = 0;
    return ERR_BUFFER_EMPTY;
  }
  *msg = g_reads.front();
  g_reads.pop_front();
  *count = 1;
  return STATUS_NOERROR;
}

// Through the K-line base, as the device hands the line over.
class Iso14230DeviceTest : public Iso14230LineTest {
 protected:
  void SetUp() override {
    Iso14230LineTest::SetUp();
    g_reads.clear();
    savedRead_ = g_passThru.PassThruReadMsgs;
    g_passThru.PassThruReadMsgs = fakeRead;
    savedDevice_ = J2534_ulDeviceId;
    J2534_ulDeviceId = 1;
    kbase.channel = 1;
    kbase.echoesMarked = false;  // the device shows by its echoes whether it marks them
    kbase_vSetByteCallbacks(iso14230_vRxByte, iso14230_vLineEvent);
  }
  void TearDown() override {
    g_passThru.PassThruReadMsgs = savedRead_;
    J2534_ulDeviceId = savedDevice_;
    kbase_vReset();
    Iso14230LineTest::TearDown();
  }
  void hand(const Bytes& data, unsigned long rxStatus) {
    PASSTHRU_MSG msg;
    std::memset(&msg, 0, sizeof msg);
    msg.ProtocolID = ISO9141;
    msg.RxStatus = rxStatus;
    msg.DataSize = data.size();
    std::memcpy(msg.Data, data.data(), data.size());
    g_reads.push_back(msg);
    kbase_vTask();
  }

  PTREADMSGS savedRead_ = nullptr;
  unsigned long savedDevice_ = 0;
};

TEST_F(Iso14230DeviceTest, TheEchoMarkCountsOnlyOnADeviceThatHasShownItMarks) {
  struct Row {
    const char* name;
    bool markedBefore;         // a marked echo came earlier on this channel
    unsigned long echoStatus;  // how the device hands back this echo
    bool ecuByteFirst;         // an ECU byte comes before it
    std::vector<uint32_t> events;
  };
  const Row rows[] = {
      {"echoes without a mark are compared", false, 0, false,
       {ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}},
      {"a marking device drops an ECU byte before the echo", true, TX_MSG_TYPE, true,
       {ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}},
      {"without a mark an ECU byte before the echo is a wrong echo", false, 0, true, {ISO14230_EVENT_TYPE_ERROR}},
      {"before the first mark the bytes are compared", false, TX_MSG_TYPE, true, {ISO14230_EVENT_TYPE_ERROR}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.markedBefore) {
      ASSERT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
      hand(requestFrame_, TX_MSG_TYPE);
      ASSERT_EQ(eventTypes(), (std::vector<uint32_t>{ISO14230_EVENT_TYPE_TXDONE, ISO14230_EVENT_TYPE_IDLE}));
      c->events.clear();
    }
    ASSERT_EQ(iso14230_Request(ISO14230_REQ_DATA, c, 2, request_.data()), 0);
    if (row.ecuByteFirst) hand({0x55}, 0);
    hand(requestFrame_, row.echoStatus);
    EXPECT_EQ(eventTypes(), row.events);
    if (!c->events.empty() && c->events.front().type == ISO14230_EVENT_TYPE_ERROR) {
      EXPECT_EQ(c->events.front().error, ISO14230_ERR_ECHO);
    }
  }
}

}  // namespace
