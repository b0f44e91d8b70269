// The engine's one wait for an answer that an ended ComPrimitive still
// owes, on the engine clock: where the window starts and ends, what a
// response pending does to it, what it holds and what it does not, on
// every link type that has it.
#include <algorithm>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
const Bytes kOwed{0x62, 0xF1, 0x90, 0xAA};
const Bytes kNext{0x22, 0xF1, 0x91};
const Bytes kNextAnswer{0x62, 0xF1, 0x91};
const Bytes kPending{0x7F, 0x22, 0x78};
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// The link types with the wait, and where their answer times are.
struct LinkRow {
  const char* name;
  uint16_t link;
};
const LinkRow kLinks[] = {{"iso15765", 0}, {"tp20", 200}, {"tp16", 260}, {"raw_can", 322}, {"kwp2000_kline", 320}};
// The link types whose answers may take more than one frame (raw CAN's
// are single frames: they begin and are whole at once).
const LinkRow kSegmentedLinks[] = {{"iso15765", 0}, {"tp20", 200}, {"tp16", 260}, {"kwp2000_kline", 320}};
// The link types whose window is P2max of the A163 set.
const LinkRow kA163Links[] = {{"iso15765", 0}, {"kwp2000_kline", 320}};
constexpr uint16_t kKw1281KLine = 386;

void setP2Max(FW_LINK* L, uint32_t value) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: L->application->a163.CP_P2Max = value; break;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: L->application->a101.CP_P2Max = value; break;
    case LINK_TYPE_RAW_CAN: L->application->r45.CP_P2Max = value; break;
    default: break;
  }
}

class StepOwed : public StepHarness {
 protected:
  Cop request(uint16_t link, uint32_t hCop, const Bytes& data, int32_t receives = 1) {
    Cop c;
    c.link = link;
    c.hCop = hCop;
    c.data = data;
    c.numReceive = receives;
    acceptAll(c);
    return c;
  }
  size_t sent(uint16_t link) { return block(link).requests.size(); }
  // The first ComPrimitive (0x11) goes out and is confirmed; then the
  // next (0x12) is queued.
  void firstOut(uint16_t link, int32_t receives = 1, bool confirmed = true) {
    send(request(link, 0x11, defaultRequest(), receives));
    step();
    ASSERT_EQ(sent(link), 1u);
    if (confirmed) confirm(link);
    step(1);
  }
  void queueNext(uint16_t link, uint32_t hCop = 0x12) { send(request(link, hCop, kNext)); }
  // Steps of 1 ms until the next request (the `count`th) has gone out; the
  // milliseconds.
  int32_t msUntilNextGoes(uint16_t link, uint32_t limitMs, size_t count = 2) {
    for (uint32_t ms = 0; ms <= limitMs; ++ms) {
      if (sent(link) >= count) return static_cast<int32_t>(ms);
      step(1);
    }
    return -1;
  }
};

bool onKLine(uint16_t link) { return link == 320 || link == kKw1281KLine; }

// A table over link types; the K-line rows need the build's K-line layers.
class OnLinks : public StepOwed, public ::testing::WithParamInterface<LinkRow> {
 protected:
  void SetUp() override {
    StepOwed::SetUp();
    if (!kEngineHasKLine && onKLine(GetParam().link)) GTEST_SKIP() << "no K-line links in this build";
  }
};

// ---- "no limit": P2max FFFFFFFF ---------------------------------------------

// The running request has no time limit, but a cancel frees the link at
// once; the wait after an ended request lasts until its answer is in, at
// most the link type's built-in P2* (its built-in P2max where it has none).
class NoLimit : public OnLinks {
 protected:
  // The bound of the row's link type, in ms: its built-in P2* (raw CAN: its
  // built-in P2max), and never beyond the tester present's period where the
  // engine keeps the ECU's session with one.
  uint32_t builtInMs(uint16_t link) {
    if (link == 322) return 50;
    const comparam_ApplicationLayer* a = L(link)->application;
    const bool a163 = link == 0 || link == 320;
    const uint8_t handling = a163 ? a->a163.CP_TesterPresentHandling : a->a101.CP_TesterPresentHandling;
    const uint32_t period = a163 ? a->a163.CP_TesterPresentTime : a->a101.CP_TesterPresentTime;
    if (link == 200 || handling == 0 || period == 0) return 6000;
    return std::min<uint32_t>(6000, period / 10);
  }
  void endFirst(uint16_t link, bool sendOnly) {
    setP2Max(open(link), kNoLimit);
    firstOut(link, sendOnly ? 0 : 1);
    if (!sendOnly) {
      step(10000);  // no time limit: still running after 10 s
      EXPECT_EQ(std::count(history.begin(), history.end(), ack(307, 0x11, 0)), 0);
      EXPECT_EQ(cancel(link, 0x11), 0);
    }
    queueNext(link);
  }
  // A fresh engine for each way the first ComPrimitive ends.
  void freshEnd(uint16_t link, bool sendOnly) {
    SCOPED_TRACE(sendOnly ? "send-only" : "cancelled");
    TearDown();
    SetUp();
    endFirst(link, sendOnly);
  }
};

TEST_P(NoLimit, TheWaitAfterACancelOrASendOnlyRequestLastsUntilItsAnswerIsIn) {
  const LinkRow& r = GetParam();
  for (bool sendOnly : {false, true}) {
    freshEnd(r.link, sendOnly);
    const uint32_t answerAt = builtInMs(r.link) / 2;
    step(answerAt);
    EXPECT_EQ(sent(r.link), 1u);
    respond(r.link, kOwed);
    step(1);  // the answer is taken
    EXPECT_EQ(msUntilNextGoes(r.link, 5), 1);  // and the next request goes in the step after
  }
}

TEST_P(NoLimit, WithoutItsAnswerTheWaitEndsAtTheBuiltInTime) {
  const LinkRow& r = GetParam();
  for (bool sendOnly : {false, true}) {
    freshEnd(r.link, sendOnly);
    EXPECT_NEAR(msUntilNextGoes(r.link, 20000), static_cast<int32_t>(builtInMs(r.link)), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLinkType, NoLimit, ::testing::ValuesIn(kLinks), ByName());

// ---- a repeated send-only ComPrimitive keeps its period --------------------

class Period : public OnLinks {};

TEST_P(Period, EachCycleGoesOutAtItsPeriodNotAfterTheAnswerWindow) {
  const LinkRow& r = GetParam();
  open(r.link);  // P2max 50 ms or 100 ms
  Cop c = request(r.link, 0x11, defaultRequest(), 0);
  c.numSend = 4;
  c.period = 100;  // 10 ms
  send(c);
  std::vector<uint32_t> at;
  for (uint32_t ms = 0; ms < 200 && at.size() < 4; ++ms) {
    if (sent(r.link) > at.size()) {
      at.push_back(ms);
      confirm(r.link);
    }
    step(1);
  }
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 12u) << "cycle " << i;
}

TEST_P(Period, AnotherComPrimitiveBehindItIsStillHeldForTheOwedAnswer) {
  const LinkRow& r = GetParam();
  open(r.link);
  firstOut(r.link, 0);
  queueNext(r.link);
  step(20);
  EXPECT_EQ(sent(r.link), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryLinkType, Period, ::testing::ValuesIn(kLinks), ByName());

// ---- the window's edges (P2max 100 ms, P2* 6 s) ---------------------------

class Edges : public OnLinks {};

// The wait belongs to the ComPrimitive that ended, not to its hCop: a new
// ComPrimitive is held alike under a handle of its own and under the ended
// one's, which the client may use again.
TEST_P(Edges, TheWindowRunsP2maxFromTheConfirmation) {
  const uint16_t link = GetParam().link;
  for (uint32_t next : {0x12u, 0x11u}) {
    SCOPED_TRACE(next == 0x11u ? "the ended one's hCop" : "an hCop of its own");
    TearDown();
    SetUp();
    open(link);
    firstOut(link);
    EXPECT_EQ(cancel(link, 0x11), 0);
    queueNext(link, next);
    EXPECT_EQ(msUntilNextGoes(link, 200), 99);  // one step was the confirmation's
  }
}

// A response that ends before the ended request's confirmation (on K-line:
// its echo) is no answer to it: it does not end the wait, which starts at
// that confirmation.
TEST_P(Edges, AResponseBeforeTheEndedRequestWentOutDoesNotEndTheWait) {
  const uint16_t link = GetParam().link;
  open(link);
  firstOut(link, 1, false);  // handed over, not confirmed
  EXPECT_EQ(cancel(link, 0x11), 0);
  queueNext(link);
  respond(link, {0x62, 0xF1, 0x8F, 0x01});  // an older answer, on the line before the request
  step(1);
  EXPECT_EQ(sent(link), 1u);
  step(40);
  controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_CONFIRMED); });
  step(90);
  EXPECT_EQ(sent(link), 1u);  // P2max from the confirmation: 100 ms
  respond(link, kOwed);       // the ended request's own answer
  step(1);
  ASSERT_TRUE(stepUntil([&] { return sent(link) == 2; }, 2));
  lines();
  confirm(link);
  respond(link, kNextAnswer);
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x12, 3), ack(0, 0x12, 0xFFFFFFFF)}));
}

// A response whose first frame was on the bus before the ended request's
// confirmation answers something else (a second answer of the request
// before, say), also where it ends after that confirmation: it does not end
// the wait, and the ended request's own answer, which comes later, is
// nobody's result. The engine tells by the order of the layer's reports or,
// where the device's stamps say otherwise, by those.
struct BegunRow {
  const char* name;
  bool begunFirst;     // the answer's start reported before the confirmation
  uint32_t begunAt;    // its first frame's bus time
  uint32_t confirmAt;  // the ended request's confirmation's
};
const BegunRow kBegunRows[] = {
    {"reported_before_the_confirmation", true, PDU_NO_BUS_TIME, PDU_NO_BUS_TIME},
    {"reported_after_it_stamped_before", false, 500000, 500400},
};

TEST_P(Edges, AResponseBegunBeforeTheEndedRequestWentOutIsNoAnswerWhereverItEnds) {
  const uint16_t link = GetParam().link;
  for (const BegunRow& r : kBegunRows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    open(link);
    firstOut(link, 1, false);  // handed over, not confirmed
    EXPECT_EQ(cancel(link, 0x11), 0);
    queueNext(link);
    auto begun = [&] { controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_BEGUN, r.begunAt); }); };
    auto confirmed = [&] {
      controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_CONFIRMED, r.confirmAt); });
    };
    if (r.begunFirst) begun();
    step(1);
    confirmed();
    if (!r.begunFirst) begun();
    step(5);
    respond(link, {0x62, 0xF1, 0x8F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});  // the early one, now whole
    step(20);
    EXPECT_EQ(sent(link), 1u);  // still waiting for the ended request's own answer
    lines();
    respond(link, kOwed);
    ASSERT_TRUE(stepUntil([&] { return sent(link) == 2; }, 2));
    confirm(link);
    respond(link, kNextAnswer);
    step(1);
    EXPECT_EQ(lines(), (Lines{ack(201, 0x12, 0), res(0x12, 3), ack(0, 0x12, 0xFFFFFFFF)}));
  }
}

// The same after an earlier send-only request that its layer reported out:
// that report was the earlier request's, and the cancelled one, handed over
// and not confirmed yet, is not out. The ECU's repeat begins on the bus
// after the cancel and before the cancelled request's confirmation, and is
// whole after it: no answer to it. (The ISO 15765-2 layer and TP1.6 and
// TP2.0 report the request's confirmation beside their own.)
class BegunAfterEarlierExchange : public OnLinks {};

TEST_P(BegunAfterEarlierExchange, ARepeatBegunBetweenACancelAndTheEchoIsNoAnswer) {
  const uint16_t link = GetParam().link;
  open(link);
  auto confirmedByLayer = [&] {
    controllerDoes([&] {
      PDU_vLayerEvent(channel(link), PDU_EVENT_CONFIRMED);
      PDU_HandleTPDataCon(channel(link), static_cast<uint32_t>(s_nowUs));
    });
  };
  send(request(link, 0x10, Bytes{0x22, 0xF1, 0x8E}, 0));  // send-only: it ends at its confirmation
  step();
  ASSERT_EQ(sent(link), 1u);
  confirmedByLayer();
  step(1);
  respond(link, {0x62, 0xF1, 0x8E});  // its answer all the same, which ends the wait for it
  step(1);
  send(request(link, 0x11, defaultRequest()));
  ASSERT_TRUE(stepUntil([&] { return sent(link) == 2; }, 5));
  EXPECT_EQ(cancel(link, 0x11), 0);  // handed over, not confirmed
  queueNext(link);
  controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_BEGUN); });  // the ECU's repeat
  step(1);
  controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_CONFIRMED); });  // the cancelled request's echo
  step(1);
  respond(link, {0x62, 0xF1, 0x8E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});  // the repeat, whole
  EXPECT_FALSE(stepUntil([&] { return sent(link) == 3; }, 20)) << "the repeat ended the wait";
  lines();
  respond(link, kOwed);  // the cancelled request's own answer
  ASSERT_TRUE(stepUntil([&] { return sent(link) == 3; }, 2));
  confirm(link);
  respond(link, kNextAnswer);
  step(1);
  EXPECT_EQ(lines(), (Lines{ack(201, 0x12, 0), res(0x12, 3), ack(0, 0x12, 0xFFFFFFFF)}));
}

INSTANTIATE_TEST_SUITE_P(SegmentedLinks, BegunAfterEarlierExchange, ::testing::ValuesIn(kSegmentedLinks), ByName());

// The same rule for the running request: a response that began on the bus
// before its confirmation (reported before it, or stamped before it), or
// one whole before the request is out at all, answers something else and
// is not its result; its own answer, which comes after, is.
struct RunningRow {
  const char* name;
  bool begun;          // the response's start is reported (else it is whole before the confirmation)
  bool begunFirst;     // reported before the confirmation
  uint32_t begunAt;
  uint32_t confirmAt;
};
const RunningRow kRunningRows[] = {
    {"begun_reported_before_the_confirmation", true, true, PDU_NO_BUS_TIME, PDU_NO_BUS_TIME},
    {"begun_reported_after_it_stamped_before", true, false, 500000, 500400},
    {"whole_before_the_request_is_out", false, true, PDU_NO_BUS_TIME, PDU_NO_BUS_TIME},
};

class RunningRequest : public OnLinks {};

TEST_P(RunningRequest, AResponseBegunBeforeItsConfirmationIsNotItsResult) {
  const uint16_t link = GetParam().link;
  for (const RunningRow& r : kRunningRows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    open(link);
    send(request(link, 0x11, defaultRequest()));
    step();
    ASSERT_EQ(sent(link), 1u);  // handed over
    lines();
    const Bytes earlier{0x62, 0xF1, 0x8F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    auto begun = [&] { controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_BEGUN, r.begunAt); }); };
    if (r.begun && r.begunFirst) begun();
    if (!r.begun) respond(link, earlier);
    step(1);
    controllerDoes([&] {
      PDU_vLayerEvent(channel(link), PDU_EVENT_CONFIRMED, r.confirmAt);
      PDU_HandleTPDataCon(channel(link), static_cast<uint32_t>(s_nowUs));
    });
    if (r.begun && !r.begunFirst) begun();
    step(1);
    if (r.begun) respond(link, earlier);  // now whole
    step(1);
    respond(link, kOwed);  // its own answer
    step(1);
    step(1);
    EXPECT_EQ(lines(), (Lines{res(0x11, kOwed.size()), ack(0, 0x11, 0xFFFFFFFF)}));
  }
}

INSTANTIATE_TEST_SUITE_P(SegmentedLinks, RunningRequest, ::testing::ValuesIn(kSegmentedLinks), ByName());

// TP2.0: the request is out with its last frame on the bus, before the
// ECU's acknowledgement ends its transfer; an answer begun between the two
// is its answer.
TEST_F(StepOwed, Tp20AnAnswerBegunBeforeTheAcknowledgementOfItsRequestIsItsResult) {
  open(200);
  send(request(200, 0x11, defaultRequest()));
  step();
  ASSERT_EQ(sent(200), 1u);
  lines();
  controllerDoes([&] { PDU_vLayerEvent(channel(200), PDU_EVENT_CONFIRMED); });  // its last frame
  step(1);
  controllerDoes([&] { PDU_vLayerEvent(channel(200), PDU_EVENT_BEGUN); });
  step(1);
  confirm(200);  // the acknowledgement
  step(1);
  respond(200, kOwed);
  step(1);
  step(1);
  EXPECT_EQ(lines(), (Lines{res(0x11, kOwed.size()), ack(0, 0x11, 0xFFFFFFFF)}));
}

// An answer under way holds the next request until it is whole or its
// layer cannot place it, and at most the link type's built-in time.
TEST_P(Edges, AnAnswerUnderWayHoldsUntilItEndsWithinABoundOfTheEngines) {
  const uint16_t link = GetParam().link;
  for (bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "unplaced" : "never ends");
    TearDown();
    SetUp();
    open(link);
    controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_BEGUN); });  // nothing runs
    step(1);
    send(request(link, 0x12, kNext));
    step(200);
    EXPECT_EQ(sent(link), 0u);
    if (placed) {
      controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_UNPLACED); });
      EXPECT_EQ(msUntilNextGoes(link, 3, 1), 1);
    } else {
      EXPECT_NEAR(200 + msUntilNextGoes(link, 10000, 1), 6000, 3);  // from its first frame
    }
  }
}

// The window's last millisecond still holds; the next request goes in the
// step after it.
TEST_P(Edges, TheNextRequestGoesInTheStepAfterTheWindowsEnd) {
  const uint16_t link = GetParam().link;
  open(link);
  firstOut(link);
  EXPECT_EQ(cancel(link, 0x11), 0);
  queueNext(link);
  step(98);
  EXPECT_EQ(sent(link), 1u);
  step(1);
  EXPECT_EQ(sent(link), 2u);
}

// A request that ends early with an error its layer reports (a cut frame,
// a frame of another ECU) owes its answer like a cancelled one: the rest of
// its window holds the next request, and its answer ends that wait and is
// nobody's result.
TEST_P(Edges, ARequestEndedByAnErrorInsideItsWindowOwesItsAnswer) {
  const uint16_t link = GetParam().link;
  open(link);
  firstOut(link);
  step(19);  // 20 ms into the window
  controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_UNPLACED); });
  result(link, PDU_FETCH_FAILED, 4402);
  step(1);
  queueNext(link);
  step(20);
  EXPECT_EQ(sent(link), 1u);
  lines();
  respond(link, kOwed);  // 60 ms after the request, inside its window
  ASSERT_TRUE(stepUntil([&] { return sent(link) == 2; }, 2));
  confirm(link);
  respond(link, kNextAnswer);
  step(1);
  const Lines got = lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), res(0x12, 3)), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), res(0x12, kOwed.size())), 0);
}

// Without the answer, the error's window ends where the request's would.
TEST_P(Edges, AnErrorInsideTheWindowHoldsOnlyTheRestOfIt) {
  const uint16_t link = GetParam().link;
  open(link);
  firstOut(link);
  step(19);
  controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_UNPLACED); });
  result(link, PDU_FETCH_FAILED, 4402);
  step(1);
  queueNext(link);
  EXPECT_NEAR(msUntilNextGoes(link, 200), 79, 1);
}

// A response pending for the ended request starts the wait anew with P2*,
// once (there is no completion limit at the default 0x78 handling).
TEST_P(Edges, AResponsePendingRestartsTheWaitWithP2Star) {
  const uint16_t link = GetParam().link;
  FW_LINK* Lk = open(link);
  Lk->application->a163.CP_P2Star = 3000;  // 300 ms
  firstOut(link);
  EXPECT_EQ(cancel(link, 0x11), 0);
  queueNext(link);
  step(50);
  respond(link, kPending);
  step(1);
  EXPECT_NEAR(msUntilNextGoes(link, 1000), 299, 2);
}

// A request in a response-pending chain that ends by a cancel or a close
// owes its answer for the rest of the pending's P2*, not for a P2max. The
// ECU's pending came, then a message of its began (which stops the
// application timer until it is whole) and was given up or cut by the
// close; the real answer comes 150 ms after the end, past P2max (100 ms),
// inside P2* (300 ms).
struct PendingEndRow {
  const char* name;
  bool close;        // else a cancel
  bool begunAfter;   // a message began after the pending
};
const PendingEndRow kPendingEndRows[] = {
    {"cancel", false, false},
    {"cancel_with_a_message_begun_and_given_up", false, true},
    {"close_and_reopen", true, false},
    {"close_and_reopen_with_a_message_begun", true, true},
};

TEST_P(Edges, AfterAResponsePendingACancelOrACloseCarriesOnItsP2Star) {
  const uint16_t link = GetParam().link;
  for (const PendingEndRow& r : kPendingEndRows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    open(link)->application->a163.CP_P2Star = 3000;  // 300 ms
    firstOut(link);
    step(30);
    negative(link, kPending);
    step(1);
    if (r.begunAfter) {
      step(20);
      controllerDoes([&] {
        PDU_vLayerEvent(channel(link), PDU_EVENT_BEGUN);
        PDU_vStartMsgIndication(channel(link), 0, 1);
      });
      step(1);
    }
    step(10);
    if (r.close) {
      send(Bytes{1, static_cast<uint8_t>(link >> 8), static_cast<uint8_t>(link)});
      step(1);
      open(link)->application->a163.CP_P2Star = 3000;
    } else {
      EXPECT_EQ(cancel(link, 0x11), 0);
      if (r.begunAfter) controllerDoes([&] { PDU_vLayerEvent(channel(link), PDU_EVENT_UNPLACED); });
    }
    queueNext(link);
    step(150);
    EXPECT_EQ(sent(link), 1u) << "held past P2max: the pending's P2* holds";
    lines();
    respond(link, kOwed);  // the ended request's answer, 150 ms after its end
    ASSERT_TRUE(stepUntil([&] { return sent(link) == 2; }, 2));
    confirm(link);
    respond(link, kNextAnswer);
    step(1);
    const Lines got = lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), res(0x12, kNextAnswer.size())), 1) << ::testing::PrintToString(got);
    EXPECT_EQ(std::count(got.begin(), got.end(), res(0x12, kOwed.size())), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(A163Links, Edges, ::testing::ValuesIn(kA163Links), ByName());

// ---- KW1281 on K-line: the exchange that lost its ComPrimitive -------------

// Its blocks are finished by the layer (an answer under way); the engine
// holds the next request, and the engine's own tester present, while they
// come, and no window follows.
TEST_F(StepOwed, Kw1281OnKLineHoldsTheNextRequestWhileTheOwnerlessExchangeRuns) {
  if (!kEngineHasKLine) GTEST_SKIP() << "no K-line links in this build";
  open(kKw1281KLine);
  firstOut(kKw1281KLine);
  block(kKw1281KLine).controls[PDU_CTL_ANSWER_UNDER_WAY] = 1;
  EXPECT_EQ(cancel(kKw1281KLine, 0x11), 0);
  queueNext(kKw1281KLine);
  step(500);
  EXPECT_EQ(sent(kKw1281KLine), 1u);
  block(kKw1281KLine).controls[PDU_CTL_ANSWER_UNDER_WAY] = 0;
  EXPECT_EQ(msUntilNextGoes(kKw1281KLine, 5), 1);
}

TEST_F(StepOwed, Kw1281OnKLineAfterACancelWithoutExchangeTheNextRequestGoesAtOnce) {
  if (!kEngineHasKLine) GTEST_SKIP() << "no K-line links in this build";
  open(kKw1281KLine);
  firstOut(kKw1281KLine);
  EXPECT_EQ(cancel(kKw1281KLine, 0x11), 0);
  queueNext(kKw1281KLine);
  EXPECT_EQ(msUntilNextGoes(kKw1281KLine, 5), 1);
}

struct StormRow {
  const char* name;
  uint8_t handling;     // CP_RC78Handling
  uint32_t completion;  // CP_RC78CompletionTimeout
  uint32_t p2Star;
  int32_t boundMs;      // from the first response pending
};

class Storm : public StepOwed, public ::testing::WithParamInterface<StormRow> {};

// An ECU that answers 7F 22 78 every second without end.
TEST_P(Storm, ResponsePendingsNeverHoldTheNextRequestBeyondTheCompletionLimit) {
  const StormRow& r = GetParam();
  FW_LINK* L = open(0);
  L->application->a163.CP_RC78Handling = r.handling;
  L->application->a163.CP_RC78CompletionTimeout = r.completion;
  L->application->a163.CP_P2Star = r.p2Star;
  firstOut(0);
  EXPECT_EQ(cancel(0, 0x11), 0);
  queueNext(0);
  int32_t ms = 0;
  for (; ms < 30000 && sent(0) < 2; ++ms) {
    if (ms % 1000 == 10) respond(0, kPending);
    step(1);
  }
  ASSERT_EQ(sent(0), 2u);
  EXPECT_NEAR(ms - 10, r.boundMs, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Rc78, Storm,
    ::testing::Values(StormRow{"completion_2s", 1, 20000, 60000, 2000},
                      StormRow{"completion_2s_p2star_1500ms", 1, 20000, 15000, 2000},
                      StormRow{"without_completion_one_p2star", 2, 250000, 15000, 1500}),
    ByName());

// A ComPrimitive that brought its own 0x78 handling gives it back when it
// ends; its completion limit still bounds the wait for what it owes.
TEST_F(StepOwed, TheEndedComPrimitivesOwnCompletionLimitHoldsAfterItsComParamsAreGivenBack) {
  FW_LINK* L = open(0);
  L->application->a163.CP_RC78Handling = 1;
  L->application->a163.CP_RC78CompletionTimeout = 20000;  // 2 s
  firstOut(0);
  EXPECT_EQ(cancel(0, 0x11), 0);
  L->application->a163.CP_RC78Handling = 2;  // the link's own, given back
  queueNext(0);
  int32_t ms = 0;
  for (; ms < 30000 && sent(0) < 2; ++ms) {
    if (ms % 1000 == 10) respond(0, kPending);
    step(1);
  }
  ASSERT_EQ(sent(0), 2u);
  EXPECT_NEAR(ms - 10, 2000, 3);
}

// Ended at its completion limit (308), the ComPrimitive owes nothing more.
TEST_F(StepOwed, AComPrimitiveEndedByItsCompletionLimitHoldsNothing) {
  FW_LINK* L = open(0);
  L->application->a163.CP_RC78Handling = 1;
  L->application->a163.CP_RC78CompletionTimeout = 2000;  // 200 ms
  firstOut(0);
  negative(0, kPending);
  step(1);
  queueNext(0);
  ASSERT_TRUE(stepUntil([&] { return sent(0) == 2; }, 400));
  lines();
  const Lines all = history;
  ASSERT_FALSE(all.empty());
  EXPECT_NE(std::find(all.begin(), all.end(), ack(308, 0x11, 0)), all.end());
  // Right at the 308: the step that ended it started the next.
  EXPECT_EQ(all.back(), ack(201, 0x12, 0));
}

}  // namespace
}  // namespace zv::step
