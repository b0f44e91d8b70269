// Result handling by link type and result code: failed requests, lost
// connections, results without data, raw CAN records, the KW1281-on-TP1.6
// StartComm answer, reported time-outs, the monitor and StartComm.
#include <algorithm>

#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
// Both expected lines carry handle 0x11, the default of Cop::hCop, so they fit just the
// ComPrimitives that keep that default. Code 201 with value 0 marks the start of the request, code
// 0 with value FFFFFFFF its end.
const std::string kStarted = ack(201, 0x11, 0);
const std::string kFinal = ack(0, 0x11, 0xFFFFFFFF);

bool contains(const Lines& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class StepLinkTypes : public StepHarness {
 protected:
  // Takes the Cop by value, so the caller's copy keeps its own link and expected responses. `link`
  // overrides c.link, and a Cop without expected responses gets the accept-all one. The step does
  // not move the clock: on return the request has had its first pass but no confirmation, which
  // the test must script itself.
  void start(uint16_t link, Cop c = Cop{}) {
    c.link = link;
    if (c.expectedCount == 0) acceptAll(c);
    send(c);
    step();
  }
};

struct FailCase {
  const char* name;
  uint16_t link;
  // Picks the fallback code when the layer's error is not taken over: 305 once the request was
  // confirmed, 310 before that.
  bool confirmed;
  uint16_t E;
  uint16_t expected;
};

class FailTable : public StepLinkTypes, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailTable, AFailedRequestReportsItsError) {
  const FailCase& c = GetParam();
  if (!kEngineHasKLine && c.link == 320) GTEST_SKIP() << "no K-line links in this build";
  FW_LINK* L = open(c.link);
  start(c.link);
  if (c.confirmed) confirm(c.link);
  // Runs the queued confirmation before the failure is scripted, so the engine already knows the
  // request as sent when it fetches R = -1. Rows without a confirmation take the same step, which
  // keeps the rows' timing equal.
  step(1);
  result(c.link, -1, c.E);
  step(1);
  const Lines out = lines();
  EXPECT_TRUE(contains(out, ack(c.expected, 0x11, 0))) << c.name;
  EXPECT_EQ(out.back(), kFinal) << c.name;
  EXPECT_EQ(L->queue.count, 0) << c.name;
}

// On TP1.6 the layer's error is taken over selectively: 2001 wins over both fallbacks, 2009 over
// neither, and 2201 needs the confirmation. Link 260 with E = 2201 thus gives 310 unconfirmed and
// 2201 confirmed.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailTable,
    ::testing::Values(FailCase{"ISO unconfirmed", 0, false, 0, 310},
                      FailCase{"ISO confirmed", 0, true, 0, 305},
                      FailCase{"ISO with a layer error", 0, true, 77, 77},
                      FailCase{"TP1.6 2001 replaces 305", 260, true, 2001, 2001},
                      FailCase{"TP1.6 2001 replaces 310", 260, false, 2001, 2001},
                      FailCase{"TP1.6 2009 leaves 305", 260, true, 2009, 305},
                      FailCase{"TP1.6 2009 leaves 310", 260, false, 2009, 310},
                      FailCase{"TP1.6 2201 only when confirmed", 260, false, 2201, 310},
                      FailCase{"TP1.6 2201 confirmed", 260, true, 2201, 2201},
                      FailCase{"TP2.0", 200, true, 6003, 6003},
                      FailCase{"KWP2000", 320, true, 4401, 4401}),
    ByName());

TEST_F(StepLinkTypes, ConnectionLossOfTp16EndsTheComPrimitiveOnce) {
  FW_LINK* L = open(260);
  start(260);
  PDU_vSetLinkStatus(L, COMMUNICATION);
  confirm(260);
  step(1);
  L->restore = 1;  // the ComPrimitive brought its own ComParams
  L->repeat = 1;
  lines();
  result(260, -2, 2500);
  step(1);
  // The disconnect code 2500 goes to the running ComPrimitive, 0x11, while 361 and 2102 go to
  // handle FFFFFFFE, the link itself. The final acknowledgement comes last and once.
  EXPECT_EQ(lines(), (Lines{ack(2500, 0x11, 0xFFFFFFFF), ack(361, 0xFFFFFFFE, 0xFFFFFFFF),
                            ack(2102, 0xFFFFFFFE, 0xFFFFFFFF), kFinal}));
  EXPECT_EQ(L->rub_Status, ONLINE);
  EXPECT_EQ(L->queue.count, 0);
  EXPECT_EQ(L->MsgSent, MSG_IDLE);
  // Nothing of the ended ComPrimitive stays behind for the next one.
  EXPECT_EQ(L->restore, 0);
  EXPECT_EQ(L->repeat, 0);
  EXPECT_EQ(L->ruw_ApplTimer.state, 0u);
  EXPECT_EQ(L->requestConfirmed, 0);
}

// 0x33 ended before the loss: only the link hears of it, and of the ECU's
// disconnect (2500) before the end of its communication.
TEST_F(StepLinkTypes, ConnectionLossWithAnEmptyQueueOnlyReports) {
  const Lines ended = {ack(361, 0xFFFFFFFE, 0xFFFFFFFF), ack(2102, 0xFFFFFFFE, 0xFFFFFFFF)};
  struct Case {
    uint16_t E;
    Lines expected;
  } cases[] = {{2102, ended}, {2500, {ack(2500, 0xFFFFFFFE, 0xFFFFFFFF), ended[0], ended[1]}}};
  for (const Case& c : cases) {
    // Google Test prepares the fixture once per test, so the loop tears it down and sets it up
    // again for each case. The last case is left standing for the framework's own TearDown.
    TearDown();
    SetUp();
    FW_LINK* L = open(260);
    PDU_vSetLinkStatus(L, COMMUNICATION);
    L->hCop = 0x33;
    lines();
    result(260, -2, c.E);
    step(1);
    EXPECT_EQ(lines(), c.expected) << c.E;
    EXPECT_EQ(L->rub_Status, ONLINE) << c.E;
  }
}

// One line is expected here, the layer's own code for the link, where TP1.6 answers a loss with
// 361 and 2102. The link still falls back to ONLINE.
TEST_F(StepLinkTypes, Tp20ConnectionLossReportsTheLayersError) {
  FW_LINK* L = open(200);
  PDU_vSetLinkStatus(L, COMMUNICATION);
  result(200, -2, 6201);
  step(1);
  EXPECT_EQ(lines(), Lines{ack(6201, 0xFFFFFFFE, 0xFFFFFFFF)});
  EXPECT_EQ(L->rub_Status, ONLINE);
}

TEST_F(StepLinkTypes, AResponseWithoutDataSendsTheFinalAcknowledgementOnce) {
  FW_LINK* L = open(260);
  start(260);
  confirm(260);
  step(1);
  result(260, -3);
  step(1);
  EXPECT_EQ(lines(), (Lines{kStarted, kFinal}));
  EXPECT_EQ(L->queue.count, 0);
  EXPECT_EQ(L->MsgSent, MSG_IDLE);
}

TEST_F(StepLinkTypes, RawCanResultsAreCutToTheRecordsDue) {
  open(322);
  Cop c;
  c.numReceive = 2;
  start(322, c);
  confirm(322);
  step(1);
  // 231 bytes are three records of 77 bytes, and numReceive asks for two: 2 * 77 = 154 bytes go
  // out and the third record is dropped.
  result(322, 231, 0, Bytes(231, 0xAB));
  step(1);
  EXPECT_EQ(lines(), (Lines{kStarted, res(0x11, 154), kFinal}));
}

TEST_F(StepLinkTypes, Tp16KwStartCommAnswerIsSplitIntoTwoResults) {
  FW_LINK* L = open(387);
  L->transport->q82.CP_EnableConcatenation = 0;
  Cop c;
  c.type = PDU_COPT_STARTCOMM;
  start(387, c);
  ASSERT_EQ(block(387).requests.size(), 1u);
  EXPECT_EQ(block(387).requests[0].kind, PDU_REQ_CONNECT);
  // The 20 bytes come from one fetch but go out as 16 + 4 bytes, and although numReceive is 1 both
  // parts are reported before the final acknowledgement.
  result(387, 20, 0, Bytes(20, 0x55));
  step(1);
  const Lines out = lines();
  EXPECT_EQ(out, (Lines{kStarted, res(0x11, 16), res(0x11, 4), kFinal}));
  EXPECT_EQ(L->rub_Status, COMMUNICATION);
  step(1);
  EXPECT_EQ(lines(), Lines{});  // nothing of the answer goes out twice
}

TEST_F(StepLinkTypes, Tp20ReportedApplicationTimeoutEndsAtOnce) {
  FW_LINK* L = open(200);
  L->application->a101.CP_ReportNegResp = 1;
  L->maxNumberOfRequestRepetitions = 3;
  start(200);
  confirm(200);
  step(1);
  lines();
  // Moves the clock 100 ms in one pass, with no answer scripted, so the application timer runs
  // out. Three repetitions are allowed, yet the request count stays at 1: with CP_ReportNegResp
  // set the time-out is reported as 6112 and ends the ComPrimitive.
  step(100);
  EXPECT_EQ(lines(), (Lines{ack(6112, 0xFFFFFFFE, 0xFFFFFFFF), kFinal}));
  EXPECT_EQ(block(200).requests.size(), 1u);
}

// TP2.0 brings no response to a StartComm: one with nothing to send sets
// the channel up and ends with the set-up's outcome, whatever receive
// cycles it names.
TEST_F(StepLinkTypes, Tp20StartCommEndsWithTheSetUpWhateverItsReceiveCycles) {
  struct Case {
    int32_t numReceive;
    int32_t R;
    uint16_t E;
    Lines expected;
  } cases[] = {
      {0, 1, 0, {kStarted, kFinal}},
      {1, 1, 0, {kStarted, kFinal}},
      {3, 1, 0, {kStarted, kFinal}},
      {-1, 1, 0, {kStarted, kFinal}},
      {-2, 1, 0, {kStarted, kFinal}},
      {1, -1, 6002, {kStarted, ack(6002, 0x11, 0), kFinal}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    FW_LINK* L = open(200);
    Cop cop;
    cop.type = PDU_COPT_STARTCOMM;
    cop.numSend = 0;
    cop.numReceive = c.numReceive;
    cop.data.clear();
    start(200, cop);
    EXPECT_EQ(block(200).connects, 1) << c.numReceive;
    PDU_vFinalizeCops(L, channel(200));  // the set-up answer
    result(200, c.R, c.E);
    step(1);
    // Gives a late time-out the chance to show: a ComPrimitive still waiting for the receive
    // cycles it named would add lines or stay queued, and the checks below would fail.
    step(100);
    EXPECT_EQ(lines(), c.expected) << c.numReceive << " " << c.R;
    EXPECT_EQ(L->queue.count, 0) << c.numReceive;
    EXPECT_EQ(L->rub_Status, c.R == 1 ? COMMUNICATION : ONLINE) << c.numReceive;
  }
}

// A StartComm's work on TP2.0 and TP1.6 is the set-up: without data it has
// nothing to send behind it, so it ends with the set-up's outcome and code
// whatever its send and receive cycles.
TEST_F(StepLinkTypes, StartCommWithoutDataEndsWithTheSetUpWhateverItsCycles) {
  // `failed` differs by link type because TP1.6 first sends 361 to the link handle and then the
  // error to the ComPrimitive, while TP2.0 reports just the error.
  struct Case {
    uint16_t link;
    uint16_t E;
    Lines failed;
  } cases[] = {
      {200, 6000, {kStarted, ack(6000, 0x11, 0), kFinal}},
      {260, 2000, {kStarted, ack(361, 0xFFFFFFFE, 0xFFFFFFFF), ack(2000, 0x11, 0), kFinal}},
  };
  for (const Case& c : cases) {
    for (int32_t numSend : {0, 1}) {
      for (int32_t numReceive : {0, 1}) {
        for (bool up : {true, false}) {
          SCOPED_TRACE(testing::Message() << c.link << " send " << numSend << " receive " << numReceive
                                          << (up ? " up" : " failed"));
          TearDown();
          SetUp();
          FW_LINK* L = open(c.link);
          Cop cop;
          cop.type = PDU_COPT_STARTCOMM;
          cop.numSend = numSend;
          cop.numReceive = numReceive;
          cop.data.clear();
          start(c.link, cop);
          EXPECT_EQ(block(c.link).connects, 1);
          EXPECT_TRUE(block(c.link).requests.empty());  // no empty request behind the set-up
          if (up) {
            PDU_vFinalizeCops(L, channel(c.link));
            result(c.link, 1);
          } else {
            result(c.link, -1, c.E);
          }
          ASSERT_TRUE(stepUntil([&] { return L->queue.count == 0; }, 100));
          const Lines want = up ? Lines{kStarted, kFinal} : c.failed;
          EXPECT_EQ(lines(), want);
          EXPECT_EQ(L->rub_Status, up ? COMMUNICATION : ONLINE);
        }
      }
    }
  }
}

// A StartComm that brings a request waits with it at the head while the
// set-up runs; a set-up that fails then is its outcome.
TEST_F(StepLinkTypes, StartCommWithARequestEndsWithTheSetUpThatFailsBeforeItGoesOut) {
  for (uint16_t link : {200, 260}) {
    SCOPED_TRACE(link);
    TearDown();
    SetUp();
    FW_LINK* L = open(link);
    // Refusals are stocked well beyond the passes run before the failure, because the fake layer
    // takes the request once its queue of answers is empty. The request would then go out and the
    // case would be lost.
    for (int i = 0; i < 50; ++i) block(link).answers.push_back(PDU_REQ_NOT_TAKEN);  // setting up
    Cop cop;
    cop.type = PDU_COPT_STARTCOMM;
    start(link, cop);
    step(1);
    // No 201 yet: a request that is refused has not started. The 201 comes with the set-up's
    // failure, in front of the error.
    EXPECT_EQ(lines(), Lines{});
    result(link, -1, link == 200 ? 6000 : 2000);
    ASSERT_TRUE(stepUntil([&] { return L->queue.count == 0; }, 100));
    const Lines out = lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), kStarted);
    EXPECT_EQ(out.back(), kFinal);
    EXPECT_TRUE(contains(out, ack(link == 200 ? 6000 : 2000, 0x11, 0)));
    EXPECT_EQ(L->rub_Status, ONLINE);
  }
}

TEST_F(StepLinkTypes, Tp16ApplicationTimeoutWithoutRepetitionClosesTheConnection) {
  FW_LINK* L = open(260);
  PDU_vSetLinkStatus(L, COMMUNICATION);
  start(260);
  confirm(260);
  step(1);
  lines();
  step(100);
  EXPECT_EQ(lines(), (Lines{ack(361, 0xFFFFFFFE, 0xFFFFFFFF), ack(2202, 0x11, 0), kFinal}));
  EXPECT_EQ(block(260).disconnects, 1);
  EXPECT_EQ(L->rub_Status, ONLINE);
}

TEST_F(StepLinkTypes, Tp16RequestOnAClosedConnectionIsNotTaken) {
  open(260);
  // Must be set before start(), whose step already offers the request. The layer block then sees
  // no request, and the ComPrimitive ends with 310 without reporting 201.
  block(260).controls[PDU_CTL_CONNECTION_CLOSED] = 1;
  start(260);
  EXPECT_TRUE(block(260).requests.empty());
  step(1);
  EXPECT_EQ(lines(), (Lines{ack(310, 0x11, 0), kFinal}));
}

TEST_F(StepLinkTypes, MonitorStartCommOpensTheCommunication) {
  FW_LINK* L = open(382);
  Cop c;
  c.type = PDU_COPT_STARTCOMM;
  // No confirmation or response is scripted: the monitor's StartComm ends within this one step.
  start(382, c);
  EXPECT_EQ(lines(), (Lines{kStarted, kFinal}));
  EXPECT_EQ(L->rub_Status, COMMUNICATION);
  bool started = false;
  for (auto& cmd : block(382).commands) started |= cmd.first == PDU_CTL_MON_START;
  EXPECT_TRUE(started);
}

TEST_F(StepLinkTypes, IsoStartCommReportsTheDetectedBaudRate) {
  FW_LINK* L = open(0);
  block(0).controls[PDU_CTL_BAUD_RATE] = 500000;
  Cop c;
  c.type = PDU_COPT_STARTCOMM;
  start(0, c);
  // Confirmation and response are both queued before the step, so one pass handles the two. The
  // baud rate line comes ahead of the result.
  confirm(0);
  respond(0, {0x50, 0x03});
  step(1);
  EXPECT_EQ(lines(), (Lines{kStarted, "list 126 500000", res(0x11, 2), kFinal}));
  EXPECT_EQ(L->rub_Status, COMMUNICATION);
}

TEST_F(StepLinkTypes, Kwp2000StartCommWithoutDataIsSentOnce) {
  if (!kEngineHasKLine) GTEST_SKIP() << "no K-line links in this build";
  open(320);
  Cop c;
  c.type = PDU_COPT_STARTCOMM;
  c.numSend = 0;
  c.data.clear();
  start(320, c);
  // Unlike on TP2.0 and TP1.6, a StartComm with no data and numSend 0 still reaches the layer as a
  // request here. The assertion also guards the index below.
  ASSERT_EQ(block(320).requests.size(), 1u);
  EXPECT_EQ(block(320).requests[0].copType, PDU_COPT_STARTCOMM);
}

// Without K-line layers a K-line request reaches no line: it is not taken,
// and the ComPrimitive ends with 310 as a refused one does.
TEST_F(StepLinkTypes, KLineLinksReachNoLayerInTheVectorBuild) {
  if (kEngineHasKLine) GTEST_SKIP() << "the J2534 build has K-line layers";
  for (uint16_t link : {320, 386}) {
    SCOPED_TRACE(link);
    open(link);
    start(link);
    ASSERT_TRUE(stepUntil([&] { return L(link)->queue.count == 0; }, 10));
    if (link == 320) {  // 386 has no layer block
      EXPECT_TRUE(block(link).requests.empty());
    }
    EXPECT_EQ(lines(), (Lines{ack(310, 0x11, 0), kFinal}));
  }
}

}  // namespace
}  // namespace zv::step
