// Tester-present groups and ECU timing on the engine step with fake layers:
// one sender per grouping key, the shortest period, the member with the
// smallest N_As chosen, groups that die with their last member whatever
// the order the links close in, the key's text and order, and the timing
// values taken from session and timing answers.
#include <algorithm>
#include <vector>

#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/tester_present.h"
#include "protocol_server/engine/tester_present_group.h"
#include "protocol_server/engine/tester_present_ops.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

std::vector<std::pair<uint16_t, Bytes>> g_singleFrames;  // (link, bytes) of every group send
bool g_sendRefused = false;

bool fakeSend(PROT_CHANNEL*, uint8_t, const uint8_t*, uint32_t, uint32_t*) { return true; }
bool fakeSingleFrame(PROT_CHANNEL* ch, const uint8_t* data, uint8_t length) {
  if (g_sendRefused) return false;
  g_singleFrames.emplace_back(ch->linkNumber, Bytes(data, data + length));
  return true;
}
const PDU_TESTER_PRESENT_OPS kOps = {fakeSend, fakeSingleFrame};

class TesterPresentGroups : public StepHarness {
 protected:
  void SetUp() override {
    StepHarness::SetUp();
    g_singleFrames.clear();
    g_sendRefused = false;
    PDU_vSetTesterPresentOps(LINK_TYPE_ISO15765, &kOps);
    PDU_vInstallTesterPresent();
  }
  void TearDown() override {
    for (uint16_t n : {0, 1, 2, 3}) PDU_vSetLinkStatus(L(n), OFFLINE);
    ProcessTesterPresentGroups();
    PDU_vSetTesterPresentOps(LINK_TYPE_ISO15765, nullptr);
    StepHarness::TearDown();
  }

  // An ISO 15765-2 link that meets the grouping condition.
  FW_LINK* member(uint16_t n, uint32_t period, uint32_t nAs, uint32_t key = 0, uint8_t bus = 0) {
    FW_LINK* link = open(n);
    comparam_A163& a = link->application->a163;
    a.CP_TesterPresentGrouping = 1;
    a.CP_TesterPresentHandling = 1;
    a.CP_TesterPresentAddrMode = 1;
    a.CP_TesterPresentSendType = 0;
    a.CP_TesterPresentReqRsp = 0;
    a.CP_TesterPresentMessage[0] = 0x3E;
    a.CP_TesterPresentMessage[1] = 0x80;
    a.TesterPresentMessageLength = 2;
    a.CP_TesterPresentTime = period;
    comparam_I49& t = link->transport->i49;
    t.CP_As = nAs;
    t.CP_CanFuncReqId = 0x7DF;
    t.CP_CanFuncReqFormat = 5;
    link->groupingValue = key;
    link->controllerNumber = bus;
    PDU_vSetLinkStatus(link, COMMUNICATION);
    return link;
  }

  size_t sendsWithin(uint32_t ms) {
    const size_t before = g_singleFrames.size();
    for (uint32_t i = 0; i < ms; ++i) step(1);
    return g_singleFrames.size() - before;
  }
};

TEST_F(TesterPresentGroups, OneSenderWithTheShortestPeriodAndTheFastestMember) {
  member(0, 1000, 300);  // 100 ms
  member(1, 500, 100);   // 50 ms, smallest N_As: the chosen member
  member(2, 2000, 200);
  EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 1u);
  EXPECT_EQ(sendsWithin(1), 1u);  // a new group is due at once
  EXPECT_EQ(sendsWithin(500), 10u);
  for (const auto& [link, bytes] : g_singleFrames) {
    EXPECT_EQ(link, 1);
    EXPECT_EQ(bytes, (Bytes{0x3E, 0x80}));
  }
}

TEST_F(TesterPresentGroups, OtherKeysAndBusesMakeGroupsOfTheirOwn) {
  member(0, 1000, 100, 7);
  member(1, 1000, 100, 8);
  member(2, 1000, 100, 7, 1);
  member(3, 1000, 100, 7);
  EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 3u);
  EXPECT_EQ(sendsWithin(1), 3u);
}

TEST_F(TesterPresentGroups, AGroupedLinkSkipsItsOwnTimerAndTakesItBackWhenItLeaves) {
  FW_LINK* link = member(0, 1000, 100);
  EXPECT_TRUE(PDU_bTesterPresentGrouped(link));
  link->application->a163.CP_TesterPresentAddrMode = 0;
  link->UpdateTesterPresentGroup();
  EXPECT_FALSE(link->testerPresentGroup);
  // Its own timer is due at once.
  EXPECT_EQ(link->testerPresentTimer.start, link->testerPresentTimer.end);
  ProcessTesterPresentGroups();
  EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 0u);
}

TEST_F(TesterPresentGroups, MessagesASingleFrameCannotCarryStayOutOfGroups) {
  for (uint8_t length : {0, 7, 12, 255}) {
    FW_LINK* link = member(0, 1000, 100);
    link->application->a163.TesterPresentMessageLength = length;
    link->UpdateTesterPresentGroup();
    EXPECT_FALSE(link->testerPresentGroup) << int(length);
    PDU_vSetLinkStatus(link, OFFLINE);
  }
}

TEST_F(TesterPresentGroups, AFailedSendIsRetriedAtTheNextPass) {
  member(0, 1000, 100);
  g_sendRefused = true;
  EXPECT_EQ(sendsWithin(3), 0u);
  g_sendRefused = false;
  // The timer stayed due: the very next pass sends, then the period runs.
  EXPECT_EQ(sendsWithin(1), 1u);
  EXPECT_EQ(sendsWithin(99), 0u);
  EXPECT_EQ(sendsWithin(2), 1u);
}

// The group's timer is its own, not one of the engine's: the serving loop's
// wait after an idle pass must still end when the group falls due, or
// every period runs late by up to that wait.
TEST_F(TesterPresentGroups, TheIdleWaitOfTheServingLoopEndsWhenTheGroupFallsDue) {
  member(0, 1000, 100);  // 100 ms
  EXPECT_EQ(sendsWithin(1), 1u);
  EXPECT_EQ(sendsWithin(95), 0u);
  PDU_llIdleWaitUs();  // every idle pass forgets the ends that have passed
  TIMER_vBeginPass();  // as the serving loop begins each pass
  step();
  const int64_t wait = PDU_llIdleWaitUs();
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 5300);  // about 5 ms were left, not the 10 ms bound
  advanceUs(static_cast<uint32_t>(wait));
  const size_t before = g_singleFrames.size();
  step();
  EXPECT_EQ(g_singleFrames.size(), before + 1);
}

// Closing the members in every order while the sender runs: the group ends
// with the last one, its registry entry goes at the next pass, and nothing
// is left behind (the sanitizer build checks the memory).
class CloseOrder : public TesterPresentGroups, public ::testing::WithParamInterface<std::vector<uint16_t>> {};

TEST_P(CloseOrder, TheGroupEndsWithItsLastMember) {
  member(0, 1000, 100);
  member(1, 700, 200);
  member(2, 300, 300);
  step(1);
  for (uint16_t n : GetParam()) {
    sendsWithin(40);
    EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 1u);
    PDU_vSetLinkStatus(L(n), OFFLINE);
  }
  EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 1u);
  EXPECT_EQ(sendsWithin(200), 0u);
  EXPECT_EQ(PDU_ulTesterPresentRegistrySize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, CloseOrder,
                         ::testing::Values(std::vector<uint16_t>{0, 1, 2}, std::vector<uint16_t>{2, 1, 0},
                                           std::vector<uint16_t>{1, 0, 2}, std::vector<uint16_t>{1, 2, 0}),
                         ByIndex());

TEST(TesterPresentGroupingKey, TextAndOrder) {
  TesterPresentGroupingKey a;
  a.bus = 0;
  a.identifier = 0x7DF;
  a.format = 5;
  a.message = {0x3E, 0x80};
  EXPECT_EQ(a.ToString(), "Bus=0, 7df 3e 80");
  TesterPresentGroupingKey b = a;
  b.bus = 1;
  b.identifier = 0x18DB33F1;
  b.format = 0x0A;
  b.address = 0x33;
  EXPECT_EQ(b.ToString(), "Bus=1, 18db33f1x:33 3e 80");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  // Link keys compare signed; a shorter message prefix comes first.
  TesterPresentGroupingKey c = a;
  c.linkKey = 0xFFFFFFFF;
  EXPECT_TRUE(c < a);
  TesterPresentGroupingKey d = a;
  d.message = {0x3E};
  EXPECT_TRUE(d < a);
  // The address byte decides consistently whatever the later fields.
  TesterPresentGroupingKey e = a, f = a;
  e.address = 1;
  f.address = 2;
  e.filler = 0xFF;
  EXPECT_TRUE(e < f);
  EXPECT_FALSE(f < e);
}

// --- ECU timing ---

struct TimingCase {
  const char* name;
  Bytes answer;
  uint32_t p2Max, p2Star, p2Min, p3Min;  // the set afterwards
  std::vector<uint32_t> list;            // the value list sent (none: no report)
};

class EcuTiming : public StepHarness, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(EcuTiming, AnswersTakenIntoTheSet) {
  const TimingCase& c = GetParam();
  FW_LINK* link = open(0);
  comparam_A163& a = link->application->a163;
  a.CP_EcuTimingEnable = 1;
  a.CP_EcuTimingOffset = 1000;
  a.CP_P2Max = 1000;
  a.CP_P2Star = 60000;
  a.CP_P2Min = 0;
  a.CP_P3Min = 0xFFFFFFFF;
  a.CP_EcuTimingTableCount = 1;
  a.CP_EcuTimingTable[0].key = 0x02;  // session 02: P2 25 ms, P2* 2 s
  a.CP_EcuTimingTable[0].p2[0] = 0;
  a.CP_EcuTimingTable[0].p2[1] = 25;
  a.CP_EcuTimingTable[0].p2Star[0] = 0;
  a.CP_EcuTimingTable[0].p2Star[1] = 200;
  link->MsgSent = MSG_REQUEST;
  link->hCop = 0x44;
  PROT_CHANNEL* ch = channel(0);
  block(0).buffer = c.answer;
  ch->resultLength = static_cast<uint32_t>(c.answer.size());
  ch->resultOffset = 0;
  PDU_bEcuTimingCapture(link, ch);
  PDU_ulEcuTimingApply(link);
  EXPECT_EQ(a.CP_P2Max, c.p2Max);
  EXPECT_EQ(a.CP_P2Star, c.p2Star);
  EXPECT_EQ(a.CP_P2Min, c.p2Min);
  EXPECT_EQ(a.CP_P3Min, c.p3Min);
  std::vector<uint32_t> list;
  bool reported = false;
  for (const Out& o : drain()) {
    if (o.type == 5) list = o.values;
    if (o.type == 4 && o.code == 205) {
      reported = true;
      EXPECT_EQ(o.hCop, 0x44u);
    }
  }
  EXPECT_EQ(list, c.list);
  EXPECT_EQ(reported, c.p2Max != 1000 || c.p2Star != 60000 || c.p2Min != 0 || c.p3Min != 0xFFFFFFFF);
  link->MsgSent = MSG_IDLE;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EcuTiming,
    ::testing::Values(
        TimingCase{"session answer", {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, 1500, 51000, 0, 0xFFFFFFFF,
                   {12, 1500, 14, 51000}},
        TimingCase{"table entry", {0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}, 1250, 21000, 0, 0xFFFFFFFF,
                   {12, 1250, 14, 21000}},
        // A short answer carries P2 only: P2* keeps its value.
        TimingCase{"session answer without P2*", {0x50, 0x03, 0x00, 0x32}, 1500, 60000, 0, 0xFFFFFFFF,
                   {12, 1500}},
        TimingCase{"session answer without timing", {0x50, 0x03}, 1000, 60000, 0, 0xFFFFFFFF, {}},
        TimingCase{"timing answer", {0xC3, 0x03, 0x14, 0x0A, 0x28}, 2500, 60000, 100, 200, {}},
        TimingCase{"timing answer of large P2max", {0xC3, 0x03, 0x14, 0xF2}, 128000, 60000, 100, 0xFFFFFFFF, {}},
        // FF leaves P2max as it is; a missing P3min is not written as 0.
        TimingCase{"timing answer leaving P2max", {0xC3, 0x02, 0x14, 0xFF}, 1000, 60000, 100, 0xFFFFFFFF, {}},
        TimingCase{"other answer", {0x62, 0xF1, 0x90}, 1000, 60000, 0, 0xFFFFFFFF, {}}),
    ByName());

}  // namespace
}  // namespace zv::step
