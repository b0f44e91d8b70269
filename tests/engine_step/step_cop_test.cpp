// A ComPrimitive on an ISO 15765-2 link from its start to its end: request
// and responses, no response, the application time-out with and without
// repetitions, refused requests, PDU_COPT_DELAY, suppressed positive
// responses and the indications 203 and 204.
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_task.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
const std::string kStarted = ack(201, 0x11, 0);
const std::string kFinal = ack(0, 0x11, 0xFFFFFFFF);
const Bytes kPositive{0x62, 0xF1, 0x90};

class StepCop : public StepHarness {
 protected:
  Cop cop() {
    Cop c;
    acceptAll(c);
    return c;
  }

  // A link with a P3min pause whose first ComPrimitive was answered and
  // ended: the next request waits out the pause.
  void answeredWithP3Pause() {
    FW_LINK* link = open(0);
    link->application->a163.CP_P3Min = 550;
    PDU_vInitP3Timer(link);
    send(cop());
    step();
    confirm(0);
    respond(0, kPositive);
    step(1);
    EXPECT_EQ(lines(), (Lines{kStarted, res(0x11, 3), kFinal}));
  }
};

TEST_F(StepCop, OneResponseIsDeliveredAndEndsTheComPrimitive) {
  open(0);
  send(cop());
  step();
  EXPECT_EQ(lines(), Lines{kStarted});
  ASSERT_EQ(block(0).requests.size(), 1u);
  EXPECT_EQ(block(0).requests[0].data, (Bytes{0x22, 0xF1, 0x90}));
  confirm(0);
  respond(0, kPositive);
  step(5);
  EXPECT_EQ(lines(), (Lines{res(0x11, 3), kFinal}));
  EXPECT_EQ(L(0)->MsgSent, MSG_IDLE);
  EXPECT_EQ(L(0)->queue.count, 0);
}

TEST_F(StepCop, TheSecondOfTwoResponsesEndsInItsOwnStep) {
  open(0);
  Cop c = cop();
  c.numReceive = 2;
  send(c);
  step();
  confirm(0);
  respond(0, kPositive);
  step(5);
  EXPECT_EQ(lines(), (Lines{kStarted, res(0x11, 3)}));
  EXPECT_EQ(block(0).appState, 3);  // waits for the next response
  respond(0, kPositive);
  step(5);
  EXPECT_EQ(lines(), (Lines{res(0x11, 3), kFinal}));
}

TEST_F(StepCop, AResponseInTheP3PauseBeforeTheRequestIsNoAnswerToIt) {
  answeredWithP3Pause();
  Cop next = cop();
  next.hCop = 0x12;
  send(next);
  step();
  EXPECT_EQ(block(0).requests.size(), 1u);  // waits out P3min
  respond(0, {0x62, 0xF1, 0x91});           // a late frame meanwhile
  step(1);
  EXPECT_EQ(lines(), Lines{});
  EXPECT_TRUE(stepUntil([&] { return block(0).requests.size() == 2; }, 100));
  EXPECT_EQ(lines(), Lines{ack(201, 0x12, 0)});
  confirm(0);
  respond(0, kPositive);
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x12, 3), ack(0, 0x12, 0xFFFFFFFF)}));
}

// A layer's failure reported in the P3 pause (the ended request's answer
// broken off, say) is no failure of the head's request, which has not gone
// out: an endless cyclic ComPrimitive's cycle must not end with a bare 202.
TEST_F(StepCop, ALayerFailureInTheP3PauseBeforeTheRequestEndsNoCycle) {
  answeredWithP3Pause();
  Cop endless = cop();
  endless.hCop = 0x12;
  endless.numSend = -1;
  endless.period = 1000;
  send(endless);
  step();
  EXPECT_EQ(block(0).requests.size(), 1u);  // waits out P3min
  result(0, PDU_FETCH_FAILED, 0);
  step(1);
  EXPECT_EQ(lines(), Lines{});
  EXPECT_TRUE(stepUntil([&] { return block(0).requests.size() == 2; }, 100));
  EXPECT_EQ(lines(), Lines{ack(201, 0x12, 0)});
}

TEST_F(StepCop, NoResponseExpectedEndsAtTheTransmitConfirmation) {
  open(0);
  Cop c = cop();
  c.numReceive = 0;
  send(c);
  step();
  EXPECT_EQ(lines(), Lines{kStarted});
  confirm(0);
  step(1);
  EXPECT_EQ(lines(), Lines{kFinal});
}

TEST_F(StepCop, NothingToSendAndNothingToReceiveEndsInItsFirstStep) {
  open(0);
  Cop c = cop();
  c.numSend = 0;
  c.numReceive = 0;
  send(c);
  step();
  EXPECT_EQ(lines(), (Lines{kStarted, kFinal}));
  EXPECT_TRUE(block(0).requests.empty());
}

TEST_F(StepCop, ApplicationTimeoutEndsWith307) {
  open(0);
  send(cop());
  step();
  confirm(0);
  step(1);
  EXPECT_EQ(lines(), Lines{kStarted});
  step(98);
  EXPECT_EQ(lines(), Lines{});
  step(2);  // CP_P2Max 1000 = 100 ms after the confirmation
  EXPECT_EQ(lines(), (Lines{ack(307, 0x11, 0), kFinal}));
}

TEST_F(StepCop, ApplicationTimeoutRepeatsWhileRepetitionsRemain) {
  FW_LINK* link = open(0);
  link->application->a163.CP_RepeatReqCountApp = 1;
  link->maxNumberOfRequestRepetitions = 1;
  send(cop());
  step();
  confirm(0);
  step(1);
  step(100);  // first time-out: repeated, nothing reported
  EXPECT_EQ(lines(), Lines{kStarted});
  step(1);
  EXPECT_EQ(block(0).requests.size(), 2u);
  EXPECT_EQ(lines(), Lines{kStarted});
  confirm(0);
  step(1);
  step(100);
  EXPECT_EQ(lines(), (Lines{ack(307, 0x11, 0), kFinal}));
  EXPECT_EQ(block(0).requests.size(), 2u);
}

TEST_F(StepCop, ARefusedRequestReportsANonzeroErrorOnceItsRepetitionsAreUsedUp) {
  for (uint32_t limit : {0u, 2u}) {
    FW_LINK* link = open(0);
    link->maxNumberOfRequestRepetitions = limit;
    block(0).answers.assign(10, PDU_REQ_NOT_TAKEN);
    block(0).requests.clear();
    send(cop());
    for (uint32_t i = 0; i <= limit; ++i) step(1);
    EXPECT_EQ(lines(), Lines{}) << "limit " << limit;
    step(1);
    EXPECT_EQ(lines(), (Lines{ack(310, 0x11, 0), kFinal})) << "limit " << limit;
    EXPECT_EQ(block(0).requests.size(), limit + 1);
  }
}

TEST_F(StepCop, DelayEndsAfterItsTimeWithoutARequest) {
  open(0);
  Cop c = cop();
  c.type = PDU_COPT_DELAY;
  c.period = 10000;  // one second
  send(c);
  step();
  EXPECT_EQ(lines(), Lines{kStarted});
  step(999);
  EXPECT_EQ(lines(), Lines{});
  step(1);
  EXPECT_EQ(lines(), Lines{kFinal});
  EXPECT_TRUE(block(0).requests.empty());
}

TEST_F(StepCop, DelayZeroEndsInTheNextStep) {
  open(0);
  Cop c = cop();
  c.type = PDU_COPT_DELAY;
  send(c);
  step();
  EXPECT_EQ(lines(), Lines{kStarted});
  step();
  EXPECT_EQ(lines(), Lines{kFinal});
}

TEST_F(StepCop, AQueuedComPrimitiveWaitsWhileTheDelayRuns) {
  open(0);
  Cop delay = cop();
  delay.type = PDU_COPT_DELAY;
  delay.period = 500;
  send(delay);
  Cop next = cop();
  next.hCop = 0x12;
  send(next);
  step();
  step(49);
  EXPECT_TRUE(block(0).requests.empty());
  step(1);  // the delay ends
  step(1);  // the next ComPrimitive starts
  EXPECT_EQ(block(0).requests.size(), 1u);
  EXPECT_EQ(lines(), (Lines{kStarted, kFinal, ack(201, 0x12, 0)}));
}

// suppressPosResp: {what comes back} x {CP_RepeatReqCountApp}
struct SuppressCase {
  const char* name;
  bool pendingFirst;  // 7F 22 78 before the positive response
  bool positive;      // a positive response comes at all
  uint32_t limit;
  Lines expected;
};

class SuppressTable : public StepCop, public ::testing::WithParamInterface<SuppressCase> {};

TEST_P(SuppressTable, PositiveResponseUnderSuppression) {
  const SuppressCase& c = GetParam();
  FW_LINK* link = open(0);
  link->maxNumberOfRequestRepetitions = c.limit;
  Cop cp = cop();
  cp.flags = 0x02;
  send(cp);
  step();
  EXPECT_EQ(lines(), Lines{kStarted});
  confirm(0);
  if (c.pendingFirst) negative(0, {0x7F, 0x22, 0x78});
  if (c.positive) respond(0, kPositive);
  step(1);
  if (c.pendingFirst) step(1);
  for (int i = 0; i < 110 && link->queue.count > 0; ++i) step(1);
  EXPECT_EQ(lines(), c.expected) << c.name;
  EXPECT_EQ(link->queue.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SuppressTable,
    ::testing::Values(
        SuppressCase{"unwanted positive, no repetitions", false, true, 0,
                     {ack(312, 0x11, 0xFFFFFFFF), kFinal}},
        SuppressCase{"unwanted positive, repetitions left", false, true, 2,
                     {ack(312, 0x11, 0xFFFFFFFF), kFinal}},
        SuppressCase{"no response is the wanted outcome", false, false, 0, {kFinal}},
        SuppressCase{"no response, repetitions left", false, false, 2, {kFinal}},
        SuppressCase{"positive after 0x78 is not an error", true, true, 0, {kFinal}}),
    ByName());

TEST_F(StepCop, TransmitAndStartOfResponseIndications) {
  FW_LINK* link = open(0);
  link->application->a163.CP_TransmitIndEnable = 1;
  link->application->a163.CP_StartMsgIndEnable = 1;
  send(cop());
  step();
  advanceUs(250);
  const uint32_t sent = static_cast<uint32_t>(s_nowUs);
  confirm(0);
  controllerDoes([this] { PDU_vStartMsgIndication(channel(0), 4711, 1); });
  step();
  EXPECT_EQ(lines(), (Lines{kStarted, ack(204, 0x11, sent), ack(203, 0x11, 4711)}));
  // The start of the response stops the application timer.
  EXPECT_EQ(link->ruw_ApplTimer.state, 0u);
  respond(0, kPositive);
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, 3), kFinal}));
}

TEST_F(StepCop, ARejectedResponseIsCountedAndNotDelivered) {
  FW_LINK* link = open(0);
  Cop c;
  c.expected = expectedResponse(0, 1, {{0xFF, 0x62}});
  c.expectedCount = 1;
  send(c);
  step();
  confirm(0);
  respond(0, {0x50, 0x01});
  step(1);
  EXPECT_EQ(link->rejectedResponses, 1u);
  EXPECT_EQ(lines(), Lines{kStarted});
  respond(0, kPositive);
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, 3), kFinal}));
}

// Each functional request takes its own first answer or error: a failed
// request before it changes neither.
TEST_F(StepCop, AFailedFunctionalRequestLeavesTheNextOneItsAnswerAndItsError) {
  FW_LINK* link = open(0);
  link->requestMode = REQUEST_MODE_FUNCTIONAL;
  const struct {
    uint32_t hCop;
    bool fails;
  } requests[] = {{0x11, true}, {0x12, false}, {0x13, true}, {0x14, true}, {0x15, false}};
  for (const auto& r : requests) {
    Cop c = cop();
    c.hCop = r.hCop;
    send(c);
    step();
    confirm(0);
    step(1);
    if (r.fails)
      result(0, PDU_FETCH_FAILED);
    else
      respond(0, kPositive);
    step(1);
    const Lines want = r.fails ? Lines{ack(201, r.hCop, 0), ack(305, r.hCop, 0), ack(0, r.hCop, 0xFFFFFFFF)}
                               : Lines{ack(201, r.hCop, 0), res(r.hCop, 3), ack(0, r.hCop, 0xFFFFFFFF)};
    EXPECT_EQ(lines(), want) << std::hex << r.hCop;
  }
}

// An answer the ECU still owes to a ComPrimitive that has ended is never
// the next one's result: the next request waits until that answer is in,
// which is dropped, or the ended request's answer window has passed.
class StepOwedAnswer : public StepCop {
 protected:
  enum class End { CANCEL, CANCEL_AFTER_PENDING, SEND_ONLY };

  // Runs the first ComPrimitive to its end and queues the next (0x12).
  void endFirst(End how) {
    open(0);
    Cop first = cop();
    first.numReceive = how == End::SEND_ONLY ? 0 : 1;
    send(first);
    step();
    confirm(0);
    step(1);
    if (how == End::CANCEL_AFTER_PENDING) {
      negative(0, {0x7F, 0x22, 0x78});
      step(1);
    }
    if (how != End::SEND_ONLY) {
      EXPECT_EQ(cancel(0, 0x11), 0);
    }
    lines();
    Cop next = cop();
    next.hCop = 0x12;
    next.data = {0x22, 0xF1, 0x91};
    send(next);
  }

  // The next ComPrimitive goes out and gets its own answer.
  void nextIsAnswered() {
    ASSERT_TRUE(stepUntil([&] { return block(0).requests.size() == 2; }, 10));
    EXPECT_EQ(block(0).requests[1].data, (Bytes{0x22, 0xF1, 0x91}));
    EXPECT_EQ(lines(), Lines{ack(201, 0x12, 0)});
    confirm(0);
    respond(0, {0x62, 0xF1, 0x91});
    step(1);
    EXPECT_EQ(lines(), (Lines{res(0x12, 3), ack(0, 0x12, 0xFFFFFFFF)}));
  }

  // The next request still waits after `ms`; then the owed answer comes.
  void owedAnswerAfter(uint32_t ms) {
    step(ms);
    EXPECT_EQ(block(0).requests.size(), 1u);
    respond(0, {0x62, 0xF1, 0x90, 0xAA, 0xBB});
    step(1);
    EXPECT_EQ(lines(), Lines{});
    nextIsAnswered();
  }
};

TEST_F(StepOwedAnswer, ACancelledComPrimitivesAnswerIsDroppedBeforeTheNextRequest) {
  endFirst(End::CANCEL);
  owedAnswerAfter(50);
}

TEST_F(StepOwedAnswer, AfterAResponsePendingTheCancelledComPrimitivesAnswerIsAwaitedForP2Star) {
  endFirst(End::CANCEL_AFTER_PENDING);
  owedAnswerAfter(1000);  // P2max 100 ms has long passed; P2* is 6 s
}

TEST_F(StepOwedAnswer, ASendOnlyRequestsAnswerIsDroppedBeforeTheNextRequest) {
  endFirst(End::SEND_ONLY);
  owedAnswerAfter(50);
}

TEST_F(StepOwedAnswer, WithoutTheOwedAnswerTheNextRequestGoesOutWhenTheWindowHasPassed) {
  endFirst(End::CANCEL);
  step(90);
  EXPECT_EQ(block(0).requests.size(), 1u);  // P2max 100 ms from the confirmation
  step(10);
  nextIsAnswered();
}

TEST_F(StepCop, EveryAnswerOfOneChannelToAFunctionalRequestIsDelivered) {
  FW_LINK* link = open(0);
  link->requestMode = REQUEST_MODE_FUNCTIONAL;
  Cop c = cop();
  c.numReceive = 2;
  send(c);
  step();
  confirm(0);
  step(1);
  respond(0, {0x62, 0xF1, 0x90, 0x01});
  step(1);
  respond(0, {0x62, 0xF1, 0x90, 0x11});
  step(1);
  EXPECT_EQ(lines(), (Lines{kStarted, res(0x11, 4), res(0x11, 4), kFinal}));
}

TEST_F(StepCop, MsgSentOnlyMakesTheKnownTransitions) {
  static std::vector<std::pair<int, int>> seen;
  seen.clear();
  PDU_vSetMsgSentObserver([](FW_LINK*, uint8_t from, uint8_t to) { seen.emplace_back(from, to); });
  open(0);
  send(cop());
  step();
  confirm(0);
  respond(0, kPositive);
  step(1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 4}, {4, 1}, {1, 0}}));
}

}  // namespace
}  // namespace zv::step
