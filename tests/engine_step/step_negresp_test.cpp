// Negative responses 0x78, 0x21 and 0x23 as CP_RC78Handling,
// CP_RC21Handling and CP_RC23Handling say, their completion time-outs per
// link type, and the responses that are not handled.
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
const std::string kStarted = ack(201, 0x11, 0);
const std::string kFinal = ack(0, 0x11, 0xFFFFFFFF);

class StepNegResp : public StepHarness {
 protected:
  // Leaves the ComPrimitive confirmed and waiting for its answer, with the lines so far dropped.
  // ComParams that a test changes afterwards still count for the responses it scripts next.
  FW_LINK* startIso(uint16_t link = 0) {
    FW_LINK* L = open(link);
    Cop c;
    c.link = link;
    acceptAll(c);
    send(c);
    step();
    confirm(link);
    step(1);
    lines();
    return L;
  }
};

TEST_F(StepNegResp, PendingResponseWaitsForP2StarUntilTheAnswer) {
  FW_LINK* L = startIso();
  negative(0, {0x7F, 0x22, 0x78});
  step(1);
  EXPECT_EQ(L->negRespType, 0x78);
  EXPECT_EQ(array_list_size(L->pending), 1);
  // CP_P2Star in units of 0.1 ms: 60000 is 6 s, so the 150 ms below pass P2max but not the new
  // limit.
  EXPECT_EQ(TIMER_ulGetDuration(&L->ruw_ApplTimer), 60000u);
  step(150);  // well past CP_P2Max
  EXPECT_EQ(lines(), Lines{});
  respond(0, {0x62, 0x01});
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, 2), kFinal}));
  EXPECT_EQ(L->negRespType, 0);
  EXPECT_EQ(array_list_size(L->pending), 0);
}

TEST_F(StepNegResp, BusyRepeatGoesOutAgainAfterTheLargerOfP3AndTheRequestTime) {
  FW_LINK* L = open(0);
  comparam_A163& a = L->application->a163;
  a.CP_RC21Handling = 1;
  a.CP_P3Min = 550;
  a.CP_RC21RequestTime = 100;
  a.CP_RC21CompletionTimeout = 1300;
  PDU_vInitP3Timer(L);  // as at the open with these ComParams
  Cop c;
  acceptAll(c);
  send(c);
  step();
  confirm(0);
  step(1);
  negative(0, {0x7F, 0x22, 0x21});
  step(1);
  EXPECT_EQ(L->negRespType, 0x21);
  EXPECT_EQ(TIMER_ulGetDuration(&L->negRespCompletionTimer), 1300u);
  // The larger of CP_P3Min (550) and CP_RC21RequestTime (100), in units of 0.1 ms: 55 ms. The
  // steps of 54 ms and 1 ms therefore stop just before the repetition and then on it.
  EXPECT_EQ(TIMER_ulGetDuration(&L->delayTimer), 550u);
  step(54);
  EXPECT_EQ(block(0).requests.size(), 1u);
  step(1);  // 55 ms after the 0x21
  EXPECT_EQ(block(0).requests.size(), 2u);
  // The repetition reports its start again, while the 0x21 itself is neither a result nor an end.
  EXPECT_EQ(lines(), (Lines{kStarted, kStarted}));
  confirm(0);
  respond(0, {0x62, 0x01});
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, 2), kFinal}));
}

TEST_F(StepNegResp, UnhandledCodesAreOrdinaryResponses) {
  FW_LINK* L = startIso();
  L->application->a163.CP_RC78Handling = 0;
  negative(0, {0x7F, 0x22, 0x78});
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, 3), kFinal}));
}

struct CompletionCase {
  const char* name;
  uint16_t link;
  uint8_t code;
  Bytes response;
  uint16_t expected;
};

class CompletionTable : public StepNegResp, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTable, CompletionTimeoutReportsTheLinkTypesCode) {
  const CompletionCase& c = GetParam();
  if (!kEngineHasKLine && c.link == 320) GTEST_SKIP() << "no K-line links in this build";
  FW_LINK* L = open(c.link);
  if (c.link == 260) {
    comparam_A101& a = L->application->a101;
    a.CP_RC78Handling = 1;
    a.CP_RC21Handling = 1;
    a.CP_RC23Handling = 1;
    a.CP_RC78CompletionTimeout = a.CP_RC21CompletionTimeout = a.CP_RC23CompletionTimeout = 300;
    // Request times of 200 ms against completion limits of 30 ms: the limit runs out before a
    // repetition is due, so the time-out is what ends the ComPrimitive. The A163 branch uses the
    // same values.
    a.CP_RC21RequestTime = a.CP_RC23RequestTime = 2000;
  } else {
    comparam_A163& a = L->application->a163;
    a.CP_RC78Handling = 1;
    a.CP_RC21Handling = 1;
    a.CP_RC23Handling = 1;
    a.CP_RC78CompletionTimeout = a.CP_RC21CompletionTimeout = a.CP_RC23CompletionTimeout = 300;
    a.CP_RC21RequestTime = a.CP_RC23RequestTime = 2000;
  }
  Cop cop;
  cop.link = c.link;
  acceptAll(cop);
  send(cop);
  step();
  confirm(c.link);
  step(1);
  negative(c.link, c.response);
  step(1);
  ASSERT_EQ(L->negRespType, c.code) << c.name;
  // Up to 40 ms in steps of 1 ms, past the 30 ms limit; the loop stops after the step that empties
  // the queue.
  for (int i = 0; i < 40 && L->queue.count > 0; ++i) step(1);
  const Lines out = lines();
  ASSERT_GE(out.size(), 2u) << c.name;
  EXPECT_EQ(out[out.size() - 2], ack(c.expected, 0x11, 0)) << c.name;
  EXPECT_EQ(out.back(), kFinal) << c.name;
  EXPECT_EQ(L->negRespType, 0);
  EXPECT_EQ(L->negRespCompletionTimer.state, 0u);
  // On KWP2000 the time-out also sends a StopComm, so the last request the layer saw is no longer
  // the ComPrimitive's.
  if (c.link == 320) {
    ASSERT_GE(block(320).requests.size(), 2u);
    EXPECT_EQ(block(320).requests.back().copType, PDU_COPT_STOPCOMM);
  }
}

// The order of the codes differs by link type: 0x78 has the lowest number on KWP2000 (4203) and
// the highest on TP1.6 (2205), while the ISO rows share 308. The TP1.6 responses carry 00 03 in
// front of the 7F.
INSTANTIATE_TEST_SUITE_P(
    Rows, CompletionTable,
    ::testing::Values(
        CompletionCase{"ISO 0x78", 0, 0x78, {0x7F, 0x22, 0x78}, 308},
        CompletionCase{"ISO 0x21", 0, 0x21, {0x7F, 0x22, 0x21}, 308},
        CompletionCase{"KWP 0x78", 320, 0x78, {0x7F, 0x22, 0x78}, 4203},
        CompletionCase{"KWP 0x21", 320, 0x21, {0x7F, 0x22, 0x21}, 4204},
        CompletionCase{"KWP 0x23", 320, 0x23, {0x7F, 0x22, 0x23}, 4205},
        CompletionCase{"TP1.6 0x21", 260, 0x21, {0x00, 0x03, 0x7F, 0x22, 0x21}, 2203},
        CompletionCase{"TP1.6 0x23", 260, 0x23, {0x00, 0x03, 0x7F, 0x22, 0x23}, 2204},
        CompletionCase{"TP1.6 0x78", 260, 0x78, {0x00, 0x03, 0x7F, 0x22, 0x78}, 2205}),
    ByName());

// The busy completion time-out of a TP1.6 link holds the next start for
// what is left of the layer's state timer. In a pass held up after its
// device read, that timer may end between the read and `now`: nothing is
// left, and the next ComPrimitive starts at once.
TEST_F(StepNegResp, Tp16BusyCompletionHoldsNoLongerThanTheLayersStateTimerRuns) {
  FW_LINK* L = open(260);
  comparam_A101& a = L->application->a101;
  a.CP_RC21Handling = 1;
  a.CP_RC21CompletionTimeout = 300;
  a.CP_RC21RequestTime = 2000;
  Cop first;
  first.link = 260;
  acceptAll(first);
  // Copied after acceptAll, so it brings the same expected response and differs just in its
  // handle.
  Cop second = first;
  second.hCop = 0x12;
  send(first);
  send(second);
  step();
  confirm(260);
  step(1);
  negative(260, {0x00, 0x03, 0x7F, 0x22, 0x21});
  step(1);
  ASSERT_EQ(L->negRespType, 0x21);
  ASSERT_EQ(L->negRespCompletionTimer.end - TIMER_clock.now, 30000u);
  lines();
  TIMER_vStart(&block(260).stateTimer, 305);  // ends 0.5 ms after the completion time-out
  advanceUs(30000);                            // the next pass reads the device here
  controllerDoes([this] { advanceUs(1000); });  // and is held up after the read
  step();
  EXPECT_EQ(L->delayTimer.state, uint32_t{TIMER_RUNNING});
  // At the device read 30.5 - 30 = 0.5 ms are left; the pass then loses 1 ms, so `now` lies 0.5 ms
  // past the timer's end. The hold must come out as 0 and not as a wrapped-around difference.
  EXPECT_EQ(TIMER_ulGetDuration(&L->delayTimer), 0u);
  EXPECT_EQ(lines(), (Lines{ack(2203, 0x11, 0), kFinal}));
  step(1);
  ASSERT_EQ(block(260).requests.size(), 2u);
  EXPECT_EQ(lines(), (Lines{ack(201, 0x12, 0)}));
}

TEST_F(StepNegResp, CompletionAndApplicationTimeoutInOneStepHandleOnlyTheCompletion) {
  FW_LINK* L = startIso();
  L->application->a163.CP_RC78Handling = 1;
  L->application->a163.CP_RC78CompletionTimeout = 500;
  L->application->a163.CP_P2Star = 500;
  negative(0, {0x7F, 0x22, 0x78});
  step(1);
  // Both limits are 500, that is 50 ms, and start with the same 0x78, so they end in this one
  // pass. The further step shows that the application time-out is not reported later either.
  step(50);
  EXPECT_EQ(lines(), (Lines{ack(308, 0x11, 0), kFinal}));
  step(1);
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(StepNegResp, ATwoByteNegativeResponseCarriesNoCode) {
  FW_LINK* L = startIso();
  L->application->a163.CP_RCByteOffset = 0;
  const uint8_t shortResponse[2] = {0x7F, 0x22};
  // With length 2 there is no third byte to hold the code, so the call returns 0; the same bytes
  // followed by 0x78 give 1 below.
  EXPECT_EQ(PDU_HandleTPNegativeResponse(channel(0), shortResponse, 2, 1), 0);
  const uint8_t full[3] = {0x7F, 0x22, 0x78};
  EXPECT_EQ(PDU_HandleTPNegativeResponse(channel(0), full, 3, 1), 1);
}

TEST_F(StepNegResp, TheServiceIdentifierMustBeTheRequests) {
  startIso();
  const uint8_t other[3] = {0x7F, 0x31, 0x78};
  EXPECT_EQ(PDU_HandleTPNegativeResponse(channel(0), other, 3, 1), 0);
  // Without the SID-check flag any SID is taken; the Vector build always checks.
  EXPECT_EQ(PDU_HandleTPNegativeResponse(channel(0), other, 3, 0), kEngineHasKLine ? 1 : 0);
}

TEST_F(StepNegResp, BusyAnswerToATesterPresentIsNoRepetition) {
  FW_LINK* L = open(0);
  L->application->a163.CP_RC21Handling = 2;
  L->application->a163.CP_TesterPresentMessage[0] = 0x3E;
  L->application->a163.TesterPresentMessageLength = 1;
  // Makes the tester present the last message sent, by hand. The busy answer's 0x3E matches it,
  // yet the call returns 0, no delay starts and no repetition is marked.
  L->MsgSent = MSG_TP_SENT;
  const uint8_t busy[3] = {0x7F, 0x3E, 0x21};
  EXPECT_EQ(PDU_HandleTPNegativeResponse(channel(0), busy, 3, 1), 0);
  EXPECT_EQ(L->delayTimer.state, 0u);
  EXPECT_EQ(L->repeat, 0);
}

TEST_F(StepNegResp, Tp20ReportsAnUnhandledNegativeResponse) {
  FW_LINK* L = open(200);
  L->application->a101.CP_ReportNegResp = 1;
  Cop c;
  c.link = 200;
  acceptAll(c);
  send(c);
  step();
  lines();
  const uint8_t refused[5] = {0x00, 0x03, 0x7F, 0x22, 0x31};
  // The code 0x31 has no handling, so the call returns 0, but by then it has reported 6112 for
  // handle 0x11 and stopped the application timer.
  EXPECT_EQ(PDU_HandleNegResp(channel(200), refused, 5), 0);
  EXPECT_EQ(lines(), Lines{ack(6112, 0x11, 0xFFFFFFFE)});
  EXPECT_EQ(L->ruw_ApplTimer.state, 0u);
}

TEST_F(StepNegResp, Tp20CollectsNegativeResponsesOnlyInTheMinus2Mode) {
  FW_LINK* L = open(200);
  L->transport->t72.CPM_XQTP_CollectMessages = 1;
  L->numReceiveCycles = 1;
  // Three outcomes are told apart: 2 with collecting on outside the -2 mode, 1 in that mode with
  // the 0x78 handling at 0, and 0 with the handling at 2, whether or not collecting is on.
  EXPECT_EQ(PDU_ubCheckNrcHandling(channel(200), 0x78), 2);
  L->numReceiveCycles = -2;
  L->application->a101.CP_RC78Handling = 0;
  EXPECT_EQ(PDU_ubCheckNrcHandling(channel(200), 0x78), 1);
  L->application->a101.CP_RC78Handling = 2;
  EXPECT_EQ(PDU_ubCheckNrcHandling(channel(200), 0x78), 0);
  L->transport->t72.CPM_XQTP_CollectMessages = 0;
  EXPECT_EQ(PDU_ubCheckNrcHandling(channel(200), 0x78), 0);
}

}  // namespace
}  // namespace zv::step
