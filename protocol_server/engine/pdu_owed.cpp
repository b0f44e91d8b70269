// An answer the ECU still owes to a ComPrimitive that has ended before its
// answer was in (cancelled, closed with its link, ended with an error
// inside its answer window, or sent as send-only). Nothing in an answer
// tells which request it belongs to, so the link's next request, every
// ComParam command and the engine's own tester present wait until that
// answer is in, and dropped, or the ended request's answer window has
// passed. This is the one wait of its kind for every link type, and all
// its state is here: the layers report what they see (pdu_response.h) and
// keep none of it.
//
// The wait belongs to the ComPrimitive that ended, never to its hCop, which
// the client may use again at once: only a further cycle of that same
// repeated ComPrimitive (the engine's run identity of its message) passes.
// It is owed on the bus, so a close and a reopen of the link on the same
// controller keep it.
//
// The window runs from the ended request's confirmation for P2max; each
// response pending starts it anew with P2*, but never past the ended
// ComPrimitive's completion limit (one P2* after the first response
// pending where the link has none). Under a P2max of FFFFFFFF ("no limit")
// the window lasts until the answer is in, and at most the link type's
// built-in P2* (its built-in P2max where it has no P2*), and never beyond
// the link's tester present period where the engine keeps the ECU's session
// with one. A response whose first frame was on the bus before that confirmation is no answer to the
// ended request, wherever it ends. An answer under way holds the link until
// it is whole or the layer cannot place it, and at most that same built-in
// time from its first frame.
#include <algorithm>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"

namespace {

constexpr uint32_t kNoTime = 0xFFFFFFFFu;
// Two bus times further apart than this tell nothing of their order: the
// device's clock wraps (after 71 minutes) and starts anew with the channel.
constexpr uint32_t kBusOrderWindowUs = 60u * 1000u * 1000u;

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

// The answer times the link type has built in, from the ComParam table's
// defaults.
template <typename Record>
const Record& builtIn(const comparam_Set& set) {
  static Record record = [&set] {
    Record r{};
    comparam_vLoadDefaults(set, reinterpret_cast<uint8_t*>(&r));
    return r;
  }();
  return record;
}

// The longest the engine waits for an owed answer where the link sets no
// limit, and for an answer under way: the link type's built-in P2*, its
// built-in P2max where it has no P2*. KW1281 on TP1.6 has no built-in
// answer time of its own: it answers over TP1.6, whose own is taken.
uint32_t builtInBound(const FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_KW1281_KLINE: return builtIn<comparam_A163>(comparam_setA163).CP_P2Star;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16: return builtIn<comparam_A101>(comparam_setA101).CP_P2Star;
    case LINK_TYPE_RAW_CAN: return builtIn<comparam_R45>(comparam_setR45).CP_P2Max;
    default: return 0;
  }
}

// The longest the engine waits for an owed answer where the link sets no
// limit: the built-in time, but never longer than the link's own tester
// present period where the engine keeps the ECU's session with one (the
// hold would otherwise cost the session: an ECU ends it after a few
// seconds without a message, less than the built-in P2*).
uint32_t noLimitBound(FW_LINK* L) {
  uint32_t bound = builtInBound(L);
  uint32_t period = 0;
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: {
      const comparam_A163& a = PDU_pApp(L)->a163;
      if (a.CP_TesterPresentHandling != 0) period = a.CP_TesterPresentTime;
      break;
    }
    case LINK_TYPE_TP16: {
      const comparam_A101& a = PDU_pApp(L)->a101;
      if (a.CP_TesterPresentHandling != 0) period = a.CP_TesterPresentTime;
      break;
    }
    case LINK_TYPE_KW1281_TP16: {
      const comparam_K63& a = PDU_pApp(L)->k63;
      if (a.CP_TesterPresentHandling != 0) period = a.CP_TesterPresentTime;
      break;
    }
    default: break;
  }
  return period != 0 ? std::min(bound, period) : bound;
}

// What is left of the running request's answer window: the application
// timer while it runs (P2max, or P2* after a response pending); when it
// does not (a message has begun and the timer waits for its end), a whole
// P2max, or a whole P2* in a response-pending chain: the ECU that said its
// answer is pending may take that long still.
uint32_t windowLeft(FW_LINK* L, uint32_t p2max, uint32_t star) {
  if (L->ruw_ApplTimer.state == TIMER_RUNNING) return TIMER_ulGetRemaining(&L->ruw_ApplTimer);
  if (L->ruw_ApplTimer.state == TIMER_EXPIRED) return 0;
  if (L->negRespType == NRC_PENDING && star != kNoTime) return std::max(p2max, star);
  return p2max;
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

void endAnswerUnderWay(FW_LINK* L) {
  L->answerBegun = 0;
  L->answerEarly = 0;
  L->answerBegunKnown = 0;
  TIMER_vClear(&L->answerTimer);
}

// KW1281 on K-line exchanges its blocks strictly in turn, each bounded by
// the protocol's own block and byte times (which end the connection when
// the ECU misses them): an exchange that lost its ComPrimitive is finished
// by the layer as an answer under way, and no window follows it.
bool windowAfterEnd(const FW_LINK* L) { return waitsForOwedAnswer(L) && L->linkType != LINK_TYPE_KW1281_KLINE; }

bool before(uint32_t a, uint32_t b) {
  const uint32_t gap = a - b;
  return static_cast<int32_t>(gap) < 0 && b - a <= kBusOrderWindowUs;
}

// An answer that was already on the bus when the ended request went out
// (its first frame before that request's confirmation) answers something
// else: the late answer to an earlier request, or a second one.
bool begunBeforeEndedRequest(const FW_LINK* L) {
  if (L->answerBegun == 0) return false;
  if (L->answerEarly != 0) return true;
  return L->answerBegunKnown != 0 && L->owedConfirmedKnown != 0 && before(L->answerBegunAt, L->owedConfirmedAt);
}

// The running request has been handed over and its layer has not said it
// is out.
bool runningNotOut(const FW_LINK* L) {
  return L->MsgSent == MSG_REQUEST && L->requestConfirmed == 0 && L->requestOut == 0;
}

// The link types whose layers report their requests' confirmations: the
// KW1281 ones exchange blocks strictly in turn and report none.
bool confirmsItsRequests(const FW_LINK* L) {
  return waitsForOwedAnswer(L) && L->linkType != LINK_TYPE_KW1281_KLINE && L->linkType != LINK_TYPE_KW1281_TP16;
}

// A response is no answer to the running request when it began on the bus
// before that request's confirmation (reported before it, or stamped
// before it), or is whole before the request is out at all. A set-up's
// answer may come without a request (a K-line initialisation).
bool answerBeforeRunningRequest(const FW_LINK* L) {
  if (L->MsgSent != MSG_REQUEST || !confirmsItsRequests(L) || L->rub_CopType == PDU_COPT_STARTCOMM) return false;
  if (L->numSendCycles == 0) return false;  // receive-only: nothing goes out
  if (runningNotOut(L)) return true;
  if (L->answerBegun == 0) return false;
  if (L->answerEarly != 0) return true;
  return L->answerBegunKnown != 0 && L->confirmedKnown != 0 && before(L->answerBegunAt, L->confirmedAt);
}

// An answer under way holds the link, within its bound.
bool answerUnderWay(FW_LINK* L) {
  if (L->answerBegun == 0) return false;
  if (!TIMER_bIsExpired(&L->answerTimer)) return true;
  PDU_LOG("%d the answer under way was not whole within %lu: the link goes on without it", L->linkNumber,
          ulong_(builtInBound(L)));
  endAnswerUnderWay(L);
  return false;
}

// KW1281 on K-line does not report its answer's start yet: it finishes an
// exchange that lost its ComPrimitive itself and answers this query while
// it does.
bool layerAnswerUnderWay(FW_LINK* L) {
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) {
    PROT_CHANNEL* ch = PDU_pChannel(L, i);
    if (ch != nullptr && PDU_ulLayerControl(ch, PDU_CTL_ANSWER_UNDER_WAY) != 0) return true;
  }
  return false;
}

void confirmed(PROT_CHANNEL* ch, uint32_t busTime) {
  FW_LINK* L = ch->link;
  if (L->MsgSent == MSG_REQUEST) {
    L->requestOut = 1;
    L->confirmedKnown = busTime != PDU_NO_BUS_TIME ? 1 : 0;
    L->confirmedAt = busTime;
    return;
  }
  if (!waiting(L) || L->owedUnconfirmed == 0 || L->MsgSent != MSG_IDLE) return;
  L->owedUnconfirmed = 0;
  L->owedConfirmedKnown = busTime != PDU_NO_BUS_TIME ? 1 : 0;
  L->owedConfirmedAt = busTime;
  PDU_LOG("%d the ended request is out: its answer is awaited for %lu from now", L->linkNumber,
          ulong_(L->owedP2Max));
  startStretch(L, L->owedP2Max);
}

void begun(PROT_CHANNEL* ch, uint32_t busTime) {
  FW_LINK* L = ch->link;
  L->answerBegun = 1;
  L->answerEarly = (runningNotOut(L) ||
                    (waiting(L) && L->owedUnconfirmed != 0))
                       ? 1
                       : 0;
  L->answerBegunKnown = busTime != PDU_NO_BUS_TIME ? 1 : 0;
  L->answerBegunAt = busTime;
  TIMER_vStart(&L->answerTimer, builtInBound(L));
}

// A frame that cannot be placed ends the answer under way (it was the
// answer's, cut or broken: the ECU has given it); with none under way it
// breaks the running request's answer window, and the ECU may still send
// the answer.
void unplaced(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  const bool answerEnds = L->answerBegun != 0;
  endAnswerUnderWay(L);
  if (!answerEnds && L->MsgSent == MSG_REQUEST && L->requestConfirmed != 0) PDU_vAwaitOwedAnswer(L);
}

void answerIn(FW_LINK* L) {
  PDU_LOG("%d answer of an ended ComPrimitive taken and dropped", L->linkNumber);
  if (L->owedUnconfirmed == 0 && L->owedAnswers > 0 && --L->owedAnswers == 0) endWait(L, "is in");
}

void answerPending(FW_LINK* L) {
  const uint32_t star = L->owedP2Star;
  if (L->owedLimit.state == TIMER_STOPPED) TIMER_vStart(&L->owedLimit, L->owedCompletion);
  PDU_LOG("%d response pending for an ended ComPrimitive: its answer is awaited for P2* (%lu left of its limit)",
          L->linkNumber, ulong_(remaining(&L->owedLimit)));
  startStretch(L, star);
}

}  // namespace

void PDU_vAwaitOwedAnswer(FW_LINK* L) {
  if (!windowAfterEnd(L) || L->MsgSent != MSG_REQUEST || L->numSendCycles == 0) return;
  // In the P3 pause before its first hand-over the request is not out.
  if (L->delayTimer.state != TIMER_STOPPED && L->cntSendCycles != 0) {
    const USER_MSG* head = PDU_pHead(L);
    if (head != nullptr && head->count == 0) return;
  }
  uint32_t p2max = PDU_ulGetApplTimeout(L);
  const bool noLimit = p2max == kNoTime;
  if (noLimit) p2max = noLimitBound(L);  // until the answer is in, within the built-in time
  TIMER_vClear(&L->owedLimit);
  if (L->negRespCompletionTimer.state != TIMER_STOPPED && L->negRespType == NRC_PENDING)
    TIMER_vStart(&L->owedLimit, remaining(&L->negRespCompletionTimer));
  const bool unconfirmed = L->requestConfirmed == 0 && L->requestOut == 0;
  uint32_t left = unconfirmed ? p2max : windowLeft(L, p2max, p2Star(L));
  if (noLimit) left = std::min(left, p2max);  // the application timer runs without end
  if (L->owedLimit.state != TIMER_STOPPED) left = std::min(left, remaining(&L->owedLimit));
  if (left == 0) {
    TIMER_vClear(&L->owedLimit);
    return;
  }
  const USER_MSG* head = PDU_pHead(L);
  L->owedAnswers = owedAnswerCount(L);
  L->owedRun = head != nullptr ? head->run : 0;
  L->owedP2Max = p2max;
  L->owedP2Star = p2Star(L);
  L->owedCompletion = completionLimit(L, L->owedP2Star);
  L->owedUnconfirmed = unconfirmed ? 1 : 0;
  L->owedConfirmedKnown = unconfirmed ? 0 : L->confirmedKnown;
  L->owedConfirmedAt = L->confirmedAt;
  L->owedController = L->controllerNumber;
  PDU_LOG("%d hCop=0x%02lx ended before its answer: the next request waits up to %lu for it%s%s", L->linkNumber,
          ulong_(L->hCop), ulong_(left), unconfirmed ? " (from its confirmation)" : "",
          noLimit ? " (no limit set: the built-in time)" : "");
  TIMER_vStart(&L->owedTimer, left);
}

void PDU_vOwedRequestHandedOver(FW_LINK* L) {
  L->requestOut = 0;
  L->confirmedKnown = 0;
}

bool PDU_bOwedAnswerHolds(FW_LINK* L, const USER_MSG* next) {
  if (!waitsForOwedAnswer(L)) return false;
  // Only whole answers are handed on: one that has begun is taken to its
  // end, whoever it was for, before the next request goes out.
  if (answerUnderWay(L) || layerAnswerUnderWay(L)) return true;
  if (!waiting(L)) return false;
  if (next != nullptr && L->owedRun != 0 && next->run == L->owedRun) {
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

void PDU_vLayerEvent(PROT_CHANNEL* ch, PDU_LAYER_EVENT event, uint32_t busTime) {
  if (ch == nullptr || ch->link == nullptr) return;
  switch (event) {
    case PDU_EVENT_CONFIRMED: confirmed(ch, busTime); return;
    case PDU_EVENT_BEGUN: begun(ch, busTime); return;
    case PDU_EVENT_UNPLACED: unplaced(ch); return;
  }
}

bool PDU_bTakeOwedAnswer(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  FW_LINK* L = ch->link;
  const bool early = begunBeforeEndedRequest(L);
  const bool beforeRunning = answerBeforeRunningRequest(L);
  endAnswerUnderWay(L);
  if (beforeRunning) {
    PDU_LOG("%d response begun before the running request went out dropped (%lu bytes)", L->linkNumber,
            ulong_(length));
    return true;
  }
  if (!waiting(L) || L->MsgSent != MSG_IDLE) return false;
  if (L->owedUnconfirmed != 0 || early) {
    PDU_LOG("%d response begun before the ended request went out dropped (%lu bytes)", L->linkNumber,
            ulong_(length));
    return true;
  }
  if (L->owedP2Star != kNoTime && data != nullptr && PDU_bIsResponsePending(ch, data, length)) {
    answerPending(L);
    return true;
  }
  answerIn(L);
  return true;
}

bool PDU_bAnswerOwed(FW_LINK* L) { return L != nullptr && waiting(L) && L->MsgSent == MSG_IDLE; }

void PDU_vOwedWaitAtClose(FW_LINK* L) {
  // A request on its way ends with the link; the ECU still owes its answer.
  PDU_vAwaitOwedAnswer(L);
  endAnswerUnderWay(L);
}

void PDU_vOwedWaitAtOpen(FW_LINK* L) {
  L->requestOut = 0;
  L->confirmedKnown = 0;
  endAnswerUnderWay(L);
  if (!waiting(L)) return;
  if (L->owedController == L->controllerNumber) {
    PDU_LOG("%d opened again while an answer is owed on its bus: the wait goes on", L->linkNumber);
    return;
  }
  PDU_vForgetOwedAnswer(L);
}

void PDU_vForgetOwedAnswer(FW_LINK* L) {
  TIMER_vClear(&L->owedTimer);
  TIMER_vClear(&L->owedLimit);
  L->owedAnswers = 0;
  L->owedRun = 0;
  L->owedUnconfirmed = 0;
  L->owedConfirmedKnown = 0;
  L->owedP2Max = L->owedP2Star = L->owedCompletion = 0;
}
