// The TP2.0 layer on a fake controller and fake engine operations, on a set
// engine clock: the timing codec and pacing limits, the set-up exchange,
// segmentation and acknowledgements, the error paths and the guards on what
// the ECU sends.
#include <gtest/gtest.h>

#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp20.h"
#include "protocol_server/protocols/tp_connection.h"
#include "tests/protocols/tp20_harness.h"

using tp20test::Bytes;
using tp20test::g;
using tp20test::Harness;
using tp20test::hex;
using tp20test::unhex;

namespace {

std::string lastSent() { return g.sent.empty() ? "" : hex(g.sent.back().data); }

// Sends a request and confirms its frames until the layer waits for an
// acknowledgement (or is done sending).
void sendUntilAckWait(Harness& h) {
  for (int i = 0; i < 1000; ++i) {
    if (h.b()->TpState == TP20_WAIT_DATA_ACK || h.b()->TpState == TP20_WAIT_DATA_IND) return;
    if (!h.runUntilSent(10000)) return;
    h.confirm();
  }
}

uint8_t ackFor(Harness& h) { return static_cast<uint8_t>(0xB0 | h.b()->SN); }

// Connects and sends `request` until the layer waits for its acknowledgement.
void connectAndRequest(Harness& h, const char* request) {
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex(request);
  TP20_ubAppReq(h.ch(), req.data(), static_cast<uint32_t>(req.size()));
  sendUntilAckWait(h);
}

// Steps, confirming every frame, until the result fetch reports a length;
// the fetch's value.
int32_t stepUntilResult(Harness& h, int32_t* length, int steps) {
  int32_t e = 0;
  *length = 0;
  for (int i = 0; i < steps && *length == 0; ++i) {
    e = h.step(length);
    h.confirm();
    h.advance(100);
  }
  return e;
}

}  // namespace

TEST(Tp20Codec, TimingBytes) {
  const struct {
    uint32_t time;
    uint8_t byte;
  } cases[] = {{0, 0x00}, {50, 0x32}, {63, 0x3F}, {64, 0x46}, {1000, 0x8A}, {63000, 0xFF}, {70000, 0xFF}};
  for (const auto& c : cases) EXPECT_EQ(TP_ubEncodeTime(c.time), c.byte) << c.time;
  EXPECT_EQ(TP_ulDecodeTime(0xC5), 5000u);
  EXPECT_EQ(TP_ulDecodeTime(0x8A), 1000u);
}

TEST(Tp20Pacing, FrameMayStartWhenItEndsWithin73usOfT3) {
  Harness h;
  ASSERT_TRUE(h.connect());
  TP20_CONTROL* b = h.b();
  for (auto [length, limit] : {std::pair<uint8_t, uint32_t>{7, 273}, {1, 177}}) {
    b->t3Timer = TIMER{};
    TIMER_vStart(&b->t3Timer, 10);  // 1000 us
    h.advance(1000 - limit - 1);
    EXPECT_FALSE(TP20_bMayTransmit(h.ch(), length)) << int(length);
    h.advance(1);
    EXPECT_TRUE(TP20_bMayTransmit(h.ch(), length)) << int(length);
  }
  // Before bus parameters are applied the baud rate is not known.
  g.baud = 0;
  TIMER_vStart(&b->t3Timer, 10);
  h.advance(1000 - 273);
  EXPECT_TRUE(TP20_bMayTransmit(h.ch(), 7));
}

TEST(Tp20Setup, ComfortDiagnosisExchangeByteExact) {
  Harness h;
  ASSERT_TRUE(h.connect(4, 0x8A, 0x32));
  ASSERT_GE(g.sent.size(), 2u);
  EXPECT_EQ(g.sent[0].id, 0x200u);
  EXPECT_EQ(hex(g.sent[0].data), "01 C0 00 10 00 03 01");
  EXPECT_EQ(g.sent[1].id, 0x740u);
  EXPECT_EQ(hex(g.sent[1].data), "A0 0F 8A FF 32 FF");
  EXPECT_EQ(h.b()->blockSizeUsed, 4);
  EXPECT_EQ(h.b()->t1Used, 1000u);
  EXPECT_EQ(h.b()->t3Used, 50u);
  EXPECT_TRUE(tp20test::g.locked[0][0x300 / 32] & (1u << (0x300 % 32)));
  // ComParams applied again keep what was negotiated.
  h.apply();
  EXPECT_EQ(h.b()->blockSizeUsed, 4);
}

TEST(Tp20Setup, AnswersThatDoNotFitAreIgnored) {
  Harness h;
  TP20_vConReq(h.ch());
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
  for (const char* bad : {"00 D0 00 03 40",            // too short
                          "05 D0 00 03 40 07 01",      // another tester
                          "00 D0 01 03 40 07 01",      // not our receive identifier
                          "00 D0 00 03 40 17 01",      // an invalid identifier to send on
                          "00 D0 00 03 40 07 02"}) {   // another application type
    h.receive(unhex(bad));
    EXPECT_EQ(h.b()->TpState, TP20_WAIT_CHA_IND) << bad;
  }
  // A disconnect before the channel exists does not complete the connect.
  TP20_InitCom(h.ch());
  TP20_vConReq(h.ch());
  h.receive({0xA8});
  EXPECT_NE(h.step(), TP20_READY);
}

TEST(Tp20Setup, RefusalEndsWith6002AfterOneRequest) {
  Harness h;
  TP20_vConReq(h.ch());
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
  h.receive(unhex("00 D7 00 03 00 00 01"));
  int32_t length = 0;
  int32_t e = 0;
  for (int i = 0; i < 10 && length == 0; ++i) e = h.step(&length);
  EXPECT_EQ(e, TP20_ERR_REFUSED);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(g.sent.size(), 1u);
}

TEST(Tp20Setup, NoFreeComfortIdentifierGives6004) {
  Harness h;
  for (uint32_t id = 0x300; id < 0x308; ++id) g.locked[0][id / 32] |= 1u << (id % 32);
  EXPECT_EQ(TP20_vConReq(h.ch()), 0);
  int32_t length = 0;
  int32_t e = 0;
  for (int i = 0; i < 5 && length == 0; ++i) e = h.step(&length);
  EXPECT_EQ(e, TP20_ERR_NO_COMFORT_ID);
  EXPECT_EQ(length, -1);
  EXPECT_TRUE(g.sent.empty());
}

TEST(Tp20Transfer, FiveByteRequestIsOneFrameWaitingForAck) {
  Harness h;
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("22 01 02 03 04");
  ASSERT_EQ(TP20_ubAppReq(h.ch(), req.data(), 5), 1);
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), "10 00 05 22 01 02 03 04");
  h.confirm();
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DATA_ACK);
  h.receive({0xB1});
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DATA_IND);
  EXPECT_EQ(g.dataConfirmed, 1);
}

TEST(Tp20Transfer, BlockSize15OpcodesAndLongestRequest) {
  Harness h;
  ASSERT_TRUE(h.connect(15));
  Bytes req(4095, 0x5A);
  ASSERT_EQ(TP20_ubAppReq(h.ch(), req.data(), 4095), 1);
  size_t frames = 0;
  while (h.b()->TpState != TP20_WAIT_DATA_IND && frames < 1000) {
    sendUntilAckWait(h);
    if (h.b()->TpState == TP20_WAIT_DATA_ACK) h.receive({ackFor(h)});
    frames = g.sent.size() - 2;
  }
  EXPECT_EQ(frames, 586u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(g.sent[2 + i].data[0] >> 4, i < 14 ? 2 : 0) << i;
  EXPECT_EQ(g.sent.back().data[0] >> 4, 1);
  const Bytes tooLong(4096, 0);
  EXPECT_EQ(TP20_ubAppReq(h.ch(), tooLong.data(), 4096), 0);  // not open now
}

TEST(Tp20Transfer, OverlongRequestRefusedAndReportedAtOnce) {
  Harness h;
  ASSERT_TRUE(h.connect());
  const Bytes tooLong(4096, 0);
  EXPECT_EQ(TP20_ubAppReq(h.ch(), tooLong.data(), 4096), 2);
  int32_t length = 0;
  EXPECT_EQ(h.step(&length), TP20_ERR_LENGTH);
  EXPECT_EQ(length, -1);
}

TEST(Tp20Transfer, AckNamingAnEarlierFrameResendsFromThereUpToMNTB) {
  Harness h;
  h.params().CPM_XQTP_MNTB = 2;
  h.apply();
  ASSERT_TRUE(h.connect(4));
  const Bytes req(60, 0x11);
  TP20_ubAppReq(h.ch(), req.data(), 60);
  sendUntilAckWait(h);
  ASSERT_EQ(h.b()->TpState, TP20_WAIT_DATA_ACK);
  const size_t before = g.sent.size();
  h.receive({0xB1});  // frames 1 to 3 again
  EXPECT_EQ(h.b()->TpState, TP20_SEND_DATA);
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(g.sent[before].data[0] & 0x0F, 1);
  h.confirm();
  sendUntilAckWait(h);
  h.receive({0xB1});
  sendUntilAckWait(h);
  h.receive({0xB1});  // the third: beyond MNTB
  EXPECT_EQ(h.b()->error, TP20_ERR_ACK);
  EXPECT_EQ(h.b()->TpState, TP20_SEND_DC);
}

TEST(Tp20Transfer, MissingAckRepeatsLastFrameMNTTimesThen6401) {
  Harness h;
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("1A 9B");
  TP20_ubAppReq(h.ch(), req.data(), 2);
  int dataFrames = 0;
  for (int i = 0; i < 50000 && h.b()->error == TP20_IN_PROCESS; ++i) {
    const size_t before = g.sent.size();
    h.step();
    if (g.sent.size() > before) {
      ++dataFrames;
      h.confirm();
    }
    h.advance(100);
  }
  EXPECT_EQ(dataFrames, 3);
  EXPECT_EQ(h.b()->error, TP20_ERR_NO_ACK);
}

// An ECU that answers without acknowledging the request: the layer
// acknowledges the answer's frames as unexpected ones, and its wait for the
// request's acknowledgement goes on to the repetitions and 6401, also when
// the answer's next frame comes before the echo of the first one's
// acknowledgement (a held-up tester).
TEST(Tp20Transfer, AnswerWithoutAckLeavesTheRequestsAckWaitInPlace) {
  for (const bool overtaken : {false, true}) {
    SCOPED_TRACE(overtaken ? "second frame before the echo" : "second frame after the echo");
    Harness h;
    ASSERT_TRUE(h.connect());
    const Bytes req = unhex("1A 9B");
    TP20_ubAppReq(h.ch(), req.data(), 2);
    ASSERT_TRUE(h.runUntilSent());
    h.confirm();
    ASSERT_EQ(h.b()->TpState, TP20_WAIT_DATA_ACK);
    h.receive(unhex("20 00 0B 5A 9B 30 33 4C"));
    ASSERT_TRUE(h.runUntilSent());
    EXPECT_EQ(lastSent(), "B1");
    if (overtaken) {
      h.receive(unhex("11 39 30 36 30 31 38"));
      EXPECT_TRUE(h.confirm());
    } else {
      EXPECT_TRUE(h.confirm());
      h.receive(unhex("11 39 30 36 30 31 38"));
    }
    ASSERT_TRUE(h.runUntilSent());
    EXPECT_EQ(lastSent(), "B2");
    EXPECT_TRUE(h.confirm());
    int repetitions = 0;
    for (int i = 0; i < 50000 && h.b()->error == TP20_IN_PROCESS; ++i) {
      const size_t before = g.sent.size();
      h.step();
      if (g.sent.size() > before) {
        if (hex(g.sent.back().data) == "10 00 02 1A 9B") ++repetitions;
        h.confirm();
      }
      h.advance(100);
    }
    EXPECT_EQ(repetitions, 2);
    EXPECT_EQ(h.b()->error, TP20_ERR_NO_ACK);
  }
}

TEST(Tp20Transfer, AckThatComesWhileAnUnexpectedMessageIsAcknowledgedCountsTheRequestOut) {
  Harness h;
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("1A 9B");
  TP20_ubAppReq(h.ch(), req.data(), 2);
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
  ASSERT_EQ(h.b()->TpState, TP20_WAIT_DATA_ACK);
  const uint8_t ack = ackFor(h);
  const int confirmedBefore = g.dataConfirmed;
  // An older answer of the ECU's, then its acknowledgement of our request,
  // before our acknowledgement of that answer is out. The engine takes
  // that answer as the one owed to an ended request once it is handed on.
  g.owed = {unhex("00 02 7E 80")};
  h.receive({static_cast<uint8_t>(0x10 | h.b()->SNResp), 0x00, 0x02, 0x7E, 0x80});
  ASSERT_EQ(h.b()->TpState, TP20_SEND_ACK);
  h.receive({ack});
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
  EXPECT_EQ(g.dataConfirmed, confirmedBefore + 1);  // the request is out, once
  EXPECT_EQ(g.owedTaken, 1);                        // the older answer handed on whole
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DATA_IND);
}

// The ECU may answer before its acknowledgement of our request comes: the
// answer's frames are acknowledged as they come, and once the request is
// out the answer goes to response matching; the one the request takes is
// its result, and nothing waits for another.
TEST(Tp20Transfer, AnAnswerThatComesBeforeItsRequestsAcknowledgementIsItsResult) {
  Harness h;
  connectAndRequest(h, "21 01");
  ASSERT_EQ(h.b()->TpState, TP20_WAIT_DATA_ACK);
  const uint8_t ack = ackFor(h);
  const uint8_t ecuSn = h.b()->SNResp;
  h.receive({static_cast<uint8_t>(0x10 | ecuSn), 0x00, 0x03, 0x61, 0x01, 0x07});
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((ecuSn + 1) & 0x0F))}));  // its frame acknowledged
  EXPECT_TRUE(g.responses.empty());  // not before the request is out
  h.receive({ack});
  int32_t length = 0;
  stepUntilResult(h, &length, 50);
  ASSERT_EQ(g.responses.size(), 1u);
  EXPECT_EQ(g.responses[0], unhex("00 03 61 01 07"));
  EXPECT_EQ(length, 5);
}

TEST(Tp20Receive, AnswerIsReassembledAcknowledgedAndBounded) {
  Harness h;
  connectAndRequest(h, "21 01");
  h.receive({0xB1});
  // 0x7F xx 0x78 with an unexpected SN is taken and its SN followed.
  h.receive(unhex("15 00 03 7F 21 78"));
  EXPECT_EQ(h.b()->SNResp, 6);
  EXPECT_EQ(h.b()->TpState, TP20_SEND_ACK);
  h.runUntilSent();
  EXPECT_EQ(lastSent(), "B6");
  h.confirm();
  // A message longer than the receive buffer is not stored beyond it.
  g.matchResult = 1;
  TP20_vSetInProcess(h.ch());
  uint8_t sn = 6;
  h.receive({static_cast<uint8_t>(0x20 | sn), 0x0F, 0xFF, 0x61, 1, 2, 3, 4});
  for (int i = 0; i < 700; ++i) {
    sn = (sn + 1) & 0x0F;
    h.receive({static_cast<uint8_t>(0x20 | sn), 1, 2, 3, 4, 5, 6, 7});
  }
  sn = (sn + 1) & 0x0F;
  h.receive({static_cast<uint8_t>(0x10 | sn), 9});
  EXPECT_EQ(h.b()->error, TP20_ERR_LENGTH);
  EXPECT_LE(h.b()->index, TP20_BUFFER_SIZE);
  int32_t length = 0;
  EXPECT_EQ(stepUntilResult(h, &length, 100), TP20_ERR_LENGTH);
  EXPECT_EQ(length, -1);
}

TEST(Tp20Receive, JoinedMessagesAndMidMessageAck) {
  Harness h;
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("21 01");
  TP20_ubAppReq(h.ch(), req.data(), 2);
  sendUntilAckWait(h);
  h.receive({0xB1});
  // First message announces a second one; an acknowledgement is asked in
  // its middle; the second adds its payload without its service id.
  h.receive(unhex("20 80 0A 61 01 02 03 04"));
  h.receive(unhex("01 05 06 07 08"));
  EXPECT_EQ(h.b()->TpState, TP20_SEND_ACK);
  h.runUntilSent();
  h.confirm();
  h.receive(unhex("12 09"));  // last frame of message 1 (after the mid ack)
  h.runUntilSent();
  h.confirm();
  h.receive(unhex("13 00 03 61 AA BB"));
  ASSERT_FALSE(g.responses.empty());
  EXPECT_EQ(hex(g.responses.back()), "80 0A 61 01 02 03 04 05 06 07 08 09 AA BB");
}

// The confirmation of our block acknowledgement never comes, and the ECU,
// which took the acknowledgement, sends the answer's last frame meanwhile:
// the acknowledgement that frame asks for goes out once TConf has run out,
// and the request ends with the layer's error.
TEST(Tp20Receive, LostConfirmationOfTheBlockAckEndsByTConfWhateverTheState) {
  Harness h;
  connectAndRequest(h, "21 03");
  h.receive({ackFor(h)});
  const uint8_t sn = h.b()->SNResp;
  auto frame = [&](uint8_t op, uint8_t i) { return Bytes{static_cast<uint8_t>(op | ((sn + i) & 0x0F)), i, i, i}; };
  h.receive({static_cast<uint8_t>(0x20 | sn), 0x00, 0x20, 0x61, 0x03, 1, 2, 3});
  h.receive(frame(0x20, 1));
  h.receive(frame(0x00, 2));  // asks for the block acknowledgement
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_ACK_CONF);  // its confirmation is lost
  h.receive(frame(0x20, 3));
  h.receive(frame(0x10, 4));  // the last frame, asking for an acknowledgement
  EXPECT_EQ(h.b()->TpState, TP20_SEND_ACK);
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((sn + 5) & 0x0F))}));
  int32_t length = 0;
  EXPECT_EQ(stepUntilResult(h, &length, 100000), TP20_ERR_NO_ACK);
  EXPECT_EQ(length, -1);
}

namespace {

// A request answered with two of the three frames of a 15-byte answer, then
// the engine's reset (a cancel) in the middle of it.
void cancelInTheMiddleOfAnAnswer(Harness& h) {
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("21 01");
  TP20_ubAppReq(h.ch(), req.data(), 2);
  sendUntilAckWait(h);
  h.receive({ackFor(h)});
  const uint8_t sn = h.b()->SNResp;
  h.receive({static_cast<uint8_t>(0x20 | sn), 0x00, 0x0F, 0x61, 0x01, 0xA1, 0xA2, 0xA3});
  h.receive({static_cast<uint8_t>(0x20 | ((sn + 1) & 0x0F)), 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA});
  TP20_ResetCom(h.ch());
}

}  // namespace

TEST(Tp20Receive, RestOfACancelledAnswerIsDroppedBeforeTheNextRequestGoes) {
  Harness h;
  cancelInTheMiddleOfAnAnswer(h);
  const uint8_t sn = h.b()->SNResp;
  const Bytes next = unhex("1A 9B");
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 0);  // held while the rest may come
  const size_t sentBefore = g.sent.size();
  h.receive({static_cast<uint8_t>(0x10 | sn), 0xAB, 0xAC, 0xAD});  // the old answer's last frame
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((sn + 1) & 0x0F))}));
  EXPECT_EQ(g.sent.size(), sentBefore + 1);  // its acknowledgement, no request yet
  h.confirm();
  for (int i = 0; i < 3; ++i) h.step();
  g.responses.clear();
  ASSERT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 1);
  sendUntilAckWait(h);
  h.receive({ackFor(h)});
  h.receive({static_cast<uint8_t>(0x10 | h.b()->SNResp), 0x00, 0x03, 0x5A, 0x9B, 0x01});
  ASSERT_EQ(g.responses.size(), 1u);
  EXPECT_EQ(hex(g.responses.back()), "00 03 5A 9B 01");
}

TEST(Tp20Receive, RestOfACancelledAnswerThatNeverComesGivesTheChannelUp) {
  Harness h;
  cancelInTheMiddleOfAnAnswer(h);
  const Bytes next = unhex("1A 9B");
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 0);
  const uint32_t stallUs = static_cast<uint32_t>(TP20_lStallWait(h.b())) * 100;
  int32_t length = 0;
  int32_t e = 0;
  for (uint32_t t = 0; t < stallUs + 2000000 && length == 0; t += 1000) {
    e = h.step(&length);
    if (h.confirm() && lastSent() == "A8") h.receive({0xA8});  // the ECU answers our disconnect
    h.advance(1000);
  }
  EXPECT_EQ(e, TP20_ERR_NO_ACK);
  EXPECT_EQ(length, -2);  // reported as the loss of an idle channel
  h.step(&length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(h.b()->TpState, TP20_CLOSED);
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 2);
}

namespace {

// The moments of an exchange at which its ComPrimitive can end (a cancel:
// the engine's reset), and what the channel is left with: free for the next
// request, holding it for an answer the ECU still owes, given up (the ECU
// has a request only in part), or without a set-up.
enum class Left { Free, Owed, GivenUp, Closed, ClearedDown };

void requestTaken(Harness& h) {
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("1A 9B");
  TP20_ubAppReq(h.ch(), req.data(), 2);
}

void lastFrameInFlight(Harness& h) {
  requestTaken(h);
  ASSERT_TRUE(h.runUntilSent());
}

void lastFrameAwaitsItsAck(Harness& h) { connectAndRequest(h, "1A 9B"); }

void answerAwaited(Harness& h) {
  connectAndRequest(h, "1A 9B");
  h.receive({ackFor(h)});
}

void answerPending(Harness& h) {
  answerAwaited(h);
  TP20_vNrcArrived(h.ch(), 0x78);
}

void firstBlockAwaitsItsAck(Harness& h) {
  ASSERT_TRUE(h.connect(2));
  const Bytes req(30, 0x2E);
  TP20_ubAppReq(h.ch(), req.data(), static_cast<uint32_t>(req.size()));
  sendUntilAckWait(h);
}

void setUpAwaitsItsAnswer(Harness& h) {
  TP20_InitCom(h.ch());
  ASSERT_EQ(TP20_vConReq(h.ch()), 1);
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
}

void parametersAwaitTheirAnswer(Harness& h) {
  setUpAwaitsItsAnswer(h);
  const uint32_t rx = h.b()->CPM_XQTP_PhysRespIdCon;
  h.receive({0x00, 0xD0, static_cast<uint8_t>(rx), static_cast<uint8_t>(rx >> 8), 0x40, 0x07, 0x01});
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
}

struct ResetCase {
  const char* name;
  void (*reach)(Harness&);
  uint8_t state;  // where the exchange is when it ends
  Left left;
};

}  // namespace

TEST(Tp20Reset, WhatAnEndedExchangeLeavesInEachState) {
  const ResetCase cases[] = {
      {"request taken, nothing sent", requestTaken, TP20_SEND_DATA, Left::Free},
      {"its last frame in flight", lastFrameInFlight, TP20_WAIT_DATA_CONF, Left::Owed},
      {"its last frame awaits its acknowledgement", lastFrameAwaitsItsAck, TP20_WAIT_DATA_ACK, Left::Owed},
      {"the answer awaited", answerAwaited, TP20_WAIT_DATA_IND, Left::Owed},
      {"the final answer after a response pending", answerPending, TP20_WAIT_DATA_IND, Left::Owed},
      {"the first block awaits its acknowledgement", firstBlockAwaitsItsAck, TP20_WAIT_DATA_ACK, Left::GivenUp},
      {"the set-up awaits its answer", setUpAwaitsItsAnswer, TP20_WAIT_CHA_IND, Left::Closed},
      {"the parameters await their answer", parametersAwaitTheirAnswer, TP20_WAIT_CA_IND, Left::ClearedDown},
  };
  const Bytes next = unhex("21 02");
  for (const ResetCase& c : cases) {
    Harness h;
    h.params().CPM_XQTP_ConnectionTestMode = 0;  // no channel tests while the windows run
    h.apply();
    c.reach(h);
    ASSERT_EQ(h.b()->TpState, c.state) << c.name;
    const uint8_t sn = static_cast<uint8_t>((h.b()->SN + (c.state == TP20_WAIT_DATA_CONF ? 1 : 0)) & 0x0F);
    TP20_ResetCom(h.ch());
    switch (c.left) {
      case Left::Free:
        EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 1) << c.name;
        break;
      case Left::Owed:
        // Numbered as the ECU expects; the engine holds the next request
        // for the owed answer, the layer takes it.
        EXPECT_EQ(h.b()->SN, sn) << c.name;
        EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 1) << c.name;
        break;
      case Left::GivenUp:
        EXPECT_EQ(h.b()->TpState, TP20_SEND_DC) << c.name;
        EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 2) << c.name;
        break;
      case Left::Closed:
        EXPECT_EQ(h.b()->TpState, TP20_CLOSED) << c.name;
        EXPECT_TRUE(TP20_bChannelClosed(h.ch())) << c.name;
        // No set-up goes out by itself.
        EXPECT_FALSE(h.runUntilSent(3000000)) << c.name;
        break;
      case Left::ClearedDown:
        EXPECT_EQ(h.b()->TpState, TP20_SEND_DC) << c.name;
        EXPECT_TRUE(TP20_bChannelClosed(h.ch())) << c.name;
        break;
    }
  }
}

// The engine alone tells an owed answer from a result: the layer takes
// every message whole, with the acknowledgements it asks for, and hands it
// to response matching like any other.
TEST(Tp20Reset, AnOwedAnswerIsAcknowledgedAndReportedWhole) {
  Harness h;
  h.params().CPM_XQTP_ConnectionTestMode = 0;
  h.apply();
  answerAwaited(h);
  TP20_ResetCom(h.ch());
  const Bytes next = unhex("21 02");
  const uint8_t sn = h.b()->SNResp;
  // A response pending, then the final answer in two frames.
  h.receive({static_cast<uint8_t>(0x10 | sn), 0x00, 0x03, 0x7F, 0x1A, 0x78});
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((sn + 1) & 0x0F))}));
  h.confirm();
  h.step();
  g.matchResult = 0;  // the engine takes them as owed: nobody's result
  ASSERT_EQ(g.responses.size(), 1u);
  EXPECT_EQ(g.responses[0], (Bytes{0x00, 0x03, 0x7F, 0x1A, 0x78}));
  h.receive({static_cast<uint8_t>(0x20 | ((sn + 1) & 0x0F)), 0x00, 0x09, 0x5A, 0x9B, 0x01, 0x02, 0x03});
  // The request's last frame on the bus (while it ran), then the answer's start.
  EXPECT_EQ(g.events, (std::vector<int>{PDU_EVENT_CONFIRMED, PDU_EVENT_BEGUN}));
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 0);  // a message under way
  h.receive({static_cast<uint8_t>(0x10 | ((sn + 2) & 0x0F)), 0x04, 0x05, 0x06, 0x07});
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((sn + 3) & 0x0F))}));
  h.confirm();
  h.step();
  ASSERT_EQ(g.responses.size(), 2u);
  EXPECT_EQ(g.responses[1], (Bytes{0x00, 0x09, 0x5A, 0x9B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 1);
}

// Frames that do not add up to the length their first frame announced (the
// rest of an older answer taken for a new one, a frame missing) are never a
// response; up to six filler bytes in the last frame are.
struct AnnouncedCase {
  const char* name;
  std::vector<std::string> frames;  // without the opcode and sequence byte
  bool delivered;
};

TEST(Tp20Receive, AMessageIsDeliveredOnlyWhenItsFramesAddUpToItsLength) {
  const AnnouncedCase cases[] = {
      {"whole", {"00 08 62 F1 90 01 02", "03 04 05"}, true},
      {"filler in the last frame", {"00 08 62 F1 90 01 02", "03 04 05 55 55 55 55"}, true},
      {"a frame missing", {"00 0F 62 F1 90 01 02", "03 04 05"}, false},
      {"more than announced", {"00 03 10 10 10 10 10", "10 10 10 10 10 10 10", "10 10"}, false},
  };
  for (const AnnouncedCase& c : cases) {
    Harness h;
    ASSERT_TRUE(h.connect()) << c.name;
    const Bytes req = unhex("22 F1 90");
    TP20_ubAppReq(h.ch(), req.data(), 3);
    sendUntilAckWait(h);
    h.receive({ackFor(h)});
    g.responses.clear();
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const uint8_t op = i + 1 == c.frames.size() ? 0x10 : 0x20;  // the last asks for its ack
      Bytes frame = unhex(c.frames[i]);
      frame.insert(frame.begin(), static_cast<uint8_t>(op | h.b()->SNResp));
      h.receive(frame);
    }
    EXPECT_EQ(g.responses.size(), c.delivered ? 1u : 0u) << c.name;
    // What is delivered ends at the announced length: no filler.
    if (c.delivered && !g.responses.empty()) {
      EXPECT_EQ(g.responses[0], unhex("00 08 62 F1 90 01 02 03 04 05")) << c.name;
    }
    if (!c.delivered) {
      EXPECT_EQ(h.b()->error, TP20_ERR_LENGTH) << c.name;
    }
  }
}

TEST(Tp20Disconnect, StopCommWaitsForTheEcuThenSucceeds) {
  Harness h;
  ASSERT_TRUE(h.connect());
  TP20_vDisConReq(h.ch());
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DC_ECU);
  // A reset now (the engine's error end) must not undo the clear-down.
  TP20_ResetCom(h.ch());
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DC_ECU);
  h.receive({0xA8});
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), "A8");
  h.confirm();
  int32_t length = 0;
  int32_t e = 0;
  for (int i = 0; i < 5 && e != TP20_READY; ++i) e = h.step(&length);
  EXPECT_EQ(e, TP20_READY);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(h.b()->TpState, TP20_CLOSED);
  EXPECT_FALSE(tp20test::g.locked[0][0x300 / 32] & (1u << (0x300 % 32)));
}

TEST(Tp20Disconnect, EcuDisconnectWhileIdleIsAnIndicationOnce) {
  Harness h;
  ASSERT_TRUE(h.connect());
  h.receive({0xA8});
  ASSERT_TRUE(h.runUntilSent());
  h.confirm();
  int32_t length = 0;
  int32_t e = 0;
  for (int i = 0; i < 5 && length == 0; ++i) e = h.step(&length);
  EXPECT_EQ(e, TP20_ERR_ECU_DISCONNECT);
  EXPECT_EQ(length, -2);
  // Nothing further: no success after the indication.
  for (int i = 0; i < 5; ++i) {
    e = h.step(&length);
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(h.b()->TpState, TP20_CLOSED);
}

TEST(Tp20ChannelTest, ModeNoneAnswersButNeverTestsItself) {
  Harness h;
  h.params().CPM_XQTP_ConnectionTestMode = 0;
  h.apply();
  ASSERT_TRUE(h.connect());
  h.receive({0xA3});
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), "A1 0F 8A FF 32 FF");
  h.confirm();
  EXPECT_EQ(h.b()->TpCtState, TP20_CT_IDLE);
}

TEST(Tp20ChannelTest, SilentEcuGives6205AfterMNCTRepetitions) {
  Harness h;
  h.params().CPM_XQTP_TCT = 100;
  h.params().CPM_XQTP_MNCT = 2;
  h.apply();
  ASSERT_TRUE(h.connect());
  int tests = 0;
  int32_t length = 0;
  int32_t e = 0;
  for (int i = 0; i < 20000 && length == 0; ++i) {
    const size_t before = g.sent.size();
    e = h.step(&length);
    if (g.sent.size() > before) {
      if (hex(g.sent.back().data) == "A3") ++tests;
      h.confirm();
      if (hex(g.sent.back().data) == "A8") h.receive({0xA8});
    }
    h.advance(100);
  }
  EXPECT_EQ(tests, 3);
  EXPECT_EQ(e, TP20_ERR_CHANNEL_TEST);
  EXPECT_EQ(length, -2);
}

// The ECU may send at any time: its message (the answer it still owed to an
// ended request, 10 00 04 5A 9B 30 33) comes right after our request's data
// frame (11 00 02 21 01) and before that frame's confirmation, and it
// acknowledges our frame while we acknowledge its message. The layer
// finishes that exchange and keeps both: the request is neither repeated
// nor lost, and its own answer is the result.
TEST(Tp20Receive, AnEcuMessageWhileOurFrameAwaitsItsConfirmationKeepsTheConfirmationAndTheAck) {
  Harness h;
  h.params().CPM_XQTP_ConnectionTestMode = 0;
  h.apply();
  ASSERT_TRUE(h.connect());
  const Bytes req = unhex("21 01");
  ASSERT_EQ(TP20_ubAppReq(h.ch(), req.data(), 2), 1);
  ASSERT_TRUE(h.runUntilSent());
  ASSERT_EQ(h.b()->TpState, TP20_WAIT_DATA_CONF);
  const uint8_t ourSn = h.b()->SN;
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0x10 | ourSn), 0x00, 0x02, 0x21, 0x01}));
  const size_t before = g.sent.size();
  const uint8_t ecuSn = h.b()->SNResp;
  g.owed = {unhex("00 04 5A 9B 30 33")};  // the engine takes it as the owed answer
  h.receive({static_cast<uint8_t>(0x10 | ecuSn), 0x00, 0x04, 0x5A, 0x9B, 0x30, 0x33});
  h.confirm();  // our data frame's echo
  ASSERT_TRUE(h.runUntilSent());
  EXPECT_EQ(lastSent(), hex({static_cast<uint8_t>(0xB0 | ((ecuSn + 1) & 0x0F))}));  // we acknowledge its message
  h.receive({static_cast<uint8_t>(0xB0 | ((ourSn + 1) & 0x0F))});                  // it acknowledges our frame
  h.confirm();
  h.step();
  EXPECT_EQ(h.b()->TpState, TP20_WAIT_DATA_IND);
  h.receive({static_cast<uint8_t>(0x10 | ((ecuSn + 1) & 0x0F)), 0x00, 0x05, 0x61, 0x01, 0x01, 0x02, 0x03});
  int32_t length = 0;
  stepUntilResult(h, &length, 2000);
  ASSERT_EQ(g.responses.size(), 1u);
  EXPECT_EQ(g.responses[0], unhex("00 05 61 01 01 02 03"));
  // Our frame went out once: no repetition with another sequence number.
  size_t requests = 0;
  for (size_t i = before; i < g.sent.size(); ++i)
    if (g.sent[i].data.size() == 5 && g.sent[i].data[3] == 0x21) ++requests;
  EXPECT_EQ(requests, 0u);
}

// The rest of an interrupted answer is under way only while the channel is
// open: a channel the ECU clears down ends it (the engine, which holds the
// next request while it is under way, hears so), and a new one after it
// holds nothing (else no request, not even a StartComm, would ever go out).
TEST(Tp20Reset, AnInterruptedAnswerHoldsNothingOnceItsChannelIsGone) {
  Harness h;
  h.params().CPM_XQTP_ConnectionTestMode = 0;
  h.apply();
  answerAwaited(h);
  const uint8_t sn = h.b()->SNResp;
  h.receive({static_cast<uint8_t>(0x20 | sn), 0x00, 0x10, 0x5A, 0x9B, 0x01, 0x02, 0x03});  // more to come
  TP20_ResetCom(h.ch());
  EXPECT_TRUE(h.b()->rxInMessage);
  g.events.clear();
  h.receive({0xA8});  // the ECU clears the channel down
  EXPECT_FALSE(h.b()->rxInMessage);
  EXPECT_EQ(g.events, (std::vector<int>{PDU_EVENT_UNPLACED}));
  for (int i = 0; i < 100 && h.b()->TpState != TP20_CLOSED; ++i) {
    if (h.runUntilSent(100000)) h.confirm();
    h.step();
  }
  ASSERT_TRUE(TP20_bChannelClosed(h.ch()));
  ASSERT_TRUE(h.connect());
  EXPECT_FALSE(h.b()->rxInMessage);
  const Bytes next = unhex("21 02");
  EXPECT_EQ(TP20_ubAppReq(h.ch(), next.data(), 2), 1);
}
