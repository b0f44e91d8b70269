// The engine operations that the protocol layers call while a ComPrimitive
// runs: matching a complete response, the start of a response, the
// transmit confirmation, the change-speed message, the application-timer
// controls and the small state queries.
#include "protocol_server/engine/pdu_response.h"

#include <algorithm>
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/wire.h"

namespace {

// Length of a KWP2000 header from its format byte.
uint32_t kwpHeaderLength(uint8_t format) {
  // One format byte, plus a length byte when the low six bits are 0, plus two address bytes when
  // the top two bits are 2 or 3. So 0x02 gives 1, 0x83 gives 3 and 0x80 gives 1 + 1 + 2 = 4.
  uint32_t n = 1;
  if ((format & 0x3F) == 0) n += 1;
  if ((format >> 6) == 2 || (format >> 6) == 3) n += 2;
  return n;
}

// The response without its transport framing; false when it is too short.
bool stripFraming(FW_LINK* L, const uint8_t*& data, uint32_t& length) {
  // At least one byte must be left once the two leading bytes are gone, hence the minimum of 3.
  if (L->linkType == LINK_TYPE_TP20) {
    if (length < 3) return false;
    data += 2;
    length -= 2;
  } else if (L->linkType == LINK_TYPE_TP16) {
    // The format byte is read next, so an empty message has to leave first; a null pointer arrives
    // here with length 0.
    if (length < 2) return false;
    const uint32_t header = kwpHeaderLength(data[0]);
    PDU_LOG("GetKW2000HeaderLength(bufInp[0]) = %ld", long(header));
    // Seven bytes starting with 0x83 lose a header of 3 and the checksum, leaving 3. A header that
    // would fill the whole message sets the length to 1 instead, so that taking off the checksum
    // gives an empty body and the unsigned length never wraps.
    if (header < length) {
      data += header;
      length -= header;
    } else {
      length = 1;
    }
    length -= 1;  // the checksum
  }
  // Other link types keep pointer and length unchanged.
  return true;
}

uint8_t byteOr0(const uint8_t* data, uint32_t length, uint32_t i) { return i < length ? data[i] : 0; }

// Both ways out return PDU_MATCH_NONE; they differ in that a message taken by a receive-only
// ComPrimitive is neither logged nor counted in rejectedResponses, which startCop sets back to 0
// before a hand-over.
uint8_t rejectOrRxOnly(FW_LINK* L, const uint8_t* data, uint32_t length, uint32_t urid,
                       const uint32_t* acceptanceId) {
  if (PDU_bMatchRxOnlyCop(L, data, length, urid)) return PDU_MATCH_NONE;
  PDU_LOG("Cop (0x%02lx) response (0x%x,0x%x,0x%x,...) rejected: acceptanceID=%ld",
          ulong_(L->hCop), byteOr0(data, length, 0), byteOr0(data, length, 1),
          byteOr0(data, length, 2), long(*acceptanceId));
  L->rejectedResponses += 1;
  return PDU_MATCH_NONE;
}

// A KW1281-on-TP1.6 layer that collects the ECU's blocks after a request's
// answer, with the copy of that request kept for them.
bool collectsOnIdle(FW_LINK* L, PROT_CHANNEL* ch) {
  // The null test here is what lets matchIdleBlock use requestCopy without testing it again.
  return L->linkType == LINK_TYPE_KW1281_TP16 && L->requestCopy != nullptr &&
         PDU_ulLayerControl(ch, PDU_CTL_IDLE_COLLECT) != 0;
}

// A block the ECU sends on its own while no ComPrimitive runs is judged
// against the expected responses of the request that began the collection;
// nothing runs whose timers or response code it could touch.
uint8_t matchIdleBlock(FW_LINK* L, const uint8_t* data, uint32_t length, uint32_t urid,
                       uint32_t* acceptanceId) {
  PDU_COP_VIEW view;
  if (!PDU_bCheckCopMessage(L->requestCopy, &view)) return rejectOrRxOnly(L, data, length, urid, acceptanceId);
  const uint8_t r = PDU_ubMatchExpectedResponses(view, data, length, urid, acceptanceId);
  if (r == PDU_MATCH_NONE) return rejectOrRxOnly(L, data, length, urid, acceptanceId);
  PDU_LOG("Cop (0x%02lx) idle block (0x%x,0x%x,0x%x,...) accepted: acceptanceID=%ld respType=%d",
          ulong_(view.hCop), byteOr0(data, length, 0), byteOr0(data, length, 1),
          byteOr0(data, length, 2), long(*acceptanceId), r);
  return r;
}

// Link types not listed yield 0, so PDU_HandleTPDataCon sends no PDU_ACK_REQUEST_SENT for them.
uint8_t transmitIndEnable(FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765: return PDU_pApp(L)->a163.CP_TransmitIndEnable;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return PDU_pApp(L)->a101.CP_TransmitIndEnable;
    case LINK_TYPE_KW1281_TP16: return PDU_pApp(L)->k63.CP_TransmitIndEnable;
    default: return 0;
  }
}

}  // namespace

bool PDU_bInP3PauseBeforeRequest(FW_LINK* L) {
  // A delay ComPrimitive runs on the same delayTimer but has no request to hold back, so it is
  // excluded.
  if (L->MsgSent != MSG_REQUEST || L->rub_CopType == PDU_COPT_DELAY) return false;
  if (L->delayTimer.state == TIMER_STOPPED || L->cntSendCycles == 0) return false;
  const USER_MSG* head = PDU_pHead(L);
  // startCop starts the pause before any hand-over raises the message's count, so 0 means that no
  // attempt was made yet. A repetition has a count above 0 and can still be answered by what
  // arrives.
  return head != nullptr && head->count == 0;
}

// Judges one whole message in a fixed order: an owed answer, a StartComm's special cases, the
// states in which no request waits, and last the comparison with the expected responses.
// PDU_MATCH_NONE covers dropped, receive-only and rejected messages alike.
uint8_t PDU_HandleExpectedResponses(PROT_CHANNEL* ch, uint32_t urid, const uint8_t* data,
                                    uint32_t length, uint32_t* acceptanceId) {
  FW_LINK* L = ch->link;
  uint32_t ignored = 0;
  if (acceptanceId == nullptr) acceptanceId = &ignored;
  PDU_LOG("PDU_HandleExpectedResponses enter link: %d", L->linkNumber);
  *acceptanceId = PDU_ACCEPTANCE_NONE;
  // With length 0 every later length check also covers the null pointer.
  if (data == nullptr) length = 0;
  // Every whole answer comes this way: an owed one is taken and dropped.
  const uint8_t* owedBody = data;
  // stripFraming moves the pointer and length it is given, so it works on copies here. A message
  // too short for its framing is offered to the owed check as it came.
  uint32_t owedLength = length;
  if (!stripFraming(L, owedBody, owedLength)) {
    owedBody = data;
    owedLength = length;
  }
  // This has to come before any matching: otherwise a late answer to an ended request could be
  // accepted as the running one's result.
  if (PDU_bTakeOwedAnswer(ch, owedBody, owedLength)) return PDU_MATCH_NONE;
  USER_MSG* head = PDU_pHead(L);
  PDU_COP_VIEW headView;
  const bool headOk = head != nullptr && PDU_bCheckCopMessage(head, &headView);
  // KW1281 on TP1.6 accepts a StartComm's answer without comparing bytes and reports the first
  // expected response's id. The K-line variant does so when no expected response is given, and the
  // id then stays PDU_ACCEPTANCE_NONE. Other links go on to the normal comparison.
  if (L->rub_CopType == PDU_COPT_STARTCOMM && headOk) {
    if (headView.expectedCount > 0) {
      PDU_bFirstAcceptanceId(headView, acceptanceId);
      if (L->linkType == LINK_TYPE_KW1281_TP16) return PDU_MATCH_TYPE0;
    } else if (L->linkType == LINK_TYPE_KW1281_KLINE) {
      return PDU_MATCH_TYPE0;
    }
  }
  const bool pendingStart = L->linkType == LINK_TYPE_KW1281_TP16 &&
                            PDU_ulLayerControl(ch, PDU_CTL_STARTCOMM_PENDING) != 0;
  // No request is waiting for an answer here. A tester present is told apart first, then a block
  // of an idle collection; what remains can only belong to a receive-only ComPrimitive or be
  // rejected.
  if ((L->MsgSent != MSG_REQUEST || PDU_bInP3PauseBeforeRequest(L)) && !pendingStart) {
    if (L->MsgSent == MSG_TP_SENT) return PDU_MATCH_TESTER_PRESENT;
    if (collectsOnIdle(L, ch)) return matchIdleBlock(L, data, length, urid, acceptanceId);
    return rejectOrRxOnly(L, data, length, urid, acceptanceId);
  }
  const uint8_t* body = data;
  uint32_t bodyLength = length;
  if (!stripFraming(L, body, bodyLength)) return rejectOrRxOnly(L, data, length, urid, acceptanceId);
  // A pending start is judged against the kept copy of its request, whatever is at the head of the
  // queue by now.
  const USER_MSG* msg = pendingStart ? L->requestCopy : head;
  PDU_COP_VIEW view;
  if (msg == nullptr || !PDU_bCheckCopMessage(msg, &view))
    return rejectOrRxOnly(L, body, bodyLength, urid, acceptanceId);
  const uint8_t r = PDU_ubMatchExpectedResponses(view, body, bodyLength, urid, acceptanceId);
  if (r == 0) {
    // The first frame of this message may have cleared the timer in PDU_vStartMsgIndication. Since
    // the message was not the expected one, the wait needs a limit again; a timer still running
    // keeps its remaining time.
    if (L->ruw_ApplTimer.state == TIMER_STOPPED) PDU_vStartApplTimer(L);
  } else {
    L->responseCode = r == PDU_MATCH_TYPE0 ? RESPONSE_TYPE0 : RESPONSE_OTHER;
    if (r == PDU_MATCH_TYPE0) PDU_vResetP3Timer(L);
    PDU_LOG("Cop (0x%02lx) response (0x%x,0x%x,0x%x,...) accepted: acceptanceID=%ld respType=%d",
            ulong_(L->hCop), byteOr0(body, bodyLength, 0), byteOr0(body, bodyLength, 1),
            byteOr0(body, bodyLength, 2), long(*acceptanceId), r);
    // With -2 receive cycles one match does not end the wait, so the timer is started again for
    // further answers. Except on TP2.0, this is left out while the negative-response completion
    // timer runs or concatenated responses are collected.
    if (L->numReceiveCycles == -2 &&
        (L->linkType == LINK_TYPE_TP20 || (L->negRespCompletionTimer.state == TIMER_STOPPED &&
                                           !PDU_bCollectsConcatenated(L)))) {
      PDU_vStartApplTimer(L);
      L->applTimerStarted = 1;
    }
  }
  // Any message that got as far as the comparison postpones the next tester present, matched or
  // not.
  if (L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
  if (r != 0) return r;
  return rejectOrRxOnly(L, body, bodyLength, urid, acceptanceId);
}

// Once an answer has begun, the application timer no longer limits it, unless a layer has blocked
// the clearing. Messages arriving in the P3 pause leave the timer alone.
void PDU_vStartMsgIndication(PROT_CHANNEL* ch, uint32_t timeStamp, uint8_t tpFlag) {
  FW_LINK* L = ch->link;
  if (L->MsgSent != MSG_REQUEST && L->MsgSent != MSG_TP_SENT) return;
  if (PDU_bInP3PauseBeforeRequest(L)) return;
  if (L->applTimerBlocked == 0) TIMER_vClear(&L->ruw_ApplTimer);
  // A tester present has no ComPrimitive to report to, so its answer stops the timer but sends no
  // acknowledgement.
  if (L->MsgSent != MSG_REQUEST) return;
  // The A101 sets also need a nonzero tpFlag; the A163 sets report whatever its value.
  const bool enabled =
      (PDU_bHasA163(L) && PDU_pApp(L)->a163.CP_StartMsgIndEnable != 0) ||
      (PDU_bHasA101(L) && tpFlag != 0 && PDU_pApp(L)->a101.CP_StartMsgIndEnable != 0);
  if (enabled) PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_FIRST_FRAME, L->hCop, timeStamp);
}

// Starts the response wait once the request is out, does the send-cycle and P3 bookkeeping, and
// ends requests that expect no answer. PDU_bResponseExpected reads the state left here.
void PDU_HandleTPDataCon(PROT_CHANNEL* ch, uint32_t timeStamp) {
  FW_LINK* L = ch->link;
  PDU_LOG("%d PDU_HandleTPDataCon Enter (RequestMode=%d)", L->linkNumber, L->requestMode);
  const bool tester = L->MsgSent == MSG_TP_SENT;
  const bool functional = L->requestMode == REQUEST_MODE_FUNCTIONAL;
  // A physical request always gets a fresh response time. A functional one gets it only on A163
  // links and while the elapsed time is below CP_P2Max: at 60 elapsed of 50, the window that has
  // passed is not reopened.
  if (L->linkType != LINK_TYPE_MONITOR && (L->MsgSent == MSG_REQUEST || tester)) {
    if (!functional)
      PDU_vStartApplTimer(L);
    else if (PDU_bHasA163(L) &&
             TIMER_ulGetElapsed(&L->ruw_ApplTimer) < PDU_pApp(L)->a163.CP_P2Max)
      PDU_vStartApplTimer(L);
  }
  // A tester present may be addressed differently from the link's last request, and the pause
  // before the next request depends on how this one was sent.
  uint8_t sendMode = L->requestMode;
  if (tester && PDU_bHasA163(L) && PDU_pApp(L)->a163.CP_TesterPresentAddrMode == 1)
    sendMode = REQUEST_MODE_FUNCTIONAL;
  if (!tester) PDU_vRestartP3OnConfirm(L);
  if (L->numSendCycles == 0)
    L->previousCopSendMode = PREV_SEND_NONE;
  else
    PDU_vSetPreviousCopSendMode(L, sendMode, L->numReceiveCycles != 0);
  if (!tester) {
    // A layer that sends the request again (its own repetition) confirms
    // it again: that is still the same cycle.
    if (L->requestConfirmed == 0) PDU_vCountSendCycle(L, L->hCop);
    L->requestTimeStamp = timeStamp;
    if (transmitIndEnable(L) != 0)
      PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_REQUEST_SENT, L->hCop, timeStamp);
  }
  // Set only after the cycle count above has read it; set earlier, no cycle would be counted.
  // requestUnderWay clears it for the next hand-over.
  L->requestConfirmed = 1;
  const bool kwpStart = L->linkType == LINK_TYPE_KWP2000_KLINE && L->rub_CopType == PDU_COPT_STARTCOMM;
  const bool withoutInit = PDU_pTransport(L)->k88.CP_InitializationSettings == 3;
  const bool kwpStartWithoutInit = kwpStart && L->numReceiveCycles > 0 && withoutInit;
  // A K-line StartComm with an initialisation is set up only once the ECU
  // has answered it: without receive cycles it still waits for that answer
  // (which it does not deliver) or ends with the time-out's code, and never
  // reports a connection that nobody answered.
  const bool awaitsSetup = kwpStart && !withoutInit && !tester;
  // An ISO 15765 request with 0 receive cycles ends here, and so does a KWP2000 K-line StartComm
  // with 1 receive cycle when CP_InitializationSettings is 3. The same StartComm with another
  // setting stays open even with 0 receive cycles.
  if ((L->numReceiveCycles == 0 && !awaitsSetup) || kwpStartWithoutInit) {
    if (L->MsgSent == MSG_REQUEST) {
      // No answer is asked for, but an ECU may send one all the same.
      if (L->numReceiveCycles == 0) PDU_vAwaitOwedAnswer(L);
      HandleStartandStopComm(L);
      PDU_vSetMsgSent(L, MSG_DONE);
      PDU_vSetNoRepeat(L);
    } else if (tester) {
      PDU_vSetMsgSent(L, MSG_TP_DONE);
      PDU_vMakeDue(&L->ruw_ApplTimer);
    }
  } else if (L->linkType == LINK_TYPE_ISO15765 || L->linkType == LINK_TYPE_RAW_CAN) {
    PDU_vLayerWaitNext(PDU_pChannel(L, 0));
  }
}

// Only StartComm and StopComm touch commState; after other types it keeps its value.
void PDU_vFinalizeCops(FW_LINK* L, PROT_CHANNEL* /*ch*/) {
  PDU_LOG("Finalize cops link: %d type: %d", L->linkNumber, L->rub_CopType);
  if (L->rub_CopType == PDU_COPT_STARTCOMM) {
    PDU_LOG("connection indicated succesfull");
    L->commState = COMM_IDLE;
  } else if (L->rub_CopType == PDU_COPT_STOPCOMM) {
    PDU_LOG("disconnect completed");
    L->commState = COMM_IDLE;
  }
}

// Returns a pointer into the link's own ComParam set, not a copy, or null when the message is not
// the configured one.
const comparam_ChangeSpeed* PDU_HandleChangeSpeedMessage(FW_LINK* L, const uint8_t* data,
                                                         uint32_t length) {
  const comparam_ChangeSpeed* cs = nullptr;
  if (PDU_bHasA163(L))
    cs = &PDU_pApp(L)->a163.CP_ChangeSpeed;
  else if (L->linkType == LINK_TYPE_RAW_CAN)
    cs = &PDU_pApp(L)->r45.CP_ChangeSpeed;
  if (cs == nullptr || cs->CP_ChangeSpeedCtrl == 0 || data == nullptr) return nullptr;
  // The stored message has 12 bytes: a longer length compares those 12.
  const uint32_t compare = std::min<uint32_t>(cs->CP_ChangeSpeedMessageLength, CP_MESSAGE_SIZE);
  // Only the leading bytes count, so a longer message matches too. The length test comes first to
  // keep memcmp inside the received data. A configured length of 0 compares nothing and matches
  // any message.
  if (length < compare || std::memcmp(data, cs->CP_ChangeSpeedMessage, compare) != 0) return nullptr;
  const uint32_t rate = cs->CP_ChangeSpeedRate;
  const uint32_t delay = cs->CP_ChangeSpeedTxDelay;
  // The delay counts in tenths of a millisecond: 250 is logged as 25.000 ms.
  PDU_LOG("%d PDU_HandleChangeSpeedMessage: New baud rate = %ld, TxDelay = %0.3f ms",
          L->linkNumber, long(rate), double(delay) * 0.1);
  if (delay != 0) TIMER_vStart(&L->delayTimer, delay);
  const uint32_t values[2] = {126, rate};
  PDU_PutUserMsg_List(PDU_uwLink(L), values, 2);
  return cs;
}

void PDU_vRetriggerApplTimer(PROT_CHANNEL* ch) {
  FW_LINK* L = ch->link;
  uint32_t p2 = 0;
  if (L->linkType == LINK_TYPE_TP20)
    p2 = PDU_pApp(L)->a101.CP_P2Max;
  else if (L->linkType == LINK_TYPE_KW1281_TP16)
    p2 = PDU_pApp(L)->k63.CP_P2Max;
  else
    return;
  // Extends a wait that is still open and never revives one that has run out: with p2 at 100, an
  // elapsed time of 40 starts a full 100 again, while 100 or more changes nothing.
  if (TIMER_ulGetElapsed(&L->ruw_ApplTimer) < p2) TIMER_vStart(&L->ruw_ApplTimer, p2);
}

// The timer itself runs on; the flag keeps PDU_vStartMsgIndication from clearing it. It is no
// counter, so one unblock undoes several blocks.
void PDU_vBlockApplTimer(PROT_CHANNEL* ch) {
  PDU_LOG("%d blocking application timer", ch->link->linkNumber);
  ch->link->applTimerBlocked = 1;
}

void PDU_vUnblockApplTimer(PROT_CHANNEL* ch) {
  PDU_LOG("%d unblocking application timer", ch->link->linkNumber);
  ch->link->applTimerBlocked = 0;
}

bool PDU_bIsStopComm(FW_LINK* L) {
  PDU_LOG("%d is StopCom? type: %d", L->linkNumber, L->rub_CopType);
  return L->rub_CopType == PDU_COPT_STOPCOMM;
}

// With -1 receive cycles and the cyclic timer not started yet, a configured time-out is enough to
// expect more. After that the answer is yes only while the timer runs and has not expired.
bool PDU_bExpectMoreResponses(FW_LINK* L) {
  if (L->numReceiveCycles == -1 && L->cyclicRespTimer.state == TIMER_STOPPED &&
      PDU_ulGetCyclicRespTimeout(L) > 0)
    return true;
  return L->cyclicRespTimer.state == TIMER_RUNNING && !TIMER_bIsExpired(&L->cyclicRespTimer);
}

bool PDU_bResponseExpected(PROT_CHANNEL* ch) {
  const FW_LINK* L = ch->link;
  // Without a link the answer is true, so a layer goes on waiting.
  if (L == nullptr || L->numReceiveCycles != 0) return true;
  // The confirmation has just ended what sent the request: a ComPrimitive
  // (MSG_DONE) or the engine's own tester present (MSG_TP_DONE) that
  // expects no answer.
  return L->MsgSent != MSG_DONE && L->MsgSent != MSG_TP_DONE;
}

// Returns 0 when the code needs nothing special here, 2 when messages are collected but the
// receive cycles are not -2, and 1 when they are -2 and handling of this code is switched off.
// NRC_PENDING with CP_RC78Handling 0 thus gives 1, and with 1 gives 0.
uint8_t PDU_ubCheckNrcHandling(PROT_CHANNEL* ch, uint8_t code) {
  FW_LINK* L = ch->link;
  if (L->linkType != LINK_TYPE_TP20) return 0;
  if (PDU_pTransport(L)->t72.CPM_XQTP_CollectMessages == 0) return 0;
  if (L->numReceiveCycles != -2) return 2;
  const comparam_A101& a = PDU_pApp(L)->a101;
  const bool unhandled = (code == NRC_PENDING && a.CP_RC78Handling == 0) ||
                         (code == NRC_BUSY_REPEAT && a.CP_RC21Handling == 0) ||
                         (code == NRC_NOT_COMPLETE && a.CP_RC23Handling == 0);
  return unhandled ? 1 : 0;
}

bool PDU_bIsApplTimerStarted(PROT_CHANNEL* ch) {
  return ch != nullptr && ch->link != nullptr && ch->link->applTimerStarted != 0;
}

bool PDU_bIsURIDCanId(FW_LINK* L, uint32_t canId) {
  // The mask is in bytes 0 to 3 of the entry and the pattern in bytes 12 to 15. Mask 0x7F0 with
  // pattern 0x7E0 hits 0x7E8. The pattern is not masked, so a pattern bit outside the mask
  // prevents every hit.
  auto hits = [canId](const URID_ENTRY& e) {
    const uint32_t mask = WIRE_ulGetU32(e.protocol);
    const uint32_t pattern = WIRE_ulGetU32(e.protocol + 12);
    return (canId & mask) == pattern;
  };
  // An empty pass list lets every id through; otherwise one hit is needed. The block list is
  // consulted afterwards and overrides a pass.
  bool pass = L->uridType1.count == 0;
  for (int i = 0; i < L->uridType1.count && i < PDU_URID_TABLE_SIZE && !pass; ++i)
    pass = hits(L->uridType1.entry[i]);
  if (!pass) return false;
  // A block list only blocks what it matches.
  for (int i = 0; i < L->uridType2.count && i < PDU_URID_TABLE_SIZE; ++i)
    if (hits(L->uridType2.entry[i])) return false;
  return true;
}

bool PDU_bKW1281NoResponseExpected(void) {
  // The first KW1281 K-line link in the table decides alone; without one the result is false.
  for (int n = 0; n < PDU_LINK_COUNT; ++n) {
    const FW_LINK& L = PDU_links[n];
    if (L.linkType != LINK_TYPE_KW1281_KLINE) continue;
    return (L.rub_CopType == PDU_COPT_SENDRECV || L.rub_CopType == PDU_COPT_STOPCOMM) &&
           L.numReceiveCycles == 0;
  }
  return false;
}

// Link types without a response time of their own give 0.
uint32_t PDU_ulGetApplTimeout(FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: return PDU_pApp(L)->a163.CP_P2Max;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return PDU_pApp(L)->a101.CP_P2Max;
    case LINK_TYPE_RAW_CAN: return PDU_pApp(L)->r45.CP_P2Max;
    case LINK_TYPE_KW1281_TP16: return PDU_pApp(L)->k63.CP_P2Max;
    default: return 0;
  }
}
