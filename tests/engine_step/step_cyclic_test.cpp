// Repeated ComPrimitives in their cyclic-send slots, receive-only
// ComPrimitives, and cancelling (control 0x81). Under ASan these also show
// that no message is used after its last holder let it go.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
const Bytes kPositive{0x62, 0xF1, 0x90};

class StepCyclic : public StepHarness {
 protected:
  Cop cyclic(int32_t sends, uint32_t period = 1000) {
    Cop c;
    c.numSend = sends;
    c.period = period;
    acceptAll(c);
    return c;
  }
  // Confirms and answers the request that the link has just started.
  void answer() {
    confirm(0);
    respond(0, kPositive);
    step(1);
  }
};

TEST_F(StepCyclic, ThreeCyclesEndWithTwo202AndOneFinal) {
  FW_LINK* L = open(0);
  send(cyclic(3));
  EXPECT_EQ(L->cyclicCount, 1);
  Lines all;
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(stepUntil([&] { return block(0).requests.size() == size_t(cycle + 1); }, 200))
        << "cycle " << cycle;
    answer();
  }
  for (int i = 0; i < 300; ++i) step(1);
  lines();
  EXPECT_EQ(history, (Lines{ack(201, 0x11, 0), res(0x11, 3), ack(202, 0x11, 0),
                            ack(201, 0x11, 0), res(0x11, 3), ack(202, 0x11, 0),
                            ack(201, 0x11, 0), res(0x11, 3), ack(0, 0x11, 0xFFFFFFFF)}));
  EXPECT_EQ(L->cyclicCount, 0);
  EXPECT_EQ(L->queue.count, 0);
  EXPECT_EQ(block(0).requests.size(), 3u);
}

// The period counts from the moment the ComPrimitive is queued, not from
// its first cycle: queued behind a request the ECU answers after 30 ms, its
// first cycle waits for that one, and its second is due 100 ms after the
// queueing (not 100 ms after the first cycle went out).
TEST_F(StepCyclic, ThePeriodCountsFromTheQueueingNotFromTheFirstCycle) {
  open(0);
  Cop ahead;
  acceptAll(ahead);
  ahead.hCop = 0x10;
  send(ahead);
  send(cyclic(2, 1000));  // 100 ms
  std::vector<uint32_t> out;  // when each request went out, in ms after the queueing
  for (uint32_t ms = 0; ms < 300 && out.size() < 3; ++ms) {
    if (block(0).requests.size() > out.size()) {
      out.push_back(ms);
      confirm(0);
      if (out.size() > 1) respond(0, kPositive);
    }
    if (out.size() == 1 && ms == out[0] + 30) respond(0, kPositive);
    step(1);
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_GE(out[1], 30u);  // the first cycle behind the request ahead
  EXPECT_NEAR(out[2], 100.0, 2.0) << "first cycle at " << out[1] << " ms";
}

TEST_F(StepCyclic, EndlessCyclicRunsUntilCancelledBetweenCycles) {
  FW_LINK* L = open(0);
  send(cyclic(-1, 500));
  for (int cycle = 0; cycle < 4; ++cycle) {
    ASSERT_TRUE(stepUntil([&] { return block(0).requests.size() == size_t(cycle + 1); }, 100));
    answer();
  }
  EXPECT_EQ(cancel(0, 0x11), 0);
  EXPECT_EQ(L->cyclicCount, 0);
  for (int i = 0; i < 200; ++i) step(1);
  EXPECT_EQ(block(0).requests.size(), 4u);
}

TEST_F(StepCyclic, CancellingTheRunningCycleLeavesTheLinkIdle) {
  FW_LINK* L = open(0);
  send(cyclic(-1, 500));
  step();
  confirm(0);
  step(1);
  ASSERT_EQ(L->MsgSent, MSG_REQUEST);
  const int resets = block(0).resets;
  EXPECT_EQ(cancel(0, 0x11), 0);
  EXPECT_EQ(L->MsgSent, MSG_IDLE);
  EXPECT_EQ(L->queue.count, 0);
  EXPECT_EQ(L->cyclicCount, 0);
  EXPECT_GT(block(0).resets, resets);
  EXPECT_EQ(L->ruw_ApplTimer.state, 0u);
  for (int i = 0; i < 100; ++i) step(1);
  EXPECT_EQ(block(0).requests.size(), 1u);
}

TEST_F(StepCyclic, TheEleventhRepeatedComPrimitiveGetsNoSlot) {
  FW_LINK* L = open(0);
  for (uint32_t i = 0; i < 11; ++i) {
    Cop c = cyclic(2);
    c.hCop = 0x100 + i;
    send(c);
  }
  EXPECT_EQ(L->cyclicCount, PDU_CYCLIC_SLOTS);
  EXPECT_EQ(L->queue.count, 11);
  EXPECT_FALSE(PDU_bIsCyclicCop(L, 0x10A));
  EXPECT_TRUE(PDU_bIsCyclicCop(L, 0x109));
}

TEST_F(StepCyclic, CancellingAnUnknownHandleAnswers29) {
  open(0);
  EXPECT_EQ(cancel(0, 0x77), 29);
}

TEST_F(StepCyclic, CancellingRestoresBroughtComParams) {
  FW_LINK* L = open(0);
  L->application->a163.CP_P2Max = 1000;
  PDU_vBackupComParams(L);
  L->application->a163.CP_P2Max = 5;  // as if the ComPrimitive had brought it
  L->restore = 1;
  Cop c;
  acceptAll(c);
  send(c);
  step();
  EXPECT_EQ(cancel(0, 0x11), 0);
  EXPECT_EQ(L->restore, 0);
  EXPECT_EQ(uint32_t{L->application->a163.CP_P2Max}, 1000u);
}

TEST_F(StepCyclic, CancellingAQueuedCopyLeavesTheRunningOne) {
  FW_LINK* L = open(0);
  Cop first;
  acceptAll(first);
  send(first);
  Cop second = first;
  second.hCop = 0x12;
  send(second);
  step();
  EXPECT_EQ(cancel(0, 0x12), 0);
  EXPECT_EQ(L->queue.count, 1);
  EXPECT_EQ(L->MsgSent, MSG_REQUEST);
  answer();
  EXPECT_EQ(L->queue.count, 0);
}

// --- receive-only ComPrimitives ---

Cop receiveOnly(int32_t responses) {
  Cop c;
  c.hCop = 0x21;
  c.numSend = 0;
  c.numReceive = responses;
  c.data.clear();
  acceptAll(c);
  return c;
}

TEST_F(StepCyclic, ReceiveOnlyDeliversItsResponsesThenItsFinalAcknowledgement) {
  FW_LINK* L = open(0);
  send(receiveOnly(3));
  EXPECT_EQ(L->queue.count, 0);
  EXPECT_EQ(lines(), Lines{ack(201, 0x21, 0xFFFFFFFF)});
  for (int i = 0; i < 3; ++i) {
    respond(0, {0x63, static_cast<uint8_t>(i)});
    step(1);
  }
  EXPECT_EQ(lines(), (Lines{res(0x21, 2), res(0x21, 2), res(0x21, 2), ack(0, 0x21, 0xFFFFFFFF)}));
  EXPECT_EQ(L->ReceiveList, nullptr);
}

TEST_F(StepCyclic, UnlimitedReceiveOnlyEndsItsCyclicResponseTimeAfterTheLastResponse) {
  FW_LINK* L = open(0);
  L->application->a163.CP_CyclicRespTimeout = 20000;  // 2 s
  send(receiveOnly(-1));
  respond(0, {0x63, 0x01});
  step(1);
  EXPECT_EQ(lines(), (Lines{ack(201, 0x21, 0xFFFFFFFF), res(0x21, 2)}));
  step(1999);
  EXPECT_EQ(lines(), Lines{});
  step(1);
  EXPECT_EQ(lines(), Lines{ack(0, 0x21, 0xFFFFFFFF)});
  EXPECT_EQ(L->ReceiveList, nullptr);
}

TEST_F(StepCyclic, UnlimitedReceiveOnlyWithoutTimeoutRunsUntilCancelled) {
  FW_LINK* L = open(0);
  send(receiveOnly(-1));
  respond(0, {0x63, 0x01});
  for (int i = 0; i < 5000; i += 100) step(100);
  ASSERT_NE(L->ReceiveList, nullptr);
  EXPECT_EQ(lines(), (Lines{ack(201, 0x21, 0xFFFFFFFF), res(0x21, 2)}));
  EXPECT_EQ(cancel(0, 0x21), 0);
  EXPECT_EQ(L->ReceiveList, nullptr);
}

TEST_F(StepCyclic, AResponseTakenByTheRunningComPrimitiveIsNotOfferedToReceiveOnly) {
  open(0);
  send(receiveOnly(1));
  Cop c;
  acceptAll(c);
  send(c);
  step();
  confirm(0);
  respond(0, kPositive);
  step(1);
  EXPECT_EQ(lines(), (Lines{ack(201, 0x21, 0xFFFFFFFF), ack(201, 0x11, 0), res(0x11, 3),
                            ack(0, 0x11, 0xFFFFFFFF)}));
}

// --- a repeated ComPrimitive beside other ComPrimitives of its link ---

// One link type: whether its layer confirms the transmission of a request
// (the KW1281 layers count a cycle at its answer instead) and an answer as
// its layer reports it.
struct CycleLink {
  const char* name;
  uint16_t link;
  bool confirms;
  Bytes answer;
};

void PrintTo(const CycleLink& row, std::ostream* os) { *os << row.name; }

const Bytes kReadF191{0x22, 0xF1, 0x91};

class CyclicBeside : public StepHarness, public ::testing::WithParamInterface<CycleLink> {
 protected:
  void SetUp() override {
    StepHarness::SetUp();
    if (!kEngineHasKLine && (GetParam().link == 320 || GetParam().link == 386))
      GTEST_SKIP() << "no K-line links in this build";
    open(GetParam().link);
  }
  Cop cop(uint32_t hCop, int32_t sends, const Bytes& data, uint32_t period = 3000) {
    Cop c;
    c.link = GetParam().link;
    c.hCop = hCop;
    c.numSend = sends;
    c.period = period;
    c.data = data;
    acceptAll(c);
    return c;
  }
  // Runs `ms` steps of 1 ms; every request the layer takes is confirmed
  // (where the layer does) and answered in the next step.
  void serve(uint32_t ms) {
    const CycleLink& row = GetParam();
    for (uint32_t i = 0; i < ms; ++i) {
      for (; answered_ < block(row.link).requests.size(); ++answered_) {
        if (row.confirms) confirm(row.link);
        respond(row.link, row.answer);
      }
      step(1);
    }
    lines();
  }
  size_t sent(const Bytes& data) {
    const auto& r = block(GetParam().link).requests;
    return size_t(std::count_if(r.begin(), r.end(), [&](const RequestSeen& q) { return q.data == data; }));
  }
  // Every message the client got for one ComPrimitive, in order.
  Lines of(uint32_t hCop) const {
    char key[24];
    std::snprintf(key, sizeof key, " h=%X ", hCop);
    Lines v;
    for (const std::string& l : history)
      if (l.find(key) != std::string::npos) v.push_back(l);
    return v;
  }
  // n cycles: 201 and the result each, 202 between them, the final 0 last.
  Lines cycles(uint32_t hCop, int n) const {
    Lines v;
    for (int i = 0; i < n; ++i) {
      v.push_back(ack(201, hCop, 0));
      v.push_back(res(hCop, GetParam().answer.size()));
      v.push_back(i + 1 < n ? ack(202, hCop, 0) : ack(0, hCop, 0xFFFFFFFF));
    }
    return v;
  }
  size_t answered_ = 0;
};

TEST_P(CyclicBeside, AnOrdinaryRequestBetweenTwoCyclesLeavesTheCyclicCounts) {
  send(cop(0x11, 3, defaultRequest()));
  serve(50);
  send(cop(0x12, 1, kReadF191));
  serve(1000);
  EXPECT_EQ(of(0x11), cycles(0x11, 3));
  EXPECT_EQ(of(0x12), cycles(0x12, 1));
  EXPECT_EQ(sent(defaultRequest()), 3u);
  EXPECT_EQ(sent(kReadF191), 1u);
  EXPECT_EQ(L(GetParam().link)->cyclicCount, 0);
  EXPECT_EQ(L(GetParam().link)->queue.count, 0);
}

TEST_P(CyclicBeside, AnEndlessCycleGoesOnAfterAnOrdinaryRequestUntilCancelled) {
  send(cop(0x11, -1, defaultRequest()));
  serve(50);
  send(cop(0x12, 1, kReadF191));
  serve(1000);  // cycles at 0, 300, 600 and 900 ms
  EXPECT_EQ(cancel(GetParam().link, 0x11), 0);
  serve(1000);
  Lines fourCycles = cycles(0x11, 5);
  fourCycles.resize(4 * 3);  // the endless one ends without a final acknowledgement
  EXPECT_EQ(of(0x11), fourCycles);
  EXPECT_EQ(of(0x12), cycles(0x12, 1));
  EXPECT_EQ(sent(defaultRequest()), 4u);
  EXPECT_EQ(L(GetParam().link)->cyclicCount, 0);
  EXPECT_EQ(L(GetParam().link)->queue.count, 0);
}

TEST_P(CyclicBeside, TwoCyclicComPrimitivesEachKeepTheirOwnCounts) {
  send(cop(0x11, 2, defaultRequest()));
  send(cop(0x12, 5, kReadF191));
  serve(2000);
  EXPECT_EQ(of(0x11), cycles(0x11, 2));
  EXPECT_EQ(of(0x12), cycles(0x12, 5));
  EXPECT_EQ(sent(defaultRequest()), 2u);
  EXPECT_EQ(sent(kReadF191), 5u);
  EXPECT_EQ(L(GetParam().link)->cyclicCount, 0);
  EXPECT_EQ(L(GetParam().link)->queue.count, 0);
}

Bytes rawRecord() {
  Bytes r(77, 0);
  r[3] = 0x62;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Links, CyclicBeside,
    ::testing::Values(CycleLink{"ISO 15765-2", 0, true, kPositive},
                      CycleLink{"TP2.0", 200, true, {0x00, 0x03, 0x62, 0xF1, 0x90}},
                      CycleLink{"TP1.6", 260, true, {0x83, 0x62, 0xF1, 0x90, 0x76}},
                      CycleLink{"raw CAN", 322, true, rawRecord()},
                      CycleLink{"KW1281 on TP1.6", 387, false, {0x06, 0x01, 0xE7, 0x01, 0xC8, 0x03}},
                      CycleLink{"KWP2000 on K-line", 320, true, kPositive},
                      CycleLink{"KW1281 on K-line", 386, false, {0x06, 0x01, 0xE7, 0x01, 0xC8, 0x03}}),
    ByName());

}  // namespace
}  // namespace zv::step
