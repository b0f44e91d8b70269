// The per-link tester-present senders (one per protocol), the links' side of
// the tester-present groups, and the ECU timing taken from responses.
#include <algorithm>
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/tester_present.h"
#include "protocol_server/engine/tester_present_group.h"
#include "protocol_server/engine/tester_present_ops.h"

namespace {

constexpr uint32_t NOT_SET = 0xFFFFFFFFu;
constexpr uint8_t MODE_PHYSICAL = 1;
constexpr uint32_t SINGLE_FRAME_LIMIT = 7;  // the single-frame path takes fewer bytes

// The client's length byte, bounded by the 12-byte message field.
uint32_t messageLength(uint8_t length) { return std::min<uint32_t>(length, CP_MESSAGE_SIZE); }

PROT_CHANNEL* firstChannel(FW_LINK* L) { return PDU_pChannel(L, 0); }

// Hands `length` bytes of the link's message buffer to its layer.
bool layerSend(FW_LINK* L, uint8_t mode, uint32_t length, uint32_t* extraDelay) {
  // Returns false when the protocol has no send operation or the link no channel; the extra delay
  // is already zeroed then, so callers can read it in any case.
  const PDU_TESTER_PRESENT_OPS* ops = PDU_pTesterPresentOps(L->linkType);
  PROT_CHANNEL* ch = firstChannel(L);
  *extraDelay = 0;
  if (ops == nullptr || ops->send == nullptr || ch == nullptr) return false;
  return ops->send(ch, mode, L->msgBuffer, length, extraDelay);
}

// The P3 pause before a tester present in send state 0: restarts the timer
// with it and moves to state 6. True when the tester present waits.
bool postponeForP3(FW_LINK* L, uint32_t wait) {
  // No pause is left, so the caller sends at once. Otherwise the postponed state makes sure that
  // the attempt after the pause does not ask for P3 again, as the senders only do so from
  // MSG_IDLE.
  if (wait == 0) return false;
  PDU_LOG("%d TesterPresent p3min (%ld) applied, numSendCycles=%d, requestMode=%d, previousCopSendMode=%d",
          L->linkNumber, long(wait), L->numSendCycles, int(L->requestMode), int(L->previousCopSendMode));
  TIMER_vStart(&L->testerPresentTimer, wait);
  PDU_vSetMsgSent(L, MSG_TP_POSTPONED);
  return true;
}

// The remaining P3 time with the selector of the last send mode.
uint32_t remainingP3AfterSend(FW_LINK* L) {
  // After a functional send the functional P3 time applies; any other previous mode, including
  // none at all, uses the physical one.
  const bool functionalBefore = L->previousCopSendMode == PREV_SEND_FUNC_RESPONSE ||
                                L->previousCopSendMode == PREV_SEND_FUNC_NO_RESPONSE;
  return PDU_ulRemainingP3(L, !functionalBefore);
}

void setReceiveCycles(FW_LINK* L, int32_t n) {
  // The target and the running counter are set together, so no count from an earlier request is
  // left in the counter.
  L->numReceiveCycles = n;
  L->cntReceiveCycles = n;
}

// A tester present waits for its answer only where the link bounds that
// wait: a P2max of FFFFFFFF ("no limit") would let nothing end it, and the
// engine's own request would hold the link and every ComPrimitive for good.
bool answerAwaited(FW_LINK* L, bool asked) {
  if (!asked) return false;
  if (PDU_ulGetApplTimeout(L) != NOT_SET) return true;
  PDU_LOG("%d tester present sent without waiting for its answer: P2max sets no limit", L->linkNumber);
  return false;
}

// --- ISO 15765-2 ---

void isoSingleFrame(FW_LINK* L, const comparam_A163& a) {
  // The P3 check is left out only when the previous mode is none of these three and CP_P3Min is
  // not set, for example after a physical request that was to be answered on a link without
  // CP_P3Min.
  const uint32_t prev = L->previousCopSendMode;
  if (prev == PREV_SEND_PHYS_NO_RESPONSE || prev == PREV_SEND_FUNC_RESPONSE ||
      prev == PREV_SEND_FUNC_NO_RESPONSE || a.CP_P3Min != NOT_SET) {
    const uint32_t rest = remainingP3AfterSend(L);
    if (rest > 0) {
      // Only the timer is moved; unlike postponeForP3 this leaves MsgSent alone, because a
      // ComPrimitive may be running on the link at the same time.
      TIMER_vStart(&L->testerPresentTimer, rest);
      return;
    }
  }
  PDU_LOG("%d sending functional testerpresent ...", L->linkNumber);
  const uint32_t n = messageLength(a.TesterPresentMessageLength);
  std::memcpy(L->msgBuffer, a.CP_TesterPresentMessage, n);
  const PDU_TESTER_PRESENT_OPS* ops = PDU_pTesterPresentOps(L->linkType);
  PROT_CHANNEL* ch = firstChannel(L);
  if (ops == nullptr || ops->sendSingleFrame == nullptr || ch == nullptr ||
      !ops->sendSingleFrame(ch, L->msgBuffer, static_cast<uint8_t>(n)))
    return;  // the timer stays expired: the next step tries again
  PDU_LOG("%d functional testerpresent released", L->linkNumber);
  TIMER_vStart(&L->testerPresentTimer, a.CP_TesterPresentTime);
  // The frame went out beside the normal request states, so the send mode and the P3 stopwatch are
  // updated here. The next request then keeps the functional pause after it.
  L->previousCopSendMode = PREV_SEND_FUNC_NO_RESPONSE;
  PDU_vRestartP3OnConfirm(L);
}

// Sends the tester present as a request of its own that occupies the link in state MSG_TP_SENT,
// unlike isoSingleFrame, which leaves the link state alone.
void isoRequest(FW_LINK* L, const comparam_A163& a, uint8_t mode) {
  if (L->MsgSent == MSG_IDLE && postponeForP3(L, PDU_ulGetP3Wait(L))) return;
  // Leaves the postponed state before anything can fail, so that a failed send ends with the link
  // idle.
  PDU_vSetMsgSent(L, MSG_IDLE);
  if (a.TesterPresentMessageLength > CP_MESSAGE_SIZE) return;
  std::memcpy(L->msgBuffer, a.CP_TesterPresentMessage, a.TesterPresentMessageLength);
  uint32_t extra = 0;
  if (!layerSend(L, mode, a.TesterPresentMessageLength, &extra)) {
    PDU_LOG("WARNING: Tester-Present send failed! Please check COM-PARAM settings.");
    return;
  }
  // Several ECUs may answer a functional request, so all channels of the link are made ready and
  // not just the first one, which did the sending.
  if (mode == REQUEST_MODE_FUNCTIONAL) {
    for (int32_t i = 0; i < array_list_size(L->channels); ++i) PDU_vLayerWaitNext(PDU_pChannel(L, i));
  }
  setReceiveCycles(L, 0);
  TIMER_vStart(&L->testerPresentTimer, a.CP_TesterPresentTime);
  // A physical tester present expects one answer. A functional one collects answers until P2max
  // ends, which has to come before the next one is due: a P2max of 500 with a period of 20000
  // waits, 20000 with 20000 does not.
  if (answerAwaited(L, a.CP_TesterPresentReqRsp == 1)) {
    if (mode == MODE_PHYSICAL) {
      setReceiveCycles(L, 1);
    } else if (a.CP_P2Max < a.CP_TesterPresentTime) {
      setReceiveCycles(L, -2);
    } else {
      PDU_LOG("WARNING: IsoTP Tester-Present ResponseRequired disabled due to P2max >= S3!");
    }
  }
  L->requestConfirmed = 0;
  PDU_vSetMsgSent(L, MSG_TP_SENT);
}

// --- KWP2000 on K-line, TP1.6, KW1281 on TP1.6 ---

void kwp2000TesterPresent(FW_LINK* L) {
  const comparam_A163& a = PDU_pApp(L)->a163;
  if (a.CP_TesterPresentHandling == 0 || a.TesterPresentMessageLength == 0) return;
  // A kept link, or one busy with a request, sends nothing; the timer is not restarted, so a later
  // step can try again.
  if (L->kept != 0 || (L->MsgSent != MSG_IDLE && L->MsgSent != MSG_TP_POSTPONED)) return;
  uint8_t mode = L->requestMode;
  // An address mode of 1 sends the tester present functionally although the link itself is set to
  // physical requests.
  if (mode == MODE_PHYSICAL && a.CP_TesterPresentAddrMode == 1) mode = REQUEST_MODE_FUNCTIONAL;
  if (L->MsgSent == MSG_IDLE && postponeForP3(L, PDU_ulGetP3Wait(L))) return;
  PDU_vSetMsgSent(L, MSG_IDLE);
  if (a.TesterPresentMessageLength > CP_MESSAGE_SIZE) return;
  std::memcpy(L->msgBuffer, a.CP_TesterPresentMessage, a.TesterPresentMessageLength);
  uint32_t extra = 0;
  if (!layerSend(L, mode, a.TesterPresentMessageLength, &extra)) return;
  // A timer left from an earlier request must not run out during this exchange and be taken for a
  // missing answer.
  TIMER_vClear(&L->ruw_ApplTimer);
  setReceiveCycles(L, 0);
  TIMER_vStart(&L->testerPresentTimer, a.CP_TesterPresentTime);
  // One answer for physical addressing, an open number (-2) for functional; isoRequest also
  // compares P2max with the period, this path does not.
  if (answerAwaited(L, a.CP_TesterPresentReqRsp == 1)) setReceiveCycles(L, mode == MODE_PHYSICAL ? 1 : -2);
  L->requestConfirmed = 0;
  PDU_vSetMsgSent(L, MSG_TP_SENT);
}

void tp16TesterPresent(FW_LINK* L) {
  const comparam_A101& a = PDU_pApp(L)->a101;
  if (a.CP_TesterPresentHandling == 0 || a.TesterPresentMessageLength == 0) return;
  // Stops once the repetitions exceed the limit: with a limit of 2, counts of 0 to 2 still send
  // and 3 does not.
  if (L->testerPresentRepetitions > PDU_ulGetRepeatLimit(L)) return;
  if (L->kept != 0 || (L->MsgSent != MSG_IDLE && L->MsgSent != MSG_TP_POSTPONED)) return;
  // This protocol uses the physical selector whatever the previous send mode was.
  if (L->MsgSent == MSG_IDLE && postponeForP3(L, PDU_ulRemainingP3(L, true))) return;
  PDU_vSetMsgSent(L, MSG_IDLE);
  if (a.TesterPresentMessageLength > CP_MESSAGE_SIZE) return;
  std::memcpy(L->msgBuffer, a.CP_TesterPresentMessage, a.TesterPresentMessageLength);
  uint32_t extra = 0;
  if (!layerSend(L, L->requestMode, a.TesterPresentMessageLength, &extra)) return;
  setReceiveCycles(L, 0);
  // The delay reported by the layer is added to the period: 20000 with an extra 300 makes the next
  // one due after 20300 units.
  TIMER_vStart(&L->testerPresentTimer, a.CP_TesterPresentTime + extra);
  if (a.CP_TesterPresentReqRsp != 0) setReceiveCycles(L, 1);
  L->requestConfirmed = 0;
  PDU_vSetMsgSent(L, MSG_TP_SENT);
}

}  // namespace

// Decides whether an ISO 15765 tester present may go out now and by which path: as a lone frame
// without an answer, possible beside a running request, or as a full request that needs an idle
// link.
void PDU_vFunctionalTesterPresent(FW_LINK* L) {
  const comparam_A163& a = PDU_pApp(L)->a163;
  // A length of 0 switches the tester present off like its handling byte.
  if (a.CP_TesterPresentHandling == 0 || a.TesterPresentMessageLength == 0) return;
  if (L->testerPresentRepetitions > PDU_ulGetRepeatLimit(L)) return;
  // The mode is worked out in a local variable, so the link's own request mode is not changed for
  // the ComPrimitives that follow.
  uint8_t mode = L->requestMode;
  if (mode == MODE_PHYSICAL && a.CP_TesterPresentAddrMode == 1) mode = REQUEST_MODE_FUNCTIONAL;
  // The short path takes up to 6 bytes, functional addressing and no expected answer; 7 bytes, or
  // a wish for an answer, lead to isoRequest.
  const bool singleFrame = a.TesterPresentMessageLength < SINGLE_FRAME_LIMIT &&
                           a.CP_TesterPresentReqRsp == 0 && mode == REQUEST_MODE_FUNCTIONAL;
  // With send type 1 the frame is held back while a physical request with open-ended reception
  // (-1) is under way and its cyclic timer is stopped. The timer is not restarted, so a later step
  // looks again.
  if (singleFrame && L->previousCopSendMode == PREV_SEND_PHYS_RESPONSE &&
      L->MsgSent == MSG_REQUEST && L->numReceiveCycles == -1 && a.CP_TesterPresentSendType == 1 &&
      L->cyclicRespTimer.state == TIMER_STOPPED)
    return;
  bool goOn = false;
  // On a link that is not kept, a single frame passes in any state, since it does not touch
  // MsgSent. A kept link finishes only a tester present that was already postponed.
  if (L->kept == 0)
    goOn = L->MsgSent == MSG_IDLE || singleFrame || L->MsgSent == MSG_TP_POSTPONED;
  else
    goOn = L->MsgSent == MSG_TP_POSTPONED;
  if (!goOn) return;
  if (singleFrame)
    isoSingleFrame(L, a);
  else
    isoRequest(L, a, mode);
}

void DoTp16KWTesterPresent(FW_LINK* L) {
  const comparam_K63& k = PDU_pApp(L)->k63;
  // In this mode the last block is sent again instead of the configured message, even if the
  // tester present is switched off or its repetitions are used up.
  const bool repeatMode = k.CPM_XQ1281_RepeatLastBlock == 1;
  const bool on = k.CP_TesterPresentHandling != 0 &&
                  L->testerPresentRepetitions <= PDU_ulGetRepeatLimit(L);
  if (!on && !repeatMode) return;
  if (L->kept != 0 || (L->MsgSent != MSG_IDLE && L->MsgSent != MSG_TP_POSTPONED &&
                       L->MsgSent != MSG_KW_REPEAT_BLOCK))
    return;
  if (L->MsgSent == MSG_IDLE && postponeForP3(L, remainingP3AfterSend(L))) return;
  // Has to be read before the next line resets the state, as it decides below how the exchange
  // goes on.
  const bool repetition = L->MsgSent == MSG_KW_REPEAT_BLOCK;
  PDU_vSetMsgSent(L, MSG_IDLE);
  uint32_t extra = 0;
  if (repeatMode) {
    // The buffer holds the last block; its length byte is the client's.
    if (!layerSend(L, L->requestMode, messageLength(k.TesterPresentMessageLength), &extra)) return;
    PDU_LOG("DoTp16KWTesterPresent RepeatLastBlock tpMsg=%2X", L->msgBuffer[0]);
  } else {
    if (k.TesterPresentMessageLength == 0 || k.TesterPresentMessageLength > CP_MESSAGE_SIZE) return;
    // Overwrites the link's buffer, which is why the repeat mode above must not come through here:
    // it needs the last block still in place.
    std::memcpy(L->msgBuffer, k.CP_TesterPresentMessage, k.TesterPresentMessageLength);
    if (!layerSend(L, L->requestMode, k.TesterPresentMessageLength, &extra)) return;
  }
  setReceiveCycles(L, 0);
  TIMER_vStart(&L->testerPresentTimer, k.CP_TesterPresentTime);
  if (k.CP_TesterPresentReqRsp != 0) setReceiveCycles(L, 1);
  L->requestConfirmed = 0;
  // The repeated block belongs to a request that is still open, so the link returns to MSG_REQUEST
  // with an open number of answers. Any other case is an exchange of its own and ends in
  // MSG_TP_SENT.
  if (repeatMode && repetition) {
    PDU_vSetMsgSent(L, MSG_REQUEST);
    setReceiveCycles(L, -2);
    L->applTimerStarted = 1;
  } else {
    PDU_vSetMsgSent(L, MSG_TP_SENT);
  }
}

// Called through the step hook installed below; link types without a case here send no tester
// present.
void PDU_vSendTesterPresent(FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765: PDU_vFunctionalTesterPresent(L); return;
    case LINK_TYPE_KWP2000_KLINE: kwp2000TesterPresent(L); return;
    case LINK_TYPE_TP16: tp16TesterPresent(L); return;
    case LINK_TYPE_KW1281_TP16: DoTp16KWTesterPresent(L); return;
    default: return;
  }
}

// --- the links' side of the groups ---

class FW_LINK::UdsTesterPresentParams : public TesterPresentGroupLink::TesterPresentParams {
 public:
  // Sends the group's message through the link chosen for it. Sizes above 255 are refused, because
  // the length is passed on as one byte and 300 would become 44.
  bool Send() override {
    FW_LINK* link = static_cast<FW_LINK*>(chosenLink);
    if (link == nullptr || message.empty() || message.size() > 0xFF) return false;
    const PDU_TESTER_PRESENT_OPS* ops = PDU_pTesterPresentOps(link->linkType);
    PROT_CHANNEL* ch = PDU_pChannel(link, 0);
    return ops != nullptr && ops->sendSingleFrame != nullptr && ch != nullptr &&
           ops->sendSingleFrame(ch, message.data(), static_cast<uint8_t>(message.size()));
  }
};

// Folds this link into the parameters of its group. The first call, with null, allocates the
// object, which then belongs to the caller; later calls adjust it and return the same pointer.
// Links that are not ISO 15765 or lack parameters pass it through unchanged, which can be null.
TesterPresentGroupLink::TesterPresentParams* FW_LINK::GetTesterPresentParams(
    TesterPresentParams* params) {
  if (linkType != LINK_TYPE_ISO15765 || application == nullptr || transport == nullptr)
    return params;
  const comparam_A163& a = application->a163;
  // Periods above about 71 minutes do not fit the microsecond field.
  const uint64_t us = uint64_t{a.CP_TesterPresentTime} * 100u;
  const uint32_t period = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
  const uint32_t nAs = transport->i49.CP_As;
  if (params == nullptr) {
    auto* p = new UdsTesterPresentParams();
    const uint32_t n = messageLength(a.TesterPresentMessageLength);
    p->message.assign(a.CP_TesterPresentMessage, a.CP_TesterPresentMessage + n);
    p->period = period;
    p->priority = nAs;
    p->chosenLink = this;
    return p;
  }
  // The group follows its shortest period and sends through the link with the lowest CP_As. On a
  // tie the earlier link stays chosen, and the message remains that of the first link.
  params->period = std::min(params->period, period);
  if (nAs < params->priority) {
    params->priority = nAs;
    params->chosenLink = this;
  }
  return params;
}

void FW_LINK::ReportTesterPresent(uint16_t code) {
  PDU_PutUserMsg_ACK(static_cast<uint16_t>(linkNumber), code, PDU_HCOP_LINK, 0);
}

// Works out the group the link belongs to now and moves it there. No grouping, or a key that
// cannot be formed, gives an empty pointer, which takes the link out of its old group.
void FW_LINK::UpdateTesterPresentGroup() {
  boost::shared_ptr<TesterPresentGroup> group;
  if (PDU_bTesterPresentGrouped(this)) {
    TesterPresentGroupingKey key;
    if (GetTesterPresentGroupingKey(this, &key))
      group = GetTesterPresentGroup(key);
    else
      PDU_LOG("%d GetTesterPresentGroupingKey() failed", linkNumber);
  }
  // Without a change the timer must not be made due, or repeated calls would trigger additional
  // tester presents.
  if (group == testerPresentGroup) return;
  // The link leaves the old group before the pointer is replaced, since the assignment may release
  // the last reference to that group.
  if (testerPresentGroup) testerPresentGroup->RemoveLink(this);
  testerPresentGroup = group;
  if (group) group->AddLink(this);
  // The old timer value belonged to the previous arrangement, so the next step looks at the link
  // right away.
  PDU_vMakeDue(&testerPresentTimer);
}

// Removes the link before giving up its reference, which may be the last one. Calling it again is
// harmless, and the timer is not touched, unlike in UpdateTesterPresentGroup.
void FW_LINK::LeaveTesterPresentGroup() {
  if (!testerPresentGroup) return;
  testerPresentGroup->RemoveLink(this);
  testerPresentGroup.reset();
}

// --- ECU timing ---

namespace {

// High byte first: 01 F4 gives 500.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void clearTiming(PROT_CHANNEL* ch) {
  ch->ecuTimingKind = 0;
  ch->ecuP2 = ch->ecuP2Star = ch->ecuP2Min = ch->ecuP3Min = 0;
  ch->ecuTimingPresent = 0;
}

// Takes P2 and P2* from a session response into 100 us units, from steps of 1 ms and 10 ms. For 50
// 03 00 32 01 F4, P2 is 50 * 10 = 500 (50 ms) and P2* is 500 * 100 = 50000 (5 s).
bool sessionTiming(const comparam_A163& a, const uint8_t* r, uint32_t n, PROT_CHANNEL* ch) {
  const uint32_t count = std::min<uint32_t>(a.CP_EcuTimingTableCount, CP_ECU_TIMING_TABLE_SIZE);
  for (uint32_t i = 0; i < count; ++i) {
    const comparam_EcuTimingEntry& e = a.CP_EcuTimingTable[i];
    // A table entry for the session number in r[1] wins over the times in the response, which may
    // then be as short as two bytes.
    if (e.key != r[1]) continue;
    ch->ecuP2 = uint32_t{be16(e.p2)} * 10u;
    ch->ecuP2Star = uint32_t{be16(e.p2Star)} * 100u;
    ch->ecuTimingPresent |= ECU_TIMING_HAS_P2 | ECU_TIMING_HAS_P2STAR;
    ch->ecuTimingKind = 1;
    return true;
  }
  // Four bytes are needed for P2 and six for P2*; a response of 4 or 5 bytes yields P2 alone.
  if (n < 4) return false;
  ch->ecuP2 = uint32_t{be16(r + 2)} * 10u;
  ch->ecuTimingPresent |= ECU_TIMING_HAS_P2;
  if (n >= 6) {
    ch->ecuP2Star = uint32_t{be16(r + 4)} * 100u;
    ch->ecuTimingPresent |= ECU_TIMING_HAS_P2STAR;
  }
  ch->ecuTimingKind = 1;
  return true;
}

bool accessTiming(const uint8_t* r, uint32_t n, PROT_CHANNEL* ch) {
  if (n < 3) return false;
  ch->ecuTimingKind = 2;
  // Steps of half a millisecond, so a byte of 50 gives 250 units (25 ms). Multiplying before
  // dividing keeps the result exact.
  ch->ecuP2Min = uint32_t{r[2]} * 10u / 2u;
  ch->ecuTimingPresent |= ECU_TIMING_HAS_P2MIN;
  if (n >= 4 && r[3] != 0xFF) {
    // Up to F0 the byte counts steps of 25 ms: 0A gives 2500 (250 ms). From F1 on the low digit
    // counts steps of 6.4 s: F2 gives 128000 (12.8 s). FF is left out above, so P2 is not reported
    // for it.
    ch->ecuP2 = r[3] < 0xF1 ? uint32_t{r[3]} * 250u : uint32_t{r[3] & 0x0Fu} * 64000u;
    ch->ecuTimingPresent |= ECU_TIMING_HAS_P2;
  }
  if (n >= 5) {
    ch->ecuP3Min = uint32_t{r[4]} * 10u / 2u;
    ch->ecuTimingPresent |= ECU_TIMING_HAS_P3MIN;
  }
  return true;
}

}  // namespace

// Reads the timing from a response and parks it in the channel; the link's parameters change only
// in PDU_ulEcuTimingApply. Only answers to a client request count, so an answer to a tester
// present is ignored.
bool PDU_bEcuTimingCapture(FW_LINK* L, PROT_CHANNEL* ch) {
  if (!PDU_bHasA163(L) || ch == nullptr) return false;
  const comparam_A163& a = PDU_pApp(L)->a163;
  if (a.CP_EcuTimingEnable != 1 || L->MsgSent != MSG_REQUEST) return false;
  const PDU_LAYER_OPS* ops = PDU_pOps(L);
  PDU_RESULT_FIELDS rf{};
  if (ops == nullptr || ops->resultFields == nullptr || !ops->resultFields(ch, &rf) ||
      rf.data == nullptr)
    return false;
  // The smaller of the two lengths bounds the reads below, which rely on n and test it before each
  // further byte.
  const uint32_t n = std::min(rf.length, ch->resultLength);
  const uint8_t* r = rf.data;
  if (n < 2) return false;
  // 50 is the positive answer to a session change (service 10), C3 the one to access timing
  // parameters (service 83), for which only sub-functions 2 and 3 are read.
  if (r[0] == 0x50) return sessionTiming(a, r, n, ch);
  if (r[0] == 0xC3 && (r[1] == 2 || r[1] == 3)) return accessTiming(r, n, ch);
  return false;
}

// Merges the captured timing of all channels into the link's parameters and tells the client about
// changes. The largest value of each time wins, so the slowest ECU sets the limit. The result is 1
// in all cases.
uint32_t PDU_ulEcuTimingApply(FW_LINK* L) {
  if (!PDU_bHasA163(L)) return 1;
  uint32_t kind = 0, p2 = 0, p2Star = 0, p2Min = 0, p3Min = 0;
  uint8_t present = 0;
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) {
    PROT_CHANNEL* ch = PDU_pChannel(L, i);
    if (ch == nullptr) continue;
    if (ch->ecuTimingKind != 0) kind = ch->ecuTimingKind;
    p2 = std::max(p2, ch->ecuP2);
    p2Star = std::max(p2Star, ch->ecuP2Star);
    p2Min = std::max(p2Min, ch->ecuP2Min);
    p3Min = std::max(p3Min, ch->ecuP3Min);
    present |= ch->ecuTimingPresent;
    // Each capture is used once; left in place, it would be applied again after a later request
    // and undo changes the client made in between.
    clearTiming(ch);
  }
  comparam_A163& a = PDU_pApp(L)->a163;
  // Room for two pairs of number and value, the most that the session branch below adds.
  uint32_t list[4];
  uint32_t count = 0;
  bool changed = false;
  if (kind == 1) {
    // The offset gives the ECU's own figure some margin: 500 with an offset of 20 makes a P2max of
    // 520. The present bits are tested as well, since without them a missing time would be stored
    // as the bare offset.
    const uint32_t p2Max = p2 + a.CP_EcuTimingOffset;
    const uint32_t star = p2Star + a.CP_EcuTimingOffset;
    if ((present & ECU_TIMING_HAS_P2) != 0 && p2Max != a.CP_P2Max) {
      a.CP_P2Max = p2Max;
      list[count++] = 12;
      list[count++] = p2Max;
      changed = true;
    }
    if ((present & ECU_TIMING_HAS_P2STAR) != 0 && star != a.CP_P2Star) {
      a.CP_P2Star = star;
      list[count++] = 14;
      list[count++] = star;
      changed = true;
    }
  } else if (kind == 2) {
    // Writes only values that differ, so `changed` stays false when the ECU repeats the known
    // timing. This branch adds no offset and fills no list, so the client gets the acknowledgement
    // alone.
    auto store = [&changed](uint32_t& field, uint32_t value) {
      if (field == value) return;
      field = value;
      changed = true;
    };
    if ((present & ECU_TIMING_HAS_P2) != 0) store(a.CP_P2Max, p2);
    if ((present & ECU_TIMING_HAS_P2MIN) != 0) store(a.CP_P2Min, p2Min);
    if ((present & ECU_TIMING_HAS_P3MIN) != 0) store(a.CP_P3Min, p3Min);
  }
  if (changed) {
    // The value list goes out before the acknowledgement; when nothing changed, neither is sent.
    if (count > 0) PDU_PutUserMsg_List(PDU_uwLink(L), list, count);
    PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_TESTER_PRESENT, L->hCop, 0);
  }
  return 1;
}

// --- installation ---

namespace {
// These wrappers drop the return values to fit the hook signatures.
void hookCapture(FW_LINK* L, PROT_CHANNEL* ch) { PDU_bEcuTimingCapture(L, ch); }
void hookApply(FW_LINK* L) { PDU_ulEcuTimingApply(L); }
}  // namespace

void PDU_vInstallTesterPresent(void) {
  // Starts from a copy of the installed hooks, so those not set here are kept when the whole set
  // is written back.
  PDU_STEP_HOOKS hooks = PDU_rStepHooks();
  hooks.testerPresentGroups = ProcessTesterPresentGroups;
  hooks.isGrouped = PDU_bTesterPresentGrouped;
  hooks.sendTesterPresent = PDU_vSendTesterPresent;
  hooks.ecuTimingCapture = hookCapture;
  hooks.ecuTimingApply = hookApply;
  PDU_vSetStepHooks(&hooks);
}
