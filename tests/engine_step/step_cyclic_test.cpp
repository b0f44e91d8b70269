// Repeated ComPrimitives in their cyclic-send slots, receive-only
// ComPrimitives, and cancelling (control 0x81). Under ASan these also show
// that no message is used after its last holder let it go.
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

}  // namespace
}  // namespace zv::step
