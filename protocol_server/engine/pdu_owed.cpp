// An answer the ECU still owes to a ComPrimitive that has ended before its
// answer was in (cancelled, ended with an error inside its answer window,
// or sent as send-only). On the link types below nothing in an answer tells
// which request it belongs to, so the link's next request (and the
// engine's own tester present) waits until that answer is in, and dropped,
// or the ended request's answer window (P2max, P2* after a response
// pending) has passed. A layer still taking in an answer holds the link
// too, until that answer is whole or has failed.
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"

namespace {

constexpr uint32_t kNoTime = 0xFFFFFFFFu;

// The link types whose next request waits for an owed answer. A raw CAN
// link in raw mode takes every frame of the bus as a result: nothing there
// tells an ECU's answer from other traffic, so it has no wait of this kind.
bool waitsForOwedAnswer(const FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_TP16: return true;
    case LINK_TYPE_RAW_CAN: return L->rawMode == 0;
    default: return false;
  }
}

// What is left of the running request's answer window: the application
// timer while it runs (P2max, or P2* after a response pending); a whole
// P2max when it does not (the request is not confirmed yet, or the answer
// has begun and the timer waits for its end).
// A window without a time (FFFFFFFF) bounds nothing: there is no wait.
uint32_t windowLeft(FW_LINK* L) {
  if (L->ruw_ApplTimer.state == TIMER_RUNNING) return TIMER_ulGetRemaining(&L->ruw_ApplTimer);
  if (L->ruw_ApplTimer.state == TIMER_EXPIRED) return 0;
  const uint32_t p2 = PDU_ulGetApplTimeout(L);
  return p2 != kNoTime ? p2 : 0;
}

bool answerUnderWay(FW_LINK* L) {
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) {
    PROT_CHANNEL* ch = PDU_pChannel(L, i);
    if (ch != nullptr && PDU_ulLayerControl(ch, PDU_CTL_ANSWER_UNDER_WAY) != 0) return true;
  }
  return false;
}

// The answers whose arrival ends the wait early: those a physical request
// still expects, one for a send-only one; a functional request's answers
// have no count, its wait ends with the window.
int32_t owedAnswerCount(const FW_LINK* L) {
  if (L->requestMode == REQUEST_MODE_FUNCTIONAL) return 0;
  if (L->numReceiveCycles == 0) return 1;
  return L->cntReceiveCycles > 0 ? L->cntReceiveCycles : 0;
}

// The answer time after a response pending: A163's P2*, or A101's on
// TP1.6; FFFFFFFF (none) gives the response pending no wait of its own.
uint32_t p2Star(FW_LINK* L) {
  if (PDU_bHasA163(L)) return PDU_pApp(L)->a163.CP_P2Star;
  if (PDU_bHasA101(L)) return PDU_pApp(L)->a101.CP_P2Star;
  return kNoTime;
}

void endWait(FW_LINK* L, const char* why) {
  PDU_LOG("%d the answer owed to an ended ComPrimitive %s: the next request may go out", L->linkNumber, why);
  TIMER_vClear(&L->owedTimer);
  L->owedAnswers = 0;
}

}  // namespace

void PDU_vAwaitOwedAnswer(FW_LINK* L) {
  if (!waitsForOwedAnswer(L) || L->MsgSent != MSG_REQUEST || L->numSendCycles == 0) return;
  // In the P3 pause before its first hand-over the request is not out.
  if (L->delayTimer.state != TIMER_STOPPED && L->cntSendCycles != 0) {
    const USER_MSG* head = PDU_pHead(L);
    if (head != nullptr && head->count == 0) return;
  }
  const uint32_t left = windowLeft(L);
  if (left == 0 && !answerUnderWay(L)) return;
  L->owedAnswers = owedAnswerCount(L);
  PDU_LOG("%d hCop=0x%02lx ended before its answer: the next request waits up to %lu for it", L->linkNumber,
          ulong_(L->hCop), ulong_(left));
  TIMER_vStart(&L->owedTimer, left);
}

bool PDU_bOwedAnswerHolds(FW_LINK* L) {
  // Only whole answers are handed on: one that has begun is taken to its
  // end, whoever it was for, before the next request goes out.
  if (waitsForOwedAnswer(L) && answerUnderWay(L)) return true;
  if (L->owedTimer.state == TIMER_STOPPED) return false;
  if (!TIMER_bIsExpired(&L->owedTimer)) return true;
  endWait(L, "did not come within its window");
  return false;
}

bool PDU_bTakeOwedAnswer(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  FW_LINK* L = ch->link;
  if (L->owedTimer.state == TIMER_STOPPED || L->MsgSent != MSG_IDLE) return false;
  if (p2Star(L) != kNoTime && PDU_bIsResponsePending(ch, data, length)) {
    PDU_vOwedAnswerPending(ch);
    return true;
  }
  PDU_LOG("%d answer of an ended ComPrimitive taken and dropped (%lu bytes)", L->linkNumber, ulong_(length));
  if (L->owedAnswers > 0 && --L->owedAnswers == 0) endWait(L, "is in");
  return true;
}

void PDU_vOwedAnswerPending(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  const uint32_t wait = p2Star(L);
  if (L->owedTimer.state == TIMER_STOPPED || L->MsgSent != MSG_IDLE || wait == kNoTime) return;
  PDU_LOG("%d response pending for an ended ComPrimitive: its answer is awaited for P2*", L->linkNumber);
  TIMER_vStart(&L->owedTimer, wait);
}
