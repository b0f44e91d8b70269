// The engine step: one pass over every open link, in the order the links
// were opened. For each link: KW1281 start hold, tester-present timer,
// receive-only ComPrimitives and cyclic-send slots, the delay timer, the
// start of the head message, the channel loop (layer task, result fetch,
// result handling, delivery), and the timers and end of the running
// ComPrimitive. Layers call back into the engine from inside the step, so
// the link's fields are re-read after every call into a layer.
#include "protocol_server/engine/pdu_task.h"

#include <algorithm>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/timer.h"

namespace {

constexpr uint32_t RAW_RECORD_SIZE = 77;  // one frame record of a raw CAN result
constexpr uint32_t TP16KW_SPLIT = 16;     // first part of a split StartComm answer

// --- step 4: KW1281 start hold ---

// False when the rest of the link's work is skipped for this step.
bool kw1281Hold(FW_LINK* L) {
  if (L->linkType != LINK_TYPE_KW1281_KLINE || L->kw1281StartTimer.state == TIMER_STOPPED)
    return true;
  const PDU_STEP_HOOKS& hooks = PDU_rStepHooks();
  const uint8_t driver = (kEngineHasKLine && hooks.kw1281Driver != nullptr)
                             ? hooks.kw1281Driver()
                             : static_cast<uint8_t>(KW1281_NOT_CONNECTED);
  if (driver == KW1281_BUSY) {
    if (!TIMER_bIsExpired(&L->kw1281StartTimer)) return false;
  } else if (driver == KW1281_IDLE) {
    const comparam_W102& w = PDU_pApp(L)->w102;
    if (w.CPM_XQ1281_RepeatLastBlock == 0 && w.CP_TesterPresentHandling != 0 &&
        L->queue.count == 0 && hooks.kw1281TesterPresentTimeout != nullptr)
      hooks.kw1281TesterPresentTimeout();
  }
  TIMER_vClear(&L->kw1281StartTimer);
  return true;
}

// --- step 5: tester present ---

bool sendsOwnTesterPresent(LINK_TYPE type) {
  return type == LINK_TYPE_ISO15765 || type == LINK_TYPE_KWP2000_KLINE ||
         type == LINK_TYPE_TP16 || type == LINK_TYPE_KW1281_TP16;
}

// Whether this pass has read what the CAN device held before a request.
bool g_heldReadThisPass = false;

bool onKLine(const FW_LINK* L) {
  return L->linkType == LINK_TYPE_KWP2000_KLINE || L->linkType == LINK_TYPE_KW1281_KLINE;
}

// The controller task reads one message a pass; after a rest the device may
// hold more, an ECU's first frame behind other ECUs' frames. They are all
// read before a request goes out, so that a message the ECU has begun is
// under way (and holds the request) rather than meeting a busy layer.
void readDeviceBeforeRequest(const FW_LINK* L) {
  if (g_heldReadThisPass || onKLine(L)) return;
  g_heldReadThisPass = true;
  const PDU_CONTROLLER_OPS* controller = PDU_pControllerOps();
  if (controller != nullptr && controller->readHeld != nullptr) controller->readHeld();
}

void testerPresentTimer(FW_LINK* L) {
  const PDU_STEP_HOOKS& hooks = PDU_rStepHooks();
  if (hooks.isGrouped != nullptr && hooks.isGrouped(L)) {
    L->testerPresentExpiryLogged = 0;
    return;
  }
  if (!TIMER_bIsExpired(&L->testerPresentTimer)) {
    L->testerPresentExpiryLogged = 0;
    return;
  }
  if (L->testerPresentExpiryLogged == 0) {
    PDU_LOG("%d tester present timer expired", L->linkNumber);
    L->testerPresentExpiryLogged = 1;
  }
  if (L->rub_Status != COMMUNICATION) return;
  // The engine's own tester present is held like any request while an
  // answer is owed or under way: one that waits for its answer would take
  // the owed one, and no frame of ours may cross an answer coming in.
  const bool sends = sendsOwnTesterPresent(L->linkType) && hooks.sendTesterPresent != nullptr;
  // What the device holds first: a message an ECU has begun holds it too.
  if (sends) readDeviceBeforeRequest(L);
  if (PDU_bOwedAnswerHolds(L, nullptr)) return;
  L->rejectedResponses = 0;
  if (sends) hooks.sendTesterPresent(L);
}

// --- step 8: delay timer ---

// True while the delay keeps the link busy for this step.
bool delayTimer(FW_LINK* L) {
  if (L->delayTimer.state == TIMER_STOPPED) return false;
  if (!TIMER_bIsExpired(&L->delayTimer)) return true;
  if (L->rub_CopType == PDU_COPT_DELAY) {
    PDU_LOG("%d hCop=0x%02lx was delayed", L->linkNumber, ulong_(L->hCop));
    PDU_vSetMsgSent(L, MSG_DONE);
    PDU_vSetNoRepeat(L);
  } else {
    PDU_LOG("%d hCop=0x%02lx was delayed internal", L->linkNumber, ulong_(L->hCop));
    // A tester present in flight keeps its state; everything else may start.
    if (!PDU_bTesterPresentRunning(L)) PDU_vSetMsgSent(L, MSG_IDLE);
  }
  TIMER_vClear(&L->delayTimer);
  return false;
}

// --- step 10: the channel loop ---

void clearResult(PROT_CHANNEL* ch) {
  ch->resultLength = 0;
  ch->resultOffset = 0;
  ch->error = 0;
}

// Monitor links: the records go out at once; nothing else is handled.
void monitorFetch(FW_LINK* L, PROT_CHANNEL* ch) {
  if (L->rub_Status != COMMUNICATION) {
    ch->rub_SendMsg = SEND_NONE;
    return;
  }
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(L->linkType);
  PDU_FETCH f{};
  if (ops != nullptr && ops->fetch != nullptr) ops->fetch(ch, &f);
  ch->resultLength = f.result > 0 ? static_cast<uint32_t>(f.result) : 0;
  ch->resultOffset = 0;
  if (f.result > 0) {
    ch->rub_SendMsg = SEND_MSG;
    PDU_LOG("%d 0x%02lx mon data", L->linkNumber, ulong_(L->hCop));
    PDU_PutMonData_COP(ch, PDU_uwLink(L), L->hCop, ch->respTimeStamp);
  }
}

// Runs the layer's task and fetch. False when the channel goes straight to
// Delivery.
bool fetchResult(FW_LINK* L, PROT_CHANNEL* ch, PDU_FETCH& f) {
  f = PDU_FETCH{};
  PDU_vLayerTask(ch);
  if (L->linkType == LINK_TYPE_KW1281_TP16 && PDU_ulLayerControl(ch, PDU_CTL_CONN_REPORT) != 0) {
    PDU_vFinalizeCops(L, ch);
    PDU_ulLayerControl(ch, PDU_CTL_CLEAR_CONN_REPORT);
  }
  if (!kEngineHasKLine && PDU_bIsKLine(L)) return false;
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(L->linkType);
  if (ops == nullptr || ops->fetch == nullptr) return false;
  ops->fetch(ch, &f);
  if (L->linkType == LINK_TYPE_TP16 && f.result >= 0 && f.error == 6)
    PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
  if (L->linkType == LINK_TYPE_KW1281_KLINE && f.result == 0) {
    if (f.error == 0) return false;
    f.result = PDU_FETCH_FAILED;
  }
  return true;
}

// R = -3: a TP1.6 response without data to deliver. It ends the
// ComPrimitive whose response it is; with none running (a response that
// went on after its ComPrimitive ended) it ends nobody, least of all one
// still waiting in the queue.
void doneWithoutData(FW_LINK* L, PROT_CHANNEL* ch) {
  if (L->MsgSent != MSG_REQUEST && L->MsgSent != MSG_DONE) {
    PDU_LOG("%d end of a response without a running ComPrimitive dropped", L->linkNumber);
    clearResult(ch);
    return;
  }
  PDU_vSetFinished(L);
  ch->rub_SendMsg = SEND_COP_ACK;
  PDU_PutUserMsg_COP(ch, PDU_uwLink(L));
  if (PDU_pHead(L) != nullptr) PDU_vEndCop(L, true, true);
  prepareLink(L, false);
  clearResult(ch);
}

// Who hears of a lost TP1.6 connection besides the link: the running
// ComPrimitive, or, while none runs (the link is idle or busy with its
// tester present), the one waiting at the head of the queue, which then
// ends with the loss instead of starting; nobody when none waits. A
// ComPrimitive that has ended gets nothing more. A repeated ComPrimitive
// whose next cycle waits in the queue hears of it as it does between two
// cycles, from the link: each of its cycles then ends with the error of a
// request the closed connection cannot take.
bool lostConnectionOwner(FW_LINK* L) {
  if (L->MsgSent == MSG_REQUEST || L->MsgSent == MSG_DONE) return true;
  USER_MSG* head = PDU_pHead(L);
  PDU_COP_VIEW view;
  if (head == nullptr || !PDU_bCheckCopMessage(head, &view) || PDU_bIsCyclicCop(L, view.hCop))
    return false;
  L->hCop = view.hCop;
  return true;
}

// The loss ends the owner's cycle, which is one of its cycles whether or
// not its request went out; a repeated ComPrimitive with cycles left gets
// 202 and goes on, the last cycle ends the ComPrimitive.
void endLostCycle(FW_LINK* L, PROT_CHANNEL* ch, bool running) {
  if (running && L->requestConfirmed == 0) PDU_vCountSendCycle(L, L->hCop);
  ch->rub_SendMsg = SEND_NONE;
  if (PDU_pHead(L) != nullptr) PDU_vEndCop(L, true, false);
}

// R = -2: the connection was lost (TP2.0 and TP1.6, E above 0).
void connectionLost(FW_LINK* L, PROT_CHANNEL* ch, uint16_t E) {
  if (E == 0 || (L->linkType != LINK_TYPE_TP20 && L->linkType != LINK_TYPE_TP16)) return;
  PDU_LOG("%d Async prot_error:%d", L->linkNumber, E);
  if (L->linkType == LINK_TYPE_TP20) {
    PDU_vAckLink(L, E);
  } else if (E != 2102 && E != 2500) {
    PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
  } else {
    // Without a ComPrimitive to hear of it, the ECU's disconnect is the
    // link's own report, as on TP2.0, so that the client still learns why
    // the connection ended; a plain loss is the 2102 that follows.
    const bool running = L->MsgSent == MSG_REQUEST || L->MsgSent == MSG_DONE;
    const bool owner = lostConnectionOwner(L);
    if (owner)
      PDU_PutUserMsg_ACK(PDU_uwLink(L), E, L->hCop, PDU_VALUE_NONE);
    else if (E != 2102)
      PDU_vAckLink(L, E);
    PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
    ch->error = E;
    // The tester present under way when nothing runs has gone with the
    // connection; a ComPrimitive waiting in the queue starts later.
    if (running)
      PDU_vSetFinished(L);
    else
      PDU_vSetMsgSent(L, MSG_IDLE);
    ch->rub_SendMsg = SEND_NONE;
    L->cntReceiveCycles = 0;
    PDU_vAckLink(L, 2102);
    if (owner) endLostCycle(L, ch, running);
    prepareLink(L, false);
    clearResult(ch);
  }
  PDU_vSetOnline(L);
}

// Which TP1.6 error values replace the engine's 305/310.
bool tp16ErrorReplaces(FW_LINK* L, uint16_t E) {
  if ((E >= 2000 && E <= 2008) || E == 2101 || E == 2102 || E == 2500) return true;
  return E == 2201 && L->requestConfirmed != 0;
}

void failedByLinkType(FW_LINK* L, PROT_CHANNEL* ch, uint16_t E, bool mayRepeat) {
  switch (L->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
      if (E == 4404 || E == 4405) return;
      PDU_vSetOnline(L);
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      return;
    case LINK_TYPE_TP20:
      PDU_vLayerDisconnect(ch);
      PDU_vSetFinished(L);
      PDU_vSetOnline(L);
      ch->rub_SendMsg = SEND_ERROR;
      return;
    case LINK_TYPE_TP16:
      if (E == 2301 || E == 2104) {
        ch->error = E;
        return;
      }
      if (E == 2103 && mayRepeat) {
        PDU_vLayerReset(ch);
        return;
      }
      if (E == 2103) ch->error = E;
      PDU_vLayerDisconnect(ch);
      PDU_vSetFinished(L);
      PDU_vSetOnline(L);
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      ch->rub_SendMsg = SEND_ERROR;
      return;
    case LINK_TYPE_KW1281_KLINE:
      if (E == 1301) {
        ch->error = E;
      } else if (E == 1403) {
        ch->error = E;
        L->cntSendCycles = -1;
      } else {
        PDU_vSetOnline(L);
        PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      }
      return;
    case LINK_TYPE_KW1281_TP16:
      if (E == 3206 || E == 3302 || E == 3402) return;
      PDU_vSetFinished(L);
      PDU_vLayerDisconnect(ch);
      PDU_vSetOnline(L);
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      ch->rub_SendMsg = SEND_ERROR;
      return;
    default:
      return;
  }
}

// R = -1 while the ComPrimitive's request runs.
void requestFailed(FW_LINK* L, PROT_CHANNEL* ch, uint16_t E) {
  ch->respTimeStamp = 0;
  if (L->requestConfirmed != 0) {
    PDU_LOG("%d Cop 0x%02lx ERROR: receive failed due to internal timeout (ERR_RESPONSE_TIMEOUT)",
            L->linkNumber, ulong_(L->hCop));
    ch->error = ERR_RESPONSE_TIMEOUT;
  } else {
    PDU_vCountSendCycle(L, L->hCop);
    ch->error = ERR_REQUEST_TIMEOUT;
    PDU_LOG("%d Cop 0x%02lx ERROR: receive failed due to internal timeout (ERR_REQUEST_TIMEOUT)",
            L->linkNumber, ulong_(L->hCop));
  }
  if (E > 0) {
    PDU_LOG("%d Cop 0x%02lx prot_error:%d", L->linkNumber, ulong_(L->hCop), E);
    if (L->linkType != LINK_TYPE_TP16 || tp16ErrorReplaces(L, E)) ch->error = E;
    if (L->linkType == LINK_TYPE_KWP2000_KLINE && E != 4402) {
      ch->rub_SendMsg = SEND_ERROR;
      PDU_vSetFinished(L);
    }
  }
  USER_MSG* head = PDU_pHead(L);
  PDU_LOG("CHECK_REQCOUNT_GREATER count=%d max=%ld", head != nullptr ? int(head->count) : 0,
          long(L->maxNumberOfRequestRepetitions));
  const bool mayRepeat = head != nullptr && head->count <= L->maxNumberOfRequestRepetitions;
  if (mayRepeat && L->cntSendCycles >= 0) L->cntSendCycles += 1;

  if (L->requestMode != REQUEST_MODE_FUNCTIONAL) {
    const bool connected = L->linkType == LINK_TYPE_TP20 || L->linkType == LINK_TYPE_TP16 ||
                           L->linkType == LINK_TYPE_KW1281_TP16;
    if (!mayRepeat || (connected && L->rub_CopType == PDU_COPT_STARTCOMM))
      ch->rub_SendMsg = SEND_ERROR;
    // The channel's negative-response handling ends with its error.
    PDU_vRemovePendingChannel(L, ch);
  } else if (ch->respSeen == 0) {
    ch->rub_SendMsg = SEND_ERROR;
    ch->respSeen = 1;
    PDU_vRemovePendingChannel(L, ch);
  }
  PDU_vMarkDone(L);
  if (L->requestMode == REQUEST_MODE_FUNCTIONAL && L->linkType == LINK_TYPE_ISO15765)
    PDU_vLayerWaitNext(ch);
  failedByLinkType(L, ch, E, mayRepeat);
}

// A TP1.6 layer that gave up on the link's tester present (its
// repetitions used up) has closed the connection or is clearing it down:
// the link is not connected any more, so that StartComm sets it up again
// instead of keeping a connection that is gone.
void closedDuringTesterPresent(FW_LINK* L, PROT_CHANNEL* ch) {
  if (L->linkType != LINK_TYPE_TP16 || L->rub_Status != COMMUNICATION) return;
  if (PDU_ulLayerControl(ch, PDU_CTL_CONNECTION_CLOSED) == 0) return;
  PDU_vSetOnline(L);
  PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
}

// R = -1, by MsgSent.
void resultFailed(FW_LINK* L, PROT_CHANNEL* ch, uint16_t E) {
  // In the P3 pause the head's request has not gone out: a failure a layer
  // reports then (an earlier answer broken off) is not its request's, and
  // ending the cycle for it would end it without an error of its own.
  const bool beforeRequest = PDU_bInP3PauseBeforeRequest(L);
  if (beforeRequest)
    PDU_LOG("%d layer failure %u in the P3 pause before hCop=0x%02lx's request: not its failure", L->linkNumber,
            unsigned(E), ulong_(L->hCop));
  if (L->MsgSent == MSG_REQUEST && !beforeRequest) {
    requestFailed(L, ch, E);
  } else if (L->MsgSent == MSG_TP_SENT) {
    if (L->linkType == LINK_TYPE_KW1281_TP16 && L->rub_Status == COMMUNICATION && E == 3205)
      PDU_vAckLink(L, 3205);
    else
      PDU_vHandleTPError(L);
    closedDuringTesterPresent(L, ch);
    PDU_vMakeDue(&L->ruw_ApplTimer);
  } else if (PDU_bIsKW1281(L) && E > 0) {
    if ((E == 3206 || E == 3205) && L->rub_Status == COMMUNICATION) {
      PDU_vAckLink(L, E);
    } else {
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      PDU_vSetOnline(L);
      PDU_PutUserMsg_ACK(PDU_uwLink(L), E, PDU_HCOP_LINK, 0);
    }
  }
}

// The value list {126, baud rate} at the start of communication.
void reportBaudRate(FW_LINK* L, PROT_CHANNEL* ch) {
  uint32_t baud = 0;
  switch (L->linkType) {
    case LINK_TYPE_KW1281_KLINE:
    case LINK_TYPE_ISO15765:
      baud = PDU_ulLayerControl(ch, PDU_CTL_BAUD_RATE);
      break;
    case LINK_TYPE_KWP2000_KLINE:
      if (PDU_pTransport(L)->k88.CP_InitializationSettings == 1)
        baud = PDU_ulLayerControl(ch, PDU_CTL_BAUD_RATE);
      break;
    default:
      return;
  }
  if (!kEngineHasKLine && PDU_bIsKLine(L)) return;
  if (baud == 0) return;
  const uint32_t values[2] = {126, baud};
  PDU_PutUserMsg_List(PDU_uwLink(L), values, 2);
}

// Step 2 of a response: the result length, or the KW1281 block table.
int32_t takeResultLength(FW_LINK* L, PROT_CHANNEL* ch, const PDU_FETCH& f) {
  if (L->linkType != LINK_TYPE_KW1281_TP16 || f.error != 3) {
    ch->resultLength = static_cast<uint32_t>(f.result);
    return f.result;
  }
  int32_t R = f.result;
  const uint32_t blocks = PDU_ulLayerControl(ch, PDU_CTL_BLOCK_COUNT);
  if (blocks == 0) ch->resultLength = static_cast<uint32_t>(R);
  for (uint32_t i = 0; i < blocks; ++i) {
    if (i > 0) PDU_PutUserMsg_COP(ch, PDU_uwLink(L));
    const uint32_t length = PDU_ulLayerControl(ch, PDU_CTL_SELECT_BLOCK, i);
    ch->resultLength = length;
    ch->resultOffset = 0;
    ch->rub_SendMsg = SEND_MSG;
    R = static_cast<int32_t>(length);
  }
  PDU_ulLayerControl(ch, PDU_CTL_CLEAR_BLOCKS);
  PDU_vFreeRequestCopy(L);
  return R;
}

// Step 4: per link type; connection-oriented layers strip their header.
void trimByLinkType(FW_LINK* L, PROT_CHANNEL* ch, int32_t R, const PDU_FETCH& f) {
  const PDU_STEP_HOOKS& hooks = PDU_rStepHooks();
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
      if (hooks.ecuTimingCapture != nullptr) hooks.ecuTimingCapture(L, ch);
      if (L->requestMode != REQUEST_MODE_FUNCTIONAL && hooks.ecuTimingApply != nullptr)
        hooks.ecuTimingApply(L);
      return;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16:
      break;
    default:
      return;
  }
  PDU_LOG("PDU_vTask TP20 / TP16 / TP16KW len=%ld ", long(R));
  if (R == 1) {
    const bool connectType =
        L->rub_CopType == PDU_COPT_STARTCOMM || L->rub_CopType == PDU_COPT_STOPCOMM;
    if (L->linkType == LINK_TYPE_KW1281_TP16 && !(connectType && f.error != 2)) {
      if (PDU_ulLayerControl(ch, PDU_CTL_ACK_ANSWER) != 0) {
        ch->resultLength = 0;
      } else {
        ch->resultLength = 1;
        ch->resultOffset = 0;
      }
      return;
    }
    PDU_LOG("PDU_vTask TP20 / TP16 Connection/Disconnection successful...");
    ch->resultLength = 0;
  } else if (R > 1 && static_cast<uint32_t>(R) > f.header) {
    PDU_LOG("PDU_vTask TPx...");
    ch->resultLength = static_cast<uint32_t>(R) - f.header;
    ch->resultOffset = f.header;
  }
}

// Step 5: the tester-present timer after a response.
void testerPresentAfterResponse(FW_LINK* L, const PDU_FETCH& f) {
  if (L->linkType == LINK_TYPE_TP16 && f.error == 7) {
    const comparam_A101& a = PDU_pApp(L)->a101;
    if (a.CP_TesterPresentHandling != 0 && a.TesterPresentMessageLength != 0)
      PDU_vMakeDue(&L->testerPresentTimer);
  } else if (L->linkType == LINK_TYPE_KW1281_TP16 &&
             PDU_pApp(L)->k63.CPM_XQ1281_RepeatLastBlock == 1) {
    PDU_vRestartTesterPresentTimer(L);
    if (L->numReceiveCycles == -2) PDU_vSetMsgSent(L, MSG_KW_REPEAT_BLOCK);
  } else if (L->sendtype == 1) {
    PDU_vRestartTesterPresentTimer(L);
  }
}

bool suppressedOrSilent(FW_LINK* L, bool silent) {
  return (L->suppressPosResp != 0 && L->responseCode == RESPONSE_TYPE0) || silent;
}

// Step 6: whether the result is delivered. Returns the deliver flag.
bool decideDelivery(FW_LINK* L, PROT_CHANNEL* ch, bool silent) {
  if (PDU_bIsKW1281(L) && L->requestMode != REQUEST_MODE_FUNCTIONAL &&
      L->rub_CopType == PDU_COPT_SENDRECV && L->numReceiveCycles == 0)
    ch->resultLength = 0;
  USER_MSG* head = PDU_pHead(L);
  if (L->requestMode != REQUEST_MODE_FUNCTIONAL) {
    // The final answer of a channel ends its negative-response handling.
    PDU_vRemovePendingChannel(L, ch);
    if (!suppressedOrSilent(L, silent)) {
      ch->rub_SendMsg = ch->resultLength != 0 ? SEND_MSG : SEND_NONE;
      return true;
    }
    if ((head == nullptr || head->negRespCount == 0) && !silent) {
      PDU_LOG("check suppressPosResp (UNEXPECTED pos-response found)...");
      ch->error = ERR_UNEXPECTED_POS_RESP;
      // Reported whatever the repetition count: the request is never repeated.
      ch->rub_SendMsg = SEND_ERROR;
      PDU_vMarkDone(L);
      prepareLink(L, false);
      PDU_vSetNoRepeat(L);
      return false;
    }
    return true;
  }
  if (ch->respSeen == 0 || L->linkType == LINK_TYPE_KWP2000_KLINE) {
    const bool wasPending = PDU_vRemovePendingChannel(L, ch);
    if (suppressedOrSilent(L, silent)) {
      if (!wasPending && !silent) {
        ch->error = ERR_UNEXPECTED_POS_RESP;
        ch->rub_SendMsg = SEND_ERROR;
      }
    } else {
      ch->rub_SendMsg = SEND_MSG;
    }
    ch->respSeen = 1;
  } else if (!suppressedOrSilent(L, silent)) {
    // A further answer of a channel that has answered already is as much
    // the request's result as its first one.
    ch->rub_SendMsg = SEND_MSG;
  }
  return false;
}

// Step 8c: all responses of a physical request are in.
void allResponsesIn(FW_LINK* L, PROT_CHANNEL* ch, const PDU_FETCH& f) {
  bool startStop = true;
  if (L->linkType == LINK_TYPE_KW1281_TP16) {
    if (L->rub_Status == ONLINE && L->rub_CopType == PDU_COPT_STOPCOMM) L->commState = COMM_IDLE;
    startStop = L->responseCode == RESPONSE_TYPE0 || L->responseCode == RESPONSE_OTHER;
  }
  if (startStop) {
    if (L->linkType == LINK_TYPE_KWP2000_KLINE) PDU_vResetP3Timer(L);
    HandleStartandStopComm(L);
  }
  if (L->commState != COMM_IDLE) return;
  PDU_vMarkDone(L);
  USER_MSG* head = PDU_pHead(L);
  if (head != nullptr && !(L->linkType == LINK_TYPE_TP16 && f.error == 3))
    head->count = L->maxNumberOfRequestRepetitions + 1;
  if (L->linkType == LINK_TYPE_KW1281_TP16 && f.error != 3 &&
      L->rub_CopType == PDU_COPT_SENDRECV &&
      PDU_pApp(L)->k63.CPM_XQ1281_CollectBlocksOnIdle != 0) {
    PDU_vSaveRequestCopy(head, L);
    PDU_ulLayerControl(ch, PDU_CTL_WAIT_NEXT_BLOCK);
  }
}

// Finished with prepareLink (link, true) in between.
void finishAllChannels(FW_LINK* L) {
  PDU_vMarkDone(L);
  prepareLink(L, true);
  PDU_vSetNoRepeat(L);
}

// Step 8: counting the responses of a physical request.
void countPhysical(FW_LINK* L, PROT_CHANNEL* ch, int32_t R, const PDU_FETCH& f, bool deliver) {
  PDU_LOG("%d hCop=0x%02lx got physical response %d/%d", L->linkNumber, ulong_(L->hCop),
          L->cntReceiveCycles, L->numReceiveCycles);
  if (L->cntReceiveCycles > 0) {
    if (L->linkType == LINK_TYPE_RAW_CAN) {
      const uint32_t n = std::min(static_cast<uint32_t>(R) / RAW_RECORD_SIZE,
                                  static_cast<uint32_t>(L->cntReceiveCycles));
      ch->resultLength = RAW_RECORD_SIZE * n;
      L->cntReceiveCycles -= static_cast<int32_t>(n);
    } else if (deliver) {
      L->cntReceiveCycles -= 1;
    }
  }
  if (L->linkType == LINK_TYPE_KWP2000_KLINE && PDU_bCollectsConcatenated(L)) {
    finishAllChannels(L);
  } else if (L->cntReceiveCycles == 0) {
    allResponsesIn(L, ch, f);
  } else {
    const bool kwEnds = (L->linkType == LINK_TYPE_KW1281_TP16 &&
                         PDU_ulLayerControl(ch, PDU_CTL_ACK_ANSWER) != 0) ||
                        (L->linkType == LINK_TYPE_KW1281_KLINE &&
                         PDU_ulLayerControl(ch, PDU_CTL_EMPTY_RESULT) != 0);
    if (kwEnds) {
      TIMER_vClear(&L->ruw_ApplTimer);
      finishAllChannels(L);
    } else {
      PDU_vStartApplTimer(L);
      if (L->linkType == LINK_TYPE_TP20 && ch->error == ERR_UNEXPECTED_POS_RESP)
        PDU_vLayerReset(ch);
      else
        PDU_vLayerWaitNext(ch);
    }
  }
  if (PDU_bIsKW1281(L) && PDU_bIsCyclicCop(L, L->hCop)) PDU_vCountSendCycle(L, L->hCop);
}

// Step 9: counting the responses of a functional request.
void countFunctional(FW_LINK* L, PROT_CHANNEL* ch) {
  if (L->linkType == LINK_TYPE_KWP2000_KLINE && PDU_pTransport(L)->k88.CP_EnableConcatenation != 0 &&
      L->numReceiveCycles == -2) {
    if (PDU_ulLayerControl(ch, PDU_CTL_RESULT_PENDING) == 0) finishAllChannels(L);
    return;
  }
  if (L->cntReceiveCycles > 0) {
    L->cntReceiveCycles -= 1;
    if (L->cntReceiveCycles == 0) {
      if (L->linkType == LINK_TYPE_KWP2000_KLINE) HandleStartandStopComm(L);
      finishAllChannels(L);
      return;
    }
  }
  PDU_vStartApplTimer(L);
  if (L->linkType == LINK_TYPE_ISO15765) PDU_vLayerWaitNext(ch);
}

// R > 0 while the ComPrimitive's request runs.
void responseToRequest(FW_LINK* L, PROT_CHANNEL* ch, const PDU_FETCH& f) {
  bool silent = false;
  if (L->rub_CopType == PDU_COPT_STARTCOMM) {
    if (L->linkType == LINK_TYPE_TP16 || L->linkType == LINK_TYPE_KW1281_TP16 ||
        L->linkType == LINK_TYPE_KWP2000_KLINE) {
      PDU_COP_VIEW view;
      USER_MSG* head = PDU_pHead(L);
      if (L->numReceiveCycles == 0 && head != nullptr && PDU_bCheckCopMessage(head, &view) &&
          view.expectedCount == 0)
        silent = true;
    }
    reportBaudRate(L, ch);
  }
  const int32_t R = takeResultLength(L, ch, f);
  if (L->linkType == LINK_TYPE_KW1281_KLINE && R == 1 && L->rub_CopType != PDU_COPT_STARTCOMM &&
      L->rub_CopType != PDU_COPT_STOPCOMM && PDU_ulLayerControl(ch, PDU_CTL_EMPTY_RESULT) != 0)
    ch->resultLength = 0;
  trimByLinkType(L, ch, R, f);
  testerPresentAfterResponse(L, f);
  const bool deliver = decideDelivery(L, ch, silent);
  if (L->numReceiveCycles == -1 && L->cyclicRespTimer.state == TIMER_STOPPED) {
    const uint32_t timeout = PDU_ulGetCyclicRespTimeout(L);
    if (timeout > 0) {
      TIMER_vStart(&L->cyclicRespTimer, timeout);
      PDU_LOG("%d hCop=0x%02lx CyclicRespTimer (%lu) applied", L->linkNumber, ulong_(L->hCop),
              ulong_(timeout));
    }
  }
  if (L->requestMode != REQUEST_MODE_FUNCTIONAL)
    countPhysical(L, ch, R, f, deliver);
  else
    countFunctional(L, ch);
}

// R > 0 while a tester present runs.
void testerPresentAnswer(FW_LINK* L, PROT_CHANNEL* ch, int32_t R) {
  if (L->cntReceiveCycles != 0) {
    const uint16_t r = handleExpTesterPresentResponses(L, ch, static_cast<uint32_t>(R));
    if (r == 0) {
      L->testerPresentRepetitions = 0;
      TIMER_vClear(&L->negRespCompletionTimer);
    } else if (r != 372) {
      PDU_PutUserMsg_ACK(PDU_uwLink(L), r, PDU_HCOP_LINK, 0);
    }
  }
  if (L->cntReceiveCycles > 0) {
    L->cntReceiveCycles -= 1;
    if (L->cntReceiveCycles == 0) {
      PDU_vMakeDue(&L->ruw_ApplTimer);
      PDU_vSetMsgSent(L, MSG_TP_DONE);
      return;
    }
  }
  PDU_vStartApplTimer(L);
  if (L->linkType == LINK_TYPE_ISO15765) PDU_vLayerWaitNext(ch);
}

// A StartComm with a request behind its connection set-up (TP2.0, TP1.6)
// waits at the head, its request not yet taken, while the set-up runs.
bool startCommAwaitsSetup(FW_LINK* L) {
  return (L->linkType == LINK_TYPE_TP20 || L->linkType == LINK_TYPE_TP16) && L->MsgSent == MSG_IDLE &&
         L->rub_CopType == PDU_COPT_STARTCOMM && L->commState == COMM_SETUP_RUNNING &&
         PDU_pHead(L) != nullptr;
}

// The set-up failed before the StartComm's request could go out: the
// failure is the StartComm's outcome, as it is for one without a request.
// It is started (201) and ends with the set-up's code.
void setupFailedUnderStartComm(FW_LINK* L, PROT_CHANNEL* ch, const PDU_FETCH& f) {
  PDU_LOG("%d 0x%02lx connection set-up failed before the StartComm's request went out", L->linkNumber,
          ulong_(L->hCop));
  PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_COP_STARTED, L->hCop, 0);
  PDU_vSetMsgSent(L, MSG_REQUEST);
  L->requestConfirmed = 0;
  if (f.result == PDU_FETCH_FAILED) {
    resultFailed(L, ch, f.error);
    return;
  }
  connectionLost(L, ch, f.error);
  if (L->MsgSent != MSG_REQUEST) return;
  ch->error = f.error;
  ch->rub_SendMsg = SEND_ERROR;
  PDU_vSetFinished(L);
}

void handleResult(FW_LINK* L, PROT_CHANNEL* ch, const PDU_FETCH& f) {
  if ((f.result == PDU_FETCH_FAILED || f.result == PDU_FETCH_CONNECTION_LOST) && f.error > 0 &&
      startCommAwaitsSetup(L)) {
    setupFailedUnderStartComm(L, ch, f);
    return;
  }
  if (f.result == PDU_FETCH_DONE_NO_DATA) {
    doneWithoutData(L, ch);
  } else if (f.result == PDU_FETCH_CONNECTION_LOST) {
    connectionLost(L, ch, f.error);
  } else if (f.result == PDU_FETCH_FAILED) {
    resultFailed(L, ch, f.error);
  } else if (f.result > 0) {
    PDU_LOG("%d  PDU_vTask Indication , Len = 0x%lX ", L->linkNumber, ulong_(f.result));
    if (PDU_bInP3PauseBeforeRequest(L)) {
      // Whatever a layer reports now (a connection set-up's answer, say)
      // came before the head's request went out: it is no result of that
      // ComPrimitive, which has not even been acknowledged as started.
      PDU_LOG("%d result of %ld bytes in the P3 pause before hCop=0x%02lx's request dropped", L->linkNumber,
              long(f.result), ulong_(L->hCop));
      clearResult(ch);
    } else if (L->MsgSent == MSG_REQUEST)
      responseToRequest(L, ch, f);
    else if (L->MsgSent == MSG_TP_SENT)
      testerPresentAnswer(L, ch, f.result);
  }
}

// The StartComm answer of a KW1281-on-TP1.6 link: split or delivered whole.
void deliverTp16KwStartComm(FW_LINK* L, PROT_CHANNEL* ch) {
  PDU_LOG("TP16KW PDU_COPT_STARTCOMM gives 2 response back len=%ld", long(ch->resultLength));
  USER_MSG* head = PDU_pHead(L);
  const PDU_LAYER_OPS* ops = PDU_pOps(L);
  PDU_COP_VIEW view;
  PDU_RESULT_FIELDS rf{};
  uint32_t acceptance = PDU_ACCEPTANCE_NONE;
  if (head != nullptr && PDU_bCheckCopMessage(head, &view) && ops != nullptr &&
      ops->resultFields != nullptr && ops->resultFields(ch, &rf) && rf.data != nullptr &&
      PDU_ubMatchExpectedResponses(view, rf.data, rf.length, rf.uniqueResponseId,
                                   &acceptance) != 0) {
    if (PDU_pTransport(L)->q82.CP_EnableConcatenation == 0) {
      PDU_PutTP16KW_StartCommMsg_COP(ch, PDU_uwLink(L), TP16KW_SPLIT, ch->resultOffset,
                                     acceptance);
      PDU_PutTP16KW_StartCommMsg_COP(ch, PDU_uwLink(L), ch->resultLength - TP16KW_SPLIT,
                                     ch->resultOffset + TP16KW_SPLIT, acceptance);
      // The split answer is out: nothing of it may go out a second time.
      ch->rub_SendMsg = SEND_NONE;
      clearResult(ch);
    } else {
      PDU_ulLayerControl(ch, PDU_CTL_STORE_ACCEPTANCE, acceptance);
      if (PDU_PutUserMsg_COP(ch, PDU_uwLink(L)) == 1) clearResult(ch);
    }
  }
  if (L->rub_Status != COMMUNICATION) PDU_vSetLinkStatus(L, COMMUNICATION);
}

void deliver(FW_LINK* L, PROT_CHANNEL* ch) {
  if (L->linkType == LINK_TYPE_KW1281_TP16 && L->rub_CopType == PDU_COPT_STARTCOMM &&
      L->rub_Status != COMMUNICATION && ch->resultLength > 15) {
    deliverTp16KwStartComm(L, ch);
    return;
  }
  if (PDU_PutUserMsg_COP(ch, PDU_uwLink(L)) != 1) return;
  clearResult(ch);
  if (L->requestMode == REQUEST_MODE_FUNCTIONAL) return;
  PDU_LOG("cntReceiveCycles: %d...", L->cntReceiveCycles);
  if (L->cntReceiveCycles == 0 && L->commState == COMM_IDLE) {
    PDU_LOG("before prepareLink...");
    prepareLink(L, false);
  }
}

void channelLoop(FW_LINK* L) {
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) {
    PROT_CHANNEL* ch = PDU_pChannel(L, i);
    if (ch == nullptr) continue;
    if (L->linkType == LINK_TYPE_MONITOR) {
      monitorFetch(L, ch);
    } else {
      PDU_FETCH f;
      if (fetchResult(L, ch, f)) handleResult(L, ch, f);
    }
    deliver(L, ch);
  }
}

// --- step 11: the timers of the running ComPrimitive ---

void completionTimeout(FW_LINK* L) {
  PDU_LOG("%d hCop=0x%02lx negative response completion TIMEOUT (negRespCompletionTimer)",
          L->linkNumber, ulong_(L->hCop));
  uint16_t code = ERR_NEG_RESP_COMPLETION;
  TIMER_vClear(&L->delayTimer);
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  if (L->linkType == LINK_TYPE_KWP2000_KLINE) {
    const uint16_t kwp = L->negRespType == NRC_BUSY_REPEAT    ? 4204
                         : L->negRespType == NRC_NOT_COMPLETE ? 4205
                         : L->negRespType == NRC_PENDING      ? 4203
                                                              : 0;
    if (kwp != 0) {
      code = kwp;
      PDU_vRequestStopComm(L);
      PDU_vSetOnline(L);
    }
  } else if (L->linkType == LINK_TYPE_TP16) {
    if (L->negRespType == NRC_BUSY_REPEAT || L->negRespType == NRC_NOT_COMPLETE) {
      code = L->negRespType == NRC_BUSY_REPEAT ? 2203 : 2204;
      if (ch0 != nullptr)
        TIMER_vStart(&L->delayTimer, PDU_ulLayerControl(ch0, PDU_CTL_STATE_TIMER_REMAINING));
    } else if (L->negRespType == NRC_PENDING) {
      code = 2205;
    }
  }
  if (ch0 != nullptr) ch0->error = code;
  // The ECU said its answer is pending: it may still come.
  if (L->MsgSent == MSG_REQUEST && L->negRespType == NRC_PENDING) PDU_vAwaitOwedAnswer(L);
  PDU_vClearPending(L);
  // Handled once; a tester present in flight does not touch the waiting head.
  TIMER_vClear(&L->negRespCompletionTimer);
  if (L->MsgSent == MSG_REQUEST || L->MsgSent == MSG_DONE) PDU_vSetNoRepeat(L);
}

// False when the link's step ends here (reported time-out).
bool applicationTimeout(FW_LINK* L) {
  PDU_LOG("%d hCop=0x%02lx application timer TIMEOUT", L->linkNumber, ulong_(L->hCop));
  const bool connectType =
      L->rub_CopType == PDU_COPT_STARTCOMM || L->rub_CopType == PDU_COPT_STOPCOMM;
  const bool reported =
      (L->linkType == LINK_TYPE_TP20 && PDU_pApp(L)->a101.CP_ReportNegResp == 1) ||
      (L->linkType == LINK_TYPE_KW1281_TP16 && PDU_pApp(L)->k63.CP_ReportNegResp == 1);
  if (L->MsgSent == MSG_REQUEST && !connectType && reported) {
    PDU_vAckLink(L, L->linkType == LINK_TYPE_TP20 ? 6112 : 3102);
    PDU_vSetNoRepeat(L);
    PDU_vResetP3Timer(L);
    PDU_vResetAllChannels(L);
    PDU_vEndCop(L, false, false);
    return false;
  }
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  if (L->applTimerStarted != 0 && array_list_size(L->pending) == 0) {
    HandleStartandStopComm(L);
  } else if (ch0 != nullptr) {
    ch0->error = ERR_APPLICATION_TIMEOUT;
    USER_MSG* head = PDU_pHead(L);
    const bool mayRepeat = head == nullptr || head->count <= L->maxNumberOfRequestRepetitions;
    if (L->MsgSent == MSG_REQUEST && !mayRepeat && L->linkType == LINK_TYPE_TP16) {
      PDU_vLayerDisconnect(ch0);
      ch0->error = 2202;
      ch0->rub_SendMsg = SEND_ERROR;
      PDU_vSetNoRepeat(L);
      PDU_vSetOnline(L);
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
    } else if (L->MsgSent == MSG_REQUEST && !mayRepeat && L->linkType == LINK_TYPE_KW1281_TP16) {
      PDU_vLayerDisconnect(ch0);
      ch0->error = 3303;
      ch0->rub_SendMsg = SEND_ERROR;
      PDU_vSetNoRepeat(L);
      PDU_vSetOnline(L);
      PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
    } else if (L->MsgSent == MSG_REQUEST && L->linkType == LINK_TYPE_KWP2000_KLINE &&
               (!mayRepeat || L->rejectedResponses > 0)) {
      ch0->error = 4201;
      ch0->rub_SendMsg = SEND_ERROR;
      PDU_vSetNoRepeat(L);
      if (L->rejectedResponses == 0) {
        PDU_vSetOnline(L);
        PDU_vAckLink(L, PDU_ACK_COMM_ENDED);
      }
    }
    if (L->rub_CopType == PDU_COPT_STOPCOMM && !mayRepeat) {
      PDU_LOG("StopComm after Application TIMEOUT");
      HandleStartandStopComm(L);
    }
  }
  TIMER_vClear(&L->ruw_ApplTimer);
  PDU_vResetP3Timer(L);
  return true;
}

void cyclicResponseTimeout(FW_LINK* L) {
  PDU_LOG("%d hCop=0x%02lx cyclic response TIMEOUT (cyclicRespTimer)", L->linkNumber,
          ulong_(L->hCop));
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  if (ch0 == nullptr) return;
  ch0->rub_SendMsg = SEND_ERROR;
  ch0->error = ERR_CYCLIC_RESP_TIMEOUT;
}

// An error that is deliberately not reported must not go out later.
void dropError(PROT_CHANNEL* ch0) {
  clearResult(ch0);
  if (ch0->rub_SendMsg == SEND_ERROR) ch0->rub_SendMsg = SEND_NONE;
}

// A KW1281 cycle of a repeated ComPrimitive counts at its answer (step 8):
// one that ends with its error instead is one of the ComPrimitive's cycles
// all the same, so that no cycle runs beyond its send cycles.
void countUnansweredKw1281Cycle(FW_LINK* L) {
  if (PDU_bIsKW1281(L) && PDU_bIsCyclicCop(L, L->hCop)) PDU_vCountSendCycle(L, L->hCop);
}

void errorEndOfRequest(FW_LINK* L, PROT_CHANNEL* ch0) {
  const PDU_STEP_HOOKS& hooks = PDU_rStepHooks();
  if (hooks.ecuTimingApply != nullptr) hooks.ecuTimingApply(L);
  USER_MSG* head = PDU_pHead(L);
  if (ch0->error == ERR_APPLICATION_TIMEOUT && L->suppressPosResp != 0) {
    PDU_LOG("%d hCop=0x%02lx application TIMEOUT (p2max) elapsed and suppress positive response",
            L->linkNumber, ulong_(L->hCop));
    L->channelErrorCopy = ERR_APPLICATION_TIMEOUT;
    HandleStartandStopComm(L);
    PDU_vSetNoRepeat(L);
    dropError(ch0);
  } else if (PDU_bIsCyclicCop(L, L->hCop) && ch0->error != ERR_APPLICATION_TIMEOUT) {
    // The cycle's error goes out now, under this ComPrimitive's hCop.
    countUnansweredKw1281Cycle(L);
    if (ch0->rub_SendMsg == SEND_ERROR && PDU_PutUserMsg_COP(ch0, PDU_uwLink(L)) == 1)
      clearResult(ch0);
  } else if (L->applTimerStarted != 0 &&
             (array_list_size(L->pending) == 0 || L->negRespType == NRC_PENDING)) {
    dropError(ch0);
  } else if (bReleaseError(head, L)) {
    countUnansweredKw1281Cycle(L);
    ch0->rub_SendMsg = SEND_ERROR;
    ch0->respTimeStamp = 0;
    if (ch0->error == 0) ch0->error = ERR_APPLICATION_TIMEOUT;
    if (PDU_PutUserMsg_COP(ch0, PDU_uwLink(L)) == 1) clearResult(ch0);
  } else if (L->cntSendCycles >= 0) {
    PDU_LOG("%d 0x%02lx trigger repeat request Protchannel ", L->linkNumber, ulong_(L->hCop));
    L->cntSendCycles += 1;
    L->applTimerStarted = 0;
    PDU_vClearPending(L);
  }
}

void errorEnd(FW_LINK* L) {
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  if (L->MsgSent == MSG_REQUEST && ch0 != nullptr)
    errorEndOfRequest(L, ch0);
  else if (L->MsgSent == MSG_TP_SENT)
    PDU_vHandleTPError(L);
  prepareLink(L, L->requestMode == REQUEST_MODE_FUNCTIONAL);
  PDU_LOG("%d hCop=0x%02lx link prepared, caused by timeout, cll comm state: %d, time: %lu",
          L->linkNumber, ulong_(L->hCop), L->MsgSent, 0ul);
  PDU_vResetAllChannels(L);
}

// False when the link's step ends here.
bool runningTimers(FW_LINK* L) {
  if (TIMER_bIsExpired(&L->negRespCompletionTimer)) {
    completionTimeout(L);
  } else if (L->applTimerBlocked == 0 && TIMER_bIsExpired(&L->ruw_ApplTimer)) {
    if (!applicationTimeout(L)) return false;
  } else if (TIMER_bIsExpired(&L->cyclicRespTimer)) {
    cyclicResponseTimeout(L);
  } else {
    return true;
  }
  errorEnd(L);
  return true;
}

void stepLink(FW_LINK* L) {
  if (!kw1281Hold(L)) return;
  testerPresentTimer(L);
  PDU_vCheckRxOnlyCops(L);
  PDU_vRequeueCyclicCops(L);
  const bool busy = delayTimer(L);
  if (L->MsgSent == MSG_IDLE && !busy) {
    USER_MSG* head = PDU_pHead(L);
    if (head != nullptr) readDeviceBeforeRequest(L);
    if (head != nullptr && !PDU_bOwedAnswerHolds(L, head)) handleUserMsg(head);
  }
  channelLoop(L);
  if (L->MsgSent == MSG_IDLE) return;
  if (!runningTimers(L)) return;
  if (L->MsgSent == MSG_DONE) PDU_vEndCop(L, false, false);
}

}  // namespace

void PDU_vTask(void) {
  PDU_vBeginCollectNotes();
  g_heldReadThisPass = false;
  const PDU_CONTROLLER_OPS* controller = PDU_pControllerOps();
  TIMER_vNoteDeviceRead();
  if (controller != nullptr && controller->task != nullptr) controller->task();
  TIMER_ulUpdateNow();
  const PDU_STEP_HOOKS& hooks = PDU_rStepHooks();
  if (hooks.testerPresentGroups != nullptr) hooks.testerPresentGroups();
  if (kEngineHasKLine && hooks.klineTasks != nullptr) hooks.klineTasks();
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    FW_LINK* L = &PDU_links[PDU_openLinks[i]];
    if (L->rub_Status == ONLINE || L->rub_Status == COMMUNICATION) stepLink(L);
  }
  TIMER_vForgetDeviceRead();
}

void prepareLink(FW_LINK* link, bool allChannels) {
  switch (link->MsgSent) {
    case MSG_REQUEST:
      PDU_vSetMsgSent(link, MSG_DONE);
      link->rub_CopType = 0;
      break;
    case MSG_TP_SENT:
    case MSG_TP_DONE:
    case MSG_TP_POSTPONED:
      PDU_vSetMsgSent(link, MSG_IDLE);
      break;
    default:
      link->rub_CopType = 0;
      break;
  }
  if (allChannels) {
    for (int32_t i = 0; i < array_list_size(link->channels); ++i) {
      PROT_CHANNEL* ch = PDU_pChannel(link, i);
      if (ch == nullptr) continue;
      if (link->linkType == LINK_TYPE_ISO15765 || link->linkType == LINK_TYPE_RAW_CAN)
        PDU_ulLayerControl(ch, PDU_CTL_SET_IDLE);
      ch->respSeen = 0;
    }
  }
  if (link->linkType == LINK_TYPE_RAW_CAN) {
    PROT_CHANNEL* ch0 = PDU_pChannel(link, 0);
    if (ch0 != nullptr) PDU_ulLayerControl(ch0, PDU_CTL_DROP_SEQUENCE);
  }
  link->requestConfirmed = 0;
  link->requestOut = 0;
  link->suppressPosResp = 0;
  link->responseCode = RESPONSE_NONE;
}
