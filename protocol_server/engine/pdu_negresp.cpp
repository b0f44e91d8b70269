// Negative responses 0x78 (response pending), 0x21 (busy, repeat request)
// and 0x23 (routine not complete), handled as CP_RC78Handling,
// CP_RC21Handling and CP_RC23Handling say: 0 not handled, 1 with a
// completion time-out, 2 without. One variant for the A163 links (ISO
// 15765-2, KWP2000 on K-line), one for the A101 links (TP2.0, TP1.6).
#include <algorithm>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"

namespace {

// Decides whether a received 7F response keeps the running request alive. Both handlers filter on
// MsgSent and link type, extract the response code and look up its rule; they return 1 when they
// have taken the response and 0 when they have not. A pending code restarts the application timer
// with P2*, while the two repeat codes stop it and schedule the request again after a pause. The
// completion timer and negRespType in the link carry the state from one negative response to the
// next, so the timer is judged before negRespType is overwritten.
constexpr uint32_t NOT_SET = 0xFFFFFFFFu;
const char* const kTPNeg = "PDU_HandleTPNegativeResponse";

// The handling ComParams of one code, whichever set holds them.
struct NrcRule {
  uint8_t handling;
  uint32_t completionTimeout;
  uint32_t requestTime;  // 0x21 and 0x23
};

// Both application sets name these fields alike, so one template serves A163 and A101. Other codes
// get handling 0, which the handlers treat as not handled.
template <typename Set>
NrcRule ruleOf(const Set& a, uint8_t code) {
  switch (code) {
    case NRC_PENDING: return {a.CP_RC78Handling, a.CP_RC78CompletionTimeout, 0};
    case NRC_BUSY_REPEAT: return {a.CP_RC21Handling, a.CP_RC21CompletionTimeout, a.CP_RC21RequestTime};
    case NRC_NOT_COMPLETE:
      return {a.CP_RC23Handling, a.CP_RC23CompletionTimeout, a.CP_RC23RequestTime};
    default: return {0, 0, 0};
  }
}

// Handling 1 of 0x78: (re)start the completion timer unless it already
// runs for 0x78 (or for no code at all).
void startCompletion78(FW_LINK* L, uint32_t timeout) {
  // The limit counts from the first 0x78: a second one leaves the timer alone, while a 0x78 after
  // a 0x21 starts it anew. An expired timer is not stopped either, so a further 0x78 does not
  // revive it.
  if (L->negRespCompletionTimer.state == TIMER_STOPPED ||
      (L->negRespType != NRC_PENDING && L->negRespType != 0)) {
    TIMER_vStart(&L->negRespCompletionTimer, timeout);
    L->negRespType = NRC_PENDING;
  }
}

// Handling 1 of 0x21 / 0x23: (re)start it unless it runs for this code.
void startCompletionRepeat(FW_LINK* L, uint8_t code, uint32_t timeout) {
  // Unlike the 0x78 case, a timer running under type 0 is restarted here.
  if (L->negRespCompletionTimer.state == TIMER_STOPPED || L->negRespType != code) {
    TIMER_vStart(&L->negRespCompletionTimer, timeout);
    L->negRespType = code;
  }
}

// The request goes out again after max(P3, request time).
uint8_t scheduleRepeat(FW_LINK* L, PROT_CHANNEL* ch, uint8_t code, uint32_t pause, bool minus2Rule) {
  USER_MSG* head = PDU_pHead(L);
  if (head == nullptr) return 1;
  PDU_vAddPendingChannel(L, ch);
  L->negRespType = code;
  // No answer is awaited during the pause; the delay timer takes over from the application timer.
  TIMER_vClear(&L->ruw_ApplTimer);
  // A pause already running keeps its end, so a second busy response does not push the repetition
  // back.
  if (L->delayTimer.state != TIMER_RUNNING) TIMER_vStart(&L->delayTimer, pause);
  if (minus2Rule && L->numReceiveCycles == -2) L->applTimerStarted = 0;
  // Adds one send cycle for the repetition: 0 becomes 1. A negative count is left as it is.
  if (L->cntSendCycles >= 0) L->cntSendCycles += 1;
  head->negRespCount = static_cast<uint16_t>(head->negRespCount + 1);
  // A zero count marks the request as not handed over. Until it goes out again, activeSid finds no
  // identifier, and PDU_vAwaitOwedAnswer sees that no answer is owed during the pause.
  head->count = 0;
  L->repeat = 1;
  return 1;
}

void countNegativeResponse(FW_LINK* L) {
  USER_MSG* head = PDU_pHead(L);
  if (head != nullptr) head->negRespCount = static_cast<uint16_t>(head->negRespCount + 1);
}

// The active service identifier that a negative response must carry; false
// when there is none to compare with.
bool activeSid(FW_LINK* L, uint8_t& sid) {
  // A tester present is compared with its configured message, not with the queue's head, which may
  // be another request or missing.
  if (L->MsgSent == MSG_TP_SENT) {
    const comparam_A163& a = PDU_pApp(L)->a163;
    if (a.TesterPresentMessageLength == 0) {
      PDU_LOG("%d %s: comparam_ApplicationLayer->TesterPresentMessageLength == 0", L->linkNumber,
              kTPNeg);
      return false;
    }
    sid = a.CP_TesterPresentMessage[0];
    return true;
  }
  USER_MSG* head = PDU_pHead(L);
  PDU_COP_VIEW view;
  if (head == nullptr) {
    PDU_LOG("%d %s: chunk == NULL", L->linkNumber, kTPNeg);
    return false;
  }
  if (head->data == nullptr || !PDU_bCheckCopMessage(head, &view) || view.dataSize == 0) {
    PDU_LOG("%d %s: chunk->data == NULL", L->linkNumber, kTPNeg);
    return false;
  }
  if (head->count == 0) {
    PDU_LOG("%d %s: chunk->count == 0", L->linkNumber, kTPNeg);
    return false;
  }
  sid = view.data[0];
  return true;
}

// The response code of a negative response, at CP_RCByteOffset (the last
// byte when it is not set, byte 2 when it lies outside); false when the
// response carries none.
bool responseCode(const comparam_A163& a, const uint8_t* data, uint32_t length, uint8_t& code) {
  // For 7F 31 78, an unset offset picks byte 2 (0x78), and offset 9 falls back to byte 2 as well.
  // length must be at least 1; both callers ensure 2.
  const uint32_t offset = a.CP_RCByteOffset;
  if (offset == NOT_SET) {
    code = data[length - 1];
  } else if (offset == 0 || offset >= length) {
    if (length < 3) return false;  // 7F xx carries no code
    code = data[2];
  } else {
    code = data[offset];
  }
  return true;
}

}  // namespace

// Only a query: it changes no timer and ignores MsgSent and CP_RC78Handling, so
// PDU_bTakeOwedAnswer can use it on a link that is already idle.
bool PDU_bIsResponsePending(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  if (ch == nullptr || ch->link == nullptr || data == nullptr || length < 2 || data[0] != 0x7F ||
      !PDU_bHasA163(ch->link))
    return false;
  uint8_t code = 0;
  return responseCode(PDU_pApp(ch->link)->a163, data, length, code) && code == NRC_PENDING;
}

uint8_t PDU_HandleTPNegativeResponse(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length,
                                     uint8_t checkSid) {
  FW_LINK* L = ch->link;
  if ((L->MsgSent != MSG_REQUEST && L->MsgSent != MSG_TP_SENT) || data == nullptr || length < 2 ||
      data[0] != 0x7F || !PDU_bHasA163(L))
    return 0;
  if (!kEngineHasKLine) checkSid = 1;  // the Vector build always checks the SID
  if (checkSid != 0) {
    uint8_t sid = 0;
    if (!activeSid(L, sid)) return 0;
    if (data[1] != sid) {
      PDU_LOG("%d %s: SID 0x%02x != ActiveSID 0x%02x", L->linkNumber, kTPNeg, data[1], sid);
      return 0;
    }
  }
  const comparam_A163& a = PDU_pApp(L)->a163;
  uint8_t code = 0;
  if (!responseCode(a, data, length, code)) return 0;
  PDU_LOG("%d %s: RcByte = 0x%02x", L->linkNumber, kTPNeg, code);
  const NrcRule rule = ruleOf(a, code);
  if (code == NRC_PENDING) {
    // Must run before negRespType is set below: it compares the old type to tell a new chain of
    // pending responses from a running one.
    if (rule.handling == 1) startCompletion78(L, rule.completionTimeout);
    if (rule.handling != 1 && rule.handling != 2) return 0;
    PDU_vAddPendingChannel(L, ch);
    L->negRespType = NRC_PENDING;
    TIMER_vStart(&L->ruw_ApplTimer, a.CP_P2Star);
    PDU_LOG("%d new ApplTimer %lu after rc78, negRespCompl.: %ld, MsgSent: %d, sendtype: %d",
            L->linkNumber, ulong_(a.CP_P2Star),
            long(TIMER_ulGetRemaining(&L->negRespCompletionTimer)), L->MsgSent, L->sendtype);
    if (L->numReceiveCycles == -2) L->applTimerStarted = 0;
    if (L->MsgSent == MSG_TP_SENT && L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
    countNegativeResponse(L);
    return 1;
  }
  if (code != NRC_BUSY_REPEAT && code != NRC_NOT_COMPLETE) return 0;
  // A tester present is not repeated on 0x21 or 0x23; at most its period restarts, and the
  // response stays unhandled.
  if (L->MsgSent == MSG_TP_SENT) {
    if (L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
    return 0;
  }
  if (rule.handling == 1) startCompletionRepeat(L, code, rule.completionTimeout);
  if (rule.handling != 1 && rule.handling != 2) return 0;
  // A set CP_P3Min wins over the mode-specific times. With it unset, a physical P3 of 50 and a
  // request time of 10 give a pause of 50.
  const uint32_t p3 = a.CP_P3Min != NOT_SET ? a.CP_P3Min
                      : L->requestMode == REQUEST_MODE_FUNCTIONAL ? a.CP_P3Func
                                                                  : a.CP_P3Phys;
  return scheduleRepeat(L, ch, code, std::max(p3, rule.requestTime), true);
}

uint8_t PDU_HandleNegResp(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  FW_LINK* L = ch->link;
  if (L->MsgSent != MSG_REQUEST || !PDU_bHasA101(L) || data == nullptr) return 0;
  // Two bytes precede the response here, so 7F stands at index 2 and its code normally at index 4.
  const uint32_t minimum = L->linkType == LINK_TYPE_TP20 ? 4 : 5;
  if (length < minimum || data[2] != 0x7F) return 0;
  const comparam_A101& a = PDU_pApp(L)->a101;
  // Offsets count from the 7F byte, so offset 2 gives position 4. The 64-bit sum keeps a huge
  // offset from wrapping: FFFFFFFE plus 2 would be 0 in 32 bits. Position 2 is the 7F itself and
  // is refused.
  const uint64_t position = a.CP_RCByteOffset == NOT_SET ? 4 : uint64_t{a.CP_RCByteOffset} + 2;
  if (position >= length || position == 2) return 0;
  const uint8_t code = data[position];
  const NrcRule rule = ruleOf(a, code);
  const bool handled = (code == NRC_PENDING || code == NRC_BUSY_REPEAT || code == NRC_NOT_COMPLETE) &&
                       (rule.handling == 1 || rule.handling == 2);
  if (!handled) {
    // The report does not make the response handled: 0 is returned either way, but the application
    // timer is cleared only with the report.
    if (a.CP_ReportNegResp == 1) {
      PDU_PutUserMsg_ACK(PDU_uwLink(L), L->linkType == LINK_TYPE_TP16 ? 2501 : 6112, L->hCop,
                         PDU_HCOP_LINK);
      TIMER_vClear(&L->ruw_ApplTimer);
    }
    return 0;
  }
  if (code == NRC_PENDING) {
    if (rule.handling == 1) {
      PDU_LOG("Handle Neg-Resp 0x78 CP_RC78Handling=1");
      startCompletion78(L, rule.completionTimeout);
      PDU_LOG("Handle Neg-Resp 0x78 START Completion timer %ld",
              long(TIMER_ulGetRemaining(&L->negRespCompletionTimer)));
    }
    // Handling 1 continues here too, so this line is logged for both handlings.
    PDU_LOG("Handle Neg-Resp 0x78 CP_RC78Handling=2");
    PDU_vAddPendingChannel(L, ch);
    L->negRespType = NRC_PENDING;
    TIMER_vStart(&L->ruw_ApplTimer, a.CP_P2Star);
    countNegativeResponse(L);
    PDU_ulLayerControl(ch, PDU_CTL_NRC_ARRIVED, code);
    return 1;
  }
  const bool busy = code == NRC_BUSY_REPEAT;
  if (rule.handling == 1) {
    PDU_LOG(busy ? "Handle Neg-Resp 0x21 CP_RC21Handling=1" : "Handle Neg-Resp 0x23 CP_RC23Handling=1");
    startCompletionRepeat(L, code, rule.completionTimeout);
    PDU_LOG(busy ? "Handle Neg-Resp 0x21 START Completion timer %lu"
                 : "Handle Neg-Resp 0x23 START Completion timer %lu",
            ulong_(TIMER_ulGetRemaining(&L->negRespCompletionTimer)));
  }
  PDU_LOG(busy ? "Handle Neg-Resp 0x21 CP_RC21Handling=2" : "Handle Neg-Resp 0x23 CP_RC23Handling=2");
  // Here the pause uses CP_P3Min alone, without a choice by request mode, and applTimerStarted is
  // left untouched.
  const uint8_t r = scheduleRepeat(L, ch, code, std::max(a.CP_P3Min, rule.requestTime), false);
  PDU_ulLayerControl(ch, PDU_CTL_NRC_ARRIVED, code);
  return r;
}
