// An answer the ECU still owes to a ComPrimitive that has ended before its
// answer was in (cancelled, ended with an error inside its answer window,
// or sent as send-only). Nothing in an answer tells which request it
// belongs to, so the link's next request (and the engine's own tester
// present) waits until that answer is in, and dropped, or the ended
// request's answer window has passed. This is the one wait of its kind for
// every link type: the layers report what they see (the ended request
// confirmed, an answer whole, a response pending, an answer under way) and
// keep no window of their own.
//
// The window runs from the ended request's confirmation for P2max; each
// response pending starts it anew with P2*, but never past the ended
// ComPrimitive's completion limit (one P2* after the first response
// pending where the link has none). A P2max of FFFFFFFF bounds nothing and
// so holds nothing. A layer still taking in an answer holds the link too,
// until that answer is whole or has failed.
#include <algorithm>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"

namespace {

constexpr uint32_t kNoTime = 0xFFFFFFFFu;

// A raw CAN link in raw mode takes every frame of the bus as a result:
// nothing there tells an ECU's answer from other traffic, so it has no wait
// of this kind.
bool waitsForOwedAnswer(const FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16:
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_KW1281_KLINE: return true;
    case LINK_TYPE_RAW_CAN: return L->rawMode == 0;
    default: return false;
  }
}

uint32_t remaining(TIMER* t) { return t->state == TIMER_RUNNING ? TIMER_ulGetRemaining(t) : 0; }

// What is left of the running request's answer window: the application
// timer while it runs (P2max, or P2* after a response pending); a whole
// P2max when it does not (the answer has begun and the timer waits for its
// end).
uint32_t windowLeft(FW_LINK* L, uint32_t p2max) {
  if (L->ruw_ApplTimer.state == TIMER_RUNNING) return TIMER_ulGetRemaining(&L->ruw_ApplTimer);
  if (L->ruw_ApplTimer.state == TIMER_EXPIRED) return 0;
  return p2max;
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
// TP2.0 and TP1.6; FFFFFFFF (none) gives the response pending no wait of
// its own.
uint32_t p2Star(FW_LINK* L) {
  if (PDU_bHasA163(L)) return PDU_pApp(L)->a163.CP_P2Star;
  if (PDU_bHasA101(L)) return PDU_pApp(L)->a101.CP_P2Star;
  return kNoTime;
}

// The longest a ComPrimitive waits through response pendings: its
// completion time-out where 0x78 is handled with one, else one P2*.
uint32_t completionLimit(FW_LINK* L, uint32_t star) {
  if (PDU_bHasA163(L) && PDU_pApp(L)->a163.CP_RC78Handling == 1) return PDU_pApp(L)->a163.CP_RC78CompletionTimeout;
  if (PDU_bHasA101(L) && PDU_pApp(L)->a101.CP_RC78Handling == 1) return PDU_pApp(L)->a101.CP_RC78CompletionTimeout;
  return star;
}

// A stretch of the window, never past the wait's bound.
void startStretch(FW_LINK* L, uint32_t length) {
  if (L->owedLimit.state != TIMER_STOPPED) length = std::min(length, remaining(&L->owedLimit));
  TIMER_vStart(&L->owedTimer, length);
}

bool waiting(const FW_LINK* L) { return L->owedTimer.state != TIMER_STOPPED; }

void endWait(FW_LINK* L, const char* why) {
  PDU_LOG("%d the answer owed to an ended ComPrimitive %s: the next request may go out", L->linkNumber, why);
  PDU_vForgetOwedAnswer(L);
}

// KW1281 on K-line exchanges its blocks strictly in turn, each bounded by
// the protocol's own block and byte times (which end the connection when
// the ECU misses them): an exchange that lost its ComPrimitive is finished
// by the layer as an answer under way, and no window follows it.
bool windowAfterEnd(const FW_LINK* L) { return waitsForOwedAnswer(L) && L->linkType != LINK_TYPE_KW1281_KLINE; }

}  // namespace

void PDU_vAwaitOwedAnswer(FW_LINK* L) {
  if (!windowAfterEnd(L) || L->MsgSent != MSG_REQUEST || L->numSendCycles == 0) return;
  // In the P3 pause before its first hand-over the request is not out.
  if (L->delayTimer.state != TIMER_STOPPED && L->cntSendCycles != 0) {
    const USER_MSG* head = PDU_pHead(L);
    if (head != nullptr && head->count == 0) return;
  }
  const uint32_t p2max = PDU_ulGetApplTimeout(L);
  if (p2max == kNoTime) return;  // a window without end bounds nothing: no wait
  TIMER_vClear(&L->owedLimit);
  if (L->negRespCompletionTimer.state != TIMER_STOPPED && L->negRespType == NRC_PENDING)
    TIMER_vStart(&L->owedLimit, remaining(&L->negRespCompletionTimer));
  const bool unconfirmed = L->requestConfirmed == 0;
  uint32_t left = unconfirmed ? p2max : windowLeft(L, p2max);
  if (L->owedLimit.state != TIMER_STOPPED) left = std::min(left, remaining(&L->owedLimit));
  if (left == 0) {
    TIMER_vClear(&L->owedLimit);
    return;
  }
  L->owedAnswers = owedAnswerCount(L);
  L->owedHCop = L->hCop;
  L->owedP2Max = p2max;
  L->owedP2Star = p2Star(L);
  L->owedCompletion = completionLimit(L, L->owedP2Star);
  L->owedUnconfirmed = unconfirmed ? 1 : 0;
  PDU_LOG("%d hCop=0x%02lx ended before its answer: the next request waits up to %lu for it%s", L->linkNumber,
          ulong_(L->hCop), ulong_(left), unconfirmed ? " (from its confirmation)" : "");
  TIMER_vStart(&L->owedTimer, left);
}

bool PDU_bOwedAnswerHolds(FW_LINK* L, uint32_t nextHCop) {
  // Only whole answers are handed on: one that has begun is taken to its
  // end, whoever it was for, before the next request goes out.
  if (waitsForOwedAnswer(L) && answerUnderWay(L)) return true;
  if (!waiting(L)) return false;
  if (nextHCop == L->owedHCop && nextHCop != PDU_NO_HCOP) {
    // The next cycle of the same repeated ComPrimitive keeps its period;
    // it starts its own window at its confirmation.
    endWait(L, "gives way to the next cycle of its ComPrimitive");
    return false;
  }
  if (L->owedLimit.state != TIMER_STOPPED && TIMER_bIsExpired(&L->owedLimit)) {
    endWait(L, "did not come within the ComPrimitive's completion limit");
    return false;
  }
  if (!TIMER_bIsExpired(&L->owedTimer)) return true;
  endWait(L, "did not come within its window");
  return false;
}

void PDU_vOwedRequestConfirmed(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  if (L == nullptr || !waiting(L) || L->owedUnconfirmed == 0 || L->MsgSent != MSG_IDLE) return;
  L->owedUnconfirmed = 0;
  PDU_LOG("%d the ended request is out: its answer is awaited for P2max from now", L->linkNumber);
  startStretch(L, L->owedP2Max);
}

bool PDU_bTakeOwedAnswer(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  FW_LINK* L = ch->link;
  if (!waiting(L) || L->MsgSent != MSG_IDLE) return false;
  if (L->owedUnconfirmed != 0) {
    // Before the ended request was out: no answer to it.
    PDU_LOG("%d response before the ended request went out dropped (%lu bytes)", L->linkNumber, ulong_(length));
    return true;
  }
  if (L->owedP2Star != kNoTime && data != nullptr && PDU_bIsResponsePending(ch, data, length)) {
    PDU_vOwedAnswerPending(ch);
    return true;
  }
  PDU_vOwedAnswerIn(ch);
  return true;
}

void PDU_vOwedAnswerIn(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  if (!waiting(L) || L->MsgSent != MSG_IDLE) return;
  PDU_LOG("%d answer of an ended ComPrimitive taken and dropped", L->linkNumber);
  if (L->owedUnconfirmed == 0 && L->owedAnswers > 0 && --L->owedAnswers == 0) endWait(L, "is in");
}

void PDU_vOwedAnswerPending(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  const uint32_t star = L->owedP2Star;
  if (!waiting(L) || L->MsgSent != MSG_IDLE || L->owedUnconfirmed != 0 || star == kNoTime) return;
  if (L->owedLimit.state == TIMER_STOPPED) TIMER_vStart(&L->owedLimit, L->owedCompletion);
  PDU_LOG("%d response pending for an ended ComPrimitive: its answer is awaited for P2* (%lu left of its limit)",
          L->linkNumber, ulong_(remaining(&L->owedLimit)));
  startStretch(L, star);
}

void PDU_vAnswerWindowBroken(PROT_CHANNEL* ch) {
  if (ch == nullptr || ch->link == nullptr || ch->link->requestConfirmed == 0) return;
  PDU_vAwaitOwedAnswer(ch->link);
}

bool PDU_bAnswerOwed(FW_LINK* L) { return L != nullptr && waiting(L) && L->MsgSent == MSG_IDLE; }

void PDU_vForgetOwedAnswer(FW_LINK* L) {
  TIMER_vClear(&L->owedTimer);
  TIMER_vClear(&L->owedLimit);
  L->owedAnswers = 0;
  L->owedHCop = PDU_NO_HCOP;
  L->owedUnconfirmed = 0;
  L->owedP2Max = L->owedP2Star = L->owedCompletion = 0;
}
