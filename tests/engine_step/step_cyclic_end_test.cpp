// The end of a repeated ComPrimitive whose link cannot take its request
// (a closed connection, a layer that refuses), whose connection is lost in
// the middle of a cycle, or whose request expects no response. Every cycle
// ends and counts; after its final acknowledgement a ComPrimitive gets
// nothing more and holds no cyclic-send slot.
#include <ostream>

#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

using Lines = std::vector<std::string>;
constexpr uint32_t kHCop = 0x11;
constexpr uint32_t kPeriodUnits = 2000;  // 200 ms
const std::string kFinal = ack(0, kHCop, 0xFFFFFFFF);
const std::string kStarted = ack(201, kHCop, 0);
const std::string kCycleDone = ack(202, kHCop, 0);
const std::string kRefused = ack(310, kHCop, 0);

Cop cyclic(uint16_t link, int32_t sends, int32_t receives = 1) {
  Cop c;
  c.link = link;
  c.numSend = sends;
  c.numReceive = receives;
  c.period = kPeriodUnits;
  acceptAll(c);
  return c;
}

struct DownLink {
  const char* name;
  uint16_t link;
  bool closedConnection;  // the layer says its connection is closed; else it does not take the request
};
void PrintTo(const DownLink& row, std::ostream* os) { *os << row.name; }

class StepCyclicOnADownLink : public StepHarness, public ::testing::WithParamInterface<DownLink> {
 protected:
  // Opens the row's link, whose layer cannot take a request, and sends it
  // a repeated ComPrimitive of `sends` cycles.
  FW_LINK* sendOnDownLink(int32_t sends) {
    const DownLink& row = GetParam();
    FW_LINK* L = open(row.link);
    if (row.closedConnection)
      block(row.link).controls[PDU_CTL_CONNECTION_CLOSED] = 1;
    else
      block(row.link).answers.assign(100, PDU_REQ_NOT_TAKEN);
    send(cyclic(row.link, sends));
    return L;
  }
};

TEST_P(StepCyclicOnADownLink, EveryCycleEndsWithItsErrorAndTheLastWithTheFinalAcknowledgement) {
  FW_LINK* L = sendOnDownLink(3);
  for (int ms = 0; ms < 2000; ms += 10) step(10);
  EXPECT_EQ(lines(), (Lines{kRefused, kCycleDone, kRefused, kCycleDone, kRefused, kFinal}));
  EXPECT_EQ(L->cyclicCount, 0);
  EXPECT_EQ(L->queue.count, 0);
}

TEST_P(StepCyclicOnADownLink, AnEndlessOneGoesOnUntilCancelled) {
  FW_LINK* L = sendOnDownLink(-1);
  for (int ms = 0; ms < 1000; ms += 10) step(10);
  const Lines got = lines();
  ASSERT_GE(got.size(), 8u);
  for (size_t i = 0; i + 1 < got.size(); i += 2)
    EXPECT_EQ((Lines{got[i], got[i + 1]}), (Lines{kRefused, kCycleDone})) << i;
  EXPECT_EQ(cancel(GetParam().link, kHCop), 0);
  for (int ms = 0; ms < 1000; ms += 10) step(10);
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(L->cyclicCount, 0);
}

const DownLink kDownLinks[] = {
    {"TP2.0 never connected", 200, true},
    {"TP1.6 after its connection closed", 260, true},
    {"KW1281 on TP1.6 refusing", 387, false},
    {"ISO 15765-2 refusing", 0, false},
};
INSTANTIATE_TEST_SUITE_P(Links, StepCyclicOnADownLink, ::testing::ValuesIn(kDownLinks), ByName());

class StepCyclicEnd : public StepHarness {};

// The loss ends the cycle under way with its code; that cycle is one of
// the ComPrimitive's, and the one left ends with the error of a request
// the closed connection cannot take, then the ComPrimitive and its slot.
TEST_F(StepCyclicEnd, AConnectionLostDuringACycleEndsThatCycleAndEachLaterOneWithItsError) {
  FW_LINK* L = open(260);
  send(cyclic(260, 3));
  step();
  confirm(260);
  respond(260, {0x61, 0x01});
  step(1);
  ASSERT_TRUE(stepUntil([&] { return block(260).requests.size() == 2; }, 300));
  lines();
  result(260, -2, 2500);
  step(1);
  const Lines lost = lines();
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), ack(2500, kHCop, 0xFFFFFFFF));
  EXPECT_EQ(lost.back(), kCycleDone);
  EXPECT_EQ(L->cyclicCount, 1);
  block(260).controls[PDU_CTL_CONNECTION_CLOSED] = 1;
  for (int ms = 0; ms < 1000; ms += 10) step(10);
  EXPECT_EQ(lines(), (Lines{kRefused, kFinal}));
  EXPECT_EQ(L->cyclicCount, 0);
  EXPECT_EQ(L->queue.count, 0);
  for (int ms = 0; ms < 1000; ms += 10) step(10);
  EXPECT_EQ(lines(), Lines{});
}

// While the next cycle waits in the queue (here behind the link's own
// wait after a send-only request) the loss is the link's to report: every
// cycle of the repeated ComPrimitive still ends with its own error.
TEST_F(StepCyclicEnd, AConnectionLostWhileACycleWaitsInTheQueueLeavesEveryCycleItsError) {
  FW_LINK* L = open(260);
  Cop sendOnly;
  sendOnly.link = 260;
  sendOnly.hCop = 0x10;
  sendOnly.numReceive = 0;
  acceptAll(sendOnly);
  send(sendOnly);
  step();
  confirm(260);
  step(1);
  send(cyclic(260, 3));
  step(1);
  lines();
  result(260, -2, 2500);
  block(260).controls[PDU_CTL_CONNECTION_CLOSED] = 1;
  for (int ms = 0; ms < 2000; ms += 10) step(10);
  // The repeated ComPrimitive's own acknowledgements, not the link's reports.
  const std::string form = ack(0, kHCop, 0);
  const std::string mine = form.substr(form.find(" h="), form.find(" v=") - form.find(" h=") + 1);
  Lines own;
  for (const std::string& line : lines())
    if (line.find(mine) != std::string::npos) own.push_back(line);
  EXPECT_EQ(own, (Lines{kRefused, kCycleDone, kRefused, kCycleDone, kRefused, kFinal}));
  EXPECT_EQ(L->cyclicCount, 0);
  EXPECT_EQ(L->queue.count, 0);
}

TEST_F(StepCyclicEnd, TheLayerLearnsAtTheConfirmationWhetherTheRequestExpectsAResponse) {
  open(200);
  for (int32_t receives : {1, 0}) {
    SCOPED_TRACE(receives);
    Cop c;
    c.link = 200;
    c.hCop = 0x20 + static_cast<uint32_t>(receives);
    c.numReceive = receives;
    acceptAll(c);
    const size_t before = block(200).requests.size();
    send(c);
    // After the cancel the next request waits out the ended one's window.
    ASSERT_TRUE(stepUntil([&] { return block(200).requests.size() == before + 1; }, 10000));
    bool expected = receives == 0;
    controllerDoes([&] {
      PDU_HandleTPDataCon(channel(200), 0);
      expected = PDU_bResponseExpected(channel(200));
    });
    step(1);
    EXPECT_EQ(expected, receives != 0);
    if (receives != 0) {
      EXPECT_EQ(cancel(200, c.hCop), 0);
    }
    EXPECT_EQ(L(200)->queue.count, 0);
  }
}

}  // namespace
}  // namespace zv::step
