// Pure rules of the running ComPrimitive: the P3 decision table, response
// matching, bReleaseError, the tester-present retry count, and the backup
// and restore of brought ComParams.
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"
#include "tests/engine_step/step_harness.h"

namespace zv::step {
namespace {

// Adds nothing to StepHarness; it gives the single tests below a suite name and serves as the
// common base of the parameterised tables.
class StepUnits : public StepHarness {};

// --- P3: PDU_ulP3WaitFor (link, numSendCycles, numReceiveCycles, requestMode) ---

struct P3Case {
  const char* name;
  uint16_t link;         // 0 ISO 15765-2, 322 raw CAN
  bool p3FromResponse;   // ISO only: CP_P3Min set
  // The row names give the coding: 1 is a physical request, 2 a functional one.
  uint8_t requestMode;
  // Send mode of the ComPrimitive before this one, as the row names spell it out: 0 none, 1
  // physical with response, 2 physical without, 3 functional with response, 4 functional without.
  uint32_t previous;
  int32_t numSend;
  int32_t numReceive;
  uint32_t expected;     // remaining pause, 100 us units; P3Phys 300, P3Func 200 (P3Min 400)
};

class P3Table : public StepUnits, public ::testing::WithParamInterface<P3Case> {};

// Sets all the pauses to different values, so the result shows which one the table picked, or 0
// when no pause applies.
TEST_P(P3Table, WaitFollowsTheDecisionTable) {
  const P3Case& c = GetParam();
  FW_LINK* L = open(c.link);
  if (L->linkType == LINK_TYPE_ISO15765) {
    L->application->a163.CP_P3Phys = 300;
    L->application->a163.CP_P3Func = 200;
    // 0xFFFFFFFF marks the parameter as not set. The wait then has to come from P3Phys or P3Func,
    // or there is none.
    L->application->a163.CP_P3Min = c.p3FromResponse ? 400 : 0xFFFFFFFF;
  } else {
    L->application->r45.CP_P3Phys = 300;
    L->application->r45.CP_P3Func = 200;
  }
  // The stopwatch has run 10 ms (100 units).
  L->p3Timer.state = TIMER_RUNNING;
  // The clock counts microseconds while the pauses count units of 100 us, so a start 10000 back is
  // 100 units already spent.
  L->p3Timer.start = TIMER_clock.now - 10000;
  // The end lies far ahead so that the timer still counts as running; only its start matters for
  // the elapsed time.
  L->p3Timer.end = L->p3Timer.start + 0x7FFFFFFF;
  L->previousCopSendMode = c.previous;
  EXPECT_EQ(PDU_ulP3WaitFor(L, c.numSend, c.numReceive, c.requestMode), c.expected) << c.name;
}

// Every nonzero result is the chosen pause minus the 100 units already run: P3Phys 300 gives 200,
// P3Func 200 gives 100, P3Min 400 gives 300. A functional request after a physical one without
// response takes P3Phys when no response is due and P3Func when one is.
INSTANTIATE_TEST_SUITE_P(
    Rows, P3Table,
    ::testing::Values(
        P3Case{"no send", 0, true, 1, 2, 0, 1, 0},
        P3Case{"func after func no-resp", 0, false, 2, 4, 1, 1, 100},
        P3Case{"func after func resp, not from response, resp due", 0, false, 2, 3, 1, 1, 0},
        P3Case{"func after func resp, not from response, no resp", 0, false, 2, 3, 1, 0, 100},
        P3Case{"func after func resp, from response", 0, true, 2, 3, 1, 1, 300},
        P3Case{"func after phys no-resp, no resp due: physical", 0, false, 2, 2, 1, 0, 200},
        P3Case{"func after phys no-resp, resp due: functional", 0, false, 2, 2, 1, 1, 100},
        P3Case{"func after phys resp, from response", 0, true, 2, 1, 1, 1, 300},
        P3Case{"func after phys resp, not from response", 0, false, 2, 1, 1, 1, 0},
        P3Case{"phys after phys no-resp", 0, false, 1, 2, 1, 1, 200},
        P3Case{"phys after phys resp, from response", 0, true, 1, 1, 1, 1, 300},
        P3Case{"phys after phys resp, not from response", 0, false, 1, 1, 1, 1, 0},
        P3Case{"phys after nothing, from response", 0, true, 1, 0, 1, 1, 300},
        P3Case{"raw phys after phys no-resp", 322, false, 1, 2, 1, 1, 200},
        P3Case{"raw phys after func", 322, false, 1, 4, 1, 1, 0},
        P3Case{"raw func after func no-resp", 322, false, 2, 4, 1, 1, 100}),
    ByName());

// 60 ms are 600 units, more than the pause of 550. The difference must stop at 0, since an
// unsigned result would otherwise wrap to a huge wait. A cleared stopwatch also means no wait.
TEST_F(StepUnits, RemainingP3IsZeroOnceThePauseHasPassed) {
  FW_LINK* L = open(0);
  L->application->a163.CP_P3Min = 550;
  L->p3Timer.state = TIMER_RUNNING;
  L->p3Timer.start = TIMER_clock.now - 60000;  // 60 ms
  L->p3Timer.end = L->p3Timer.start + 0x7FFFFFFF;
  EXPECT_EQ(PDU_ulRemainingP3(L, true), 0u);
  TIMER_vClear(&L->p3Timer);
  EXPECT_EQ(PDU_ulRemainingP3(L, true), 0u);
}

// --- matching expected responses ---

struct MatchCase {
  const char* name;
  Bytes expected;
  uint8_t count;
  Bytes response;
  uint32_t urid;
  // 0 for no match. In the rows a matching entry of type 0 gives 1 and one of type 1 gives 4.
  uint8_t result;
  uint32_t acceptance;
};

class MatchTable : public StepUnits, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTable, FirstMatchWins) {
  const MatchCase& c = GetParam();
  Cop cop;
  cop.expected = c.expected;
  // The entries lie back to back in the bytes, so their number is passed separately and must agree
  // with them.
  cop.expectedCount = c.count;
  // A named local, because msg.data points into it and it has to live until the match is done.
  const Bytes body = cop.body();
  USER_MSG msg{};
  msg.data = const_cast<uint8_t*>(body.data());
  msg.length = static_cast<int32_t>(body.size());
  PDU_COP_VIEW view{};
  // Fills the view that the matcher reads; a failed check ends the test here, before an unfilled
  // view is used.
  ASSERT_TRUE(PDU_bCheckCopMessage(&msg, &view));
  uint32_t acceptance = 0;
  EXPECT_EQ(PDU_ubMatchExpectedResponses(view, c.response.data(), c.response.size(), c.urid,
                                         &acceptance),
            c.result)
      << c.name;
  // The acceptance value is compared only on a match; without one its content is left open.
  if (c.result != 0) {
    EXPECT_EQ(acceptance, c.acceptance) << c.name;
  }
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each pair is a mask and a value for one response byte. The first byte must be exactly 62; mask
// 00 accepts any second byte but still requires one, so a lone 62 fails.
const Bytes k62 = expectedResponse(0, 5, {{0xFF, 0x62}, {0x00, 0x00}});
// In the row with type 1, 62 masked with F0 gives 60 and matches, so the second entry, which would
// match anything, is not used. In the last row A2 masked with 0F gives 02.
INSTANTIATE_TEST_SUITE_P(
    Rows, MatchTable,
    ::testing::Values(
        MatchCase{"62 xx matches", k62, 1, {0x62, 0x10}, 1, 1, 5},
        MatchCase{"62 alone is too short", k62, 1, {0x62}, 1, 0, 0},
        MatchCase{"7F does not match", k62, 1, {0x7F, 0x22}, 1, 0, 0},
        MatchCase{"URID listed", expectedResponse(0, 9, {}, {0x200}), 1, {0x50}, 0x200, 1, 9},
        MatchCase{"URID not listed", expectedResponse(0, 9, {}, {0x200}), 1, {0x50}, 0x201, 0, 0},
        MatchCase{"first of two wins (type 1)",
                  cat(expectedResponse(1, 3, {{0xF0, 0x60}}), expectedResponse(0, 4, {})), 2,
                  {0x62}, 1, 4, 3},
        MatchCase{"second matches when the first does not",
                  cat(expectedResponse(1, 3, {{0xFF, 0x71}}), expectedResponse(0, 4, {})), 2,
                  {0x62}, 1, 1, 4},
        MatchCase{"no pairs match anything", expectedResponse(0, 8, {}), 1, {}, 1, 1, 8},
        MatchCase{"mask applies bitwise", expectedResponse(0, 2, {{0x0F, 0x02}}), 1, {0xA2}, 1,
                  1, 2}),
    ByName());

// --- bReleaseError: does a failed cycle end the ComPrimitive with its error? ---

struct ReleaseCase {
  uint32_t count;
  uint32_t limit;
  int32_t numSend;
  int32_t numReceive;
  uint16_t error;
  bool release;
};

class ReleaseTable : public StepUnits, public ::testing::WithParamInterface<ReleaseCase> {};

// The error is taken from the link's channel, so it is set there and not passed in. Without a
// message nothing is released, whatever the link holds.
TEST_P(ReleaseTable, Decides) {
  const ReleaseCase& c = GetParam();
  FW_LINK* L = open(0);
  USER_MSG msg{};
  msg.count = c.count;
  L->maxNumberOfRequestRepetitions = c.limit;
  L->numSendCycles = c.numSend;
  L->numReceiveCycles = c.numReceive;
  channel(0)->error = c.error;
  EXPECT_EQ(bReleaseError(&msg, L), c.release);
  EXPECT_FALSE(bReleaseError(nullptr, L));
}

// A repetition count equal to the limit does not release yet: 1 against 1 goes on, 2 against 1
// ends. With numReceive -2 error 307 does not release but 308 does, even at count 0. With
// numReceive -1, or numSend 0 or -1, error 307 releases at count 0.
INSTANTIATE_TEST_SUITE_P(Rows, ReleaseTable,
                         ::testing::Values(ReleaseCase{2, 1, 1, 1, 307, true},
                                           ReleaseCase{1, 1, 1, 1, 307, false},
                                           ReleaseCase{0, 1, 1, -2, 307, false},
                                           ReleaseCase{0, 1, 1, -2, 308, true},
                                           ReleaseCase{0, 1, 1, -1, 307, true},
                                           ReleaseCase{0, 1, 0, 1, 307, true},
                                           ReleaseCase{0, 1, -1, 1, 307, true}),
    ByIndex());

// --- tester-present retries ---

TEST_F(StepUnits, TesterPresentRetryGoesOutLimitTimesBeforeTheError) {
  // With limit 0 the inner loop does not run and the first call already reports the error. With
  // limit 2 two calls return false and the third reports.
  for (uint32_t limit : {0u, 2u}) {
    FW_LINK* L = open(0);
    L->application->a163.CP_RepeatReqCountApp = limit;
    L->testerPresentRepetitions = 0;
    // Discards earlier output, so that the check at the end sees only what this round reports.
    drain();
    for (uint32_t i = 0; i < limit; ++i) {
      EXPECT_FALSE(PDU_bTesterPresentRetry(L, 372)) << "retry " << i;
      EXPECT_EQ(L->testerPresentTimer.end, L->testerPresentTimer.start);  // due at once
    }
    EXPECT_TRUE(PDU_bTesterPresentRetry(L, 372));
    // The counter starts over after the error, so the next failure gets its full number of retries
    // again.
    EXPECT_EQ(L->testerPresentRepetitions, 0u);
    EXPECT_EQ(lines(), (std::vector<std::string>{ack(372, 0xFFFFFFFE, 0)})) << "limit " << limit;
  }
}

struct TpErrorCase {
  uint16_t link;
  uint8_t confirmed;
  int32_t awaited;
  uint16_t code;  // 0: nothing reported
};

class TpErrorTable : public StepUnits, public ::testing::WithParamInterface<TpErrorCase> {};

TEST_P(TpErrorTable, CodeOfATesterPresentTimeout) {
  const TpErrorCase& c = GetParam();
  // Has to come before the link is opened, as link 320 needs a K-line build.
  if (!kEngineHasKLine && c.link == 320) GTEST_SKIP() << "no K-line links in this build";
  FW_LINK* L = open(c.link);
  L->MsgSent = MSG_TP_SENT;
  L->requestConfirmed = c.confirmed;
  L->cntReceiveCycles = c.awaited;
  PDU_vHandleTPError(L);
  // The tester present is finished in every row, including the one that reports nothing.
  EXPECT_EQ(L->MsgSent, MSG_TP_DONE);
  const std::vector<std::string> expected =
      c.code != 0 ? std::vector<std::string>{ack(c.code, 0xFFFFFFFE, 0)} : std::vector<std::string>{};
  EXPECT_EQ(lines(), expected);
}

// On link 0 the code depends on the confirmation: 370 without it, 371 with it. The K-line link
// reports 4202 instead, and with two receive cycles awaited nothing is reported.
INSTANTIATE_TEST_SUITE_P(Rows, TpErrorTable,
                         ::testing::Values(TpErrorCase{0, 0, 1, 370}, TpErrorCase{0, 1, 1, 371},
                                           TpErrorCase{320, 1, 1, 4202},
                                           TpErrorCase{0, 1, 2, 0}),
    ByIndex());

// The engine's own tester present follows the rule of a ComPrimitive: when
// it expects no answer, its confirmation ends it and the layer is told that
// nothing is owed (it takes the next request at once).
TEST_F(StepUnits, AnOwnTesterPresentWithoutAnswerIsDoneAtItsConfirmation) {
  FW_LINK* L = open(260);
  // With one receive cycle the confirmation leaves the state at sent and a response stays
  // expected; with none both end at once.
  for (int32_t receives : {1, 0}) {
    SCOPED_TRACE(receives);
    L->MsgSent = MSG_TP_SENT;
    L->numReceiveCycles = receives;
    L->cntReceiveCycles = receives;
    PDU_HandleTPDataCon(channel(260), 0);
    EXPECT_EQ(L->MsgSent, receives != 0 ? MSG_TP_SENT : MSG_TP_DONE);
    EXPECT_EQ(PDU_bResponseExpected(channel(260)), receives != 0);
  }
}

// --- brought ComParams: backup and restore ---

TEST_F(StepUnits, RestoreGivesBackTheWholeUridTableOnlyWhenItChanged) {
  FW_LINK* L = open(0);
  Bytes table(3 * 22, 0);
  // Writes 10, 11 and 12 hex at offsets 3, 25 and 47, so that the three entries of 22 bytes
  // differ.
  for (int i = 0; i < 3; ++i) table[22 * i + 3] = static_cast<uint8_t>(0x10 + i);
  ASSERT_TRUE(PDU_SetURID_TABLE(0, 3, static_cast<uint32_t>(table.size()), table.data()));
  ASSERT_EQ(array_list_size(L->channels), 3);
  PDU_vBackupComParams(L);
  // The ComPrimitive brought one entry: the link has a single channel now.
  ASSERT_TRUE(PDU_SetURID_TABLE(0, 1, 22, table.data()));
  ASSERT_EQ(array_list_size(L->channels), 1);
  PDU_vRestoreComParams(L);
  EXPECT_EQ(array_list_size(L->channels), 3);
  EXPECT_EQ(L->uridCopyLength, table.size());
  // The restore gives up the backup copy, so none is left over for a later ComPrimitive.
  EXPECT_EQ(L->uridCopyBackup, nullptr);
}

TEST_F(StepUnits, RestoreGivesBackTheKw1281Block) {
  if (!kEngineHasKLine) GTEST_SKIP() << "no K-line links in this build";
  FW_LINK* L = open(386);
  L->application->w102.CP_P2Max = 1234;
  PDU_vBackupComParams(L);
  // Stands for a value brought by the ComPrimitive; the restore must replace it with the 1234
  // saved before.
  L->application->w102.CP_P2Max = 99;
  PDU_vRestoreComParams(L);
  EXPECT_EQ(uint32_t{L->application->w102.CP_P2Max}, 1234u);
}

TEST_F(StepUnits, RestoreTakesTheRepetitionLimitAndNoticesTesterPresentChanges) {
  FW_LINK* L = open(0);
  L->application->a163.CP_RepeatReqCountApp = 2;
  L->application->a163.CP_TesterPresentTime = 20000;
  PDU_vBackupComParams(L);
  L->application->a163.CP_TesterPresentTime = 5000;
  // A value that differs from the restored CP_RepeatReqCountApp of 2, so the check proves that the
  // restore sets the limit.
  L->maxNumberOfRequestRepetitions = 7;
  // With the timer cleared, its running state afterwards can only come from the restore, which
  // noticed that the time went from 5000 back to 20000.
  TIMER_vClear(&L->testerPresentTimer);
  PDU_vRestoreComParams(L);
  EXPECT_EQ(L->maxNumberOfRequestRepetitions, 2u);
  EXPECT_EQ(uint32_t{L->application->a163.CP_TesterPresentTime}, 20000u);
  EXPECT_EQ(L->testerPresentTimer.state, uint32_t{TIMER_RUNNING});  // made due
  EXPECT_TRUE(TIMER_bIsExpired(&L->testerPresentTimer));
}

}  // namespace
}  // namespace zv::step
