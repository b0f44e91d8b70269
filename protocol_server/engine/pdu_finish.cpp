// The end of a ComPrimitive. Every path that ends one (the end of the
// engine step, a connection loss, a result without data, a reported
// application time-out, cancelling) goes through PDU_vEndCop, so that the
// message is released exactly once, brought ComParams are restored and the
// timers and flags of the run are cleared.
#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/server_msg.h"

namespace {

// Takes a finished message off the queue and drops the queue's reference:
// on its last reference the final acknowledgement goes out (unless it
// already did); a message that a cyclic-send slot still holds gets 202, and
// the slot keeps its send counts until its next cycle starts. A
// ComPrimitive whose final acknowledgement has gone out has ended for good,
// whatever cycles it had left: its slot goes with it.
void releaseFinished(FW_LINK* L, USER_MSG* msg, bool finalAckSent) {
  if (queue_peek(&L->queue) == msg) queue_pop(&L->queue);
  if (finalAckSent) PDU_RemoveCyclicCop(L, msg->hCop);
  const bool inSlot = PDU_bIsCyclicCop(L, msg->hCop);
  if (msg->refCount <= 1) {
    PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
    if (!finalAckSent && ch0 != nullptr && msg->data != nullptr && msg->data[0] == VCI_CMD_COP) {
      ch0->rub_SendMsg = SEND_COP_ACK;
      PDU_PutUserMsg_COP(ch0, PDU_uwLink(L));
    }
  } else if (inSlot) {
    PDU_vHoldSendCycles(L, msg);
    PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_CYCLE_DONE, msg->hCop, 0);
  }
  PDU_vReleaseUserMsg(msg);
}

bool kept(USER_MSG* msg, FW_LINK* L) {
  if (msg != nullptr && msg->count <= L->maxNumberOfRequestRepetitions &&
      ((L->numSendCycles > 0 && L->numReceiveCycles > 0) ||
       (L->numReceiveCycles == -2 && L->applTimerStarted == 0 && L->channelErrorCopy == 0)))
    return true;
  // Cyclic responses keep the ComPrimitive only while their timer runs: a
  // stopped timer would keep it, unsent, at the head of the queue for good.
  return L->numReceiveCycles == -1 && L->cyclicRespTimer.state == TIMER_RUNNING &&
         !TIMER_bIsExpired(&L->cyclicRespTimer);
}

void clearEndFlags(FW_LINK* L) {
  L->channelErrorCopy = 0;
  L->kept = 0;
  L->applTimerStarted = 0;
}


}  // namespace

void PDU_vRestoreIfFlagged(FW_LINK* L) {
  if (L->restore == 0) return;
  PDU_vRestoreComParams(L);
  PDU_SetComParams(L->linkNumber);
  L->restore = 0;
}

bool bReleaseError(USER_MSG* msg, FW_LINK* L) {
  if (msg == nullptr) return false;
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  const uint16_t error = ch0 != nullptr ? ch0->error : 0;
  if (msg->count > L->maxNumberOfRequestRepetitions) {
    PDU_LOG("%d %s()%d: chunk->count %d > maxNumberOfRequestRepetitions %lu", L->linkNumber,
            "bReleaseError", __LINE__, int(msg->count), ulong_(L->maxNumberOfRequestRepetitions));
    return true;
  }
  if (L->numReceiveCycles == -2 && error != ERR_APPLICATION_TIMEOUT) {
    PDU_LOG("%d %s()%d: numReceiveCycles == -2 && array_list_get(0,channels)->error %d != "
            "ERR_APPLICATION_TIMEOUT %d",
            L->linkNumber, "bReleaseError", __LINE__, error, ERR_APPLICATION_TIMEOUT);
    return true;
  }
  if (L->numReceiveCycles == -1) {
    PDU_LOG("%d %s()%d: numReceiveCycles == -1", L->linkNumber, "bReleaseError", __LINE__);
    return true;
  }
  if (L->numSendCycles > 0) return false;
  PDU_LOG("%d %s()%d: numSendCycles %d <= 0 && numReceiveCycles %d != -1", L->linkNumber,
          "bReleaseError", __LINE__, L->numSendCycles, L->numReceiveCycles);
  return true;
}

void PDU_vFinishCop(USER_MSG* msg, FW_LINK* L) {
  if (kept(msg, L)) {
    PDU_LOG("Do NOT FINISH CoP with numReceiveCycles=%d, numSendCycles=%d, cntSendCycles=%d and "
            "negRespType=%x",
            L->numReceiveCycles, L->numSendCycles, L->cntSendCycles, L->negRespType);
    L->kept = 1;
    PDU_vSetMsgSent(L, MSG_IDLE);
    L->applTimerStarted = 0;
    PDU_LOG("%d 0x%02lx NOT finished", L->linkNumber, ulong_(L->hCop));
    return;
  }
  PDU_LOG("%d 0x%02lx finished", L->linkNumber, ulong_(L->hCop));
  if (L->MsgSent != MSG_IDLE) {
    PDU_vSetMsgSent(L, MSG_IDLE);
    if (msg != nullptr) releaseFinished(L, msg, false);
  }
  PDU_vRestoreIfFlagged(L);
  clearEndFlags(L);
}

void PDU_vClearCopRun(FW_LINK* L) {
  L->repeat = 0;
  TIMER_vClear(&L->negRespCompletionTimer);
  L->negRespType = 0;
  TIMER_vClear(&L->ruw_ApplTimer);
  TIMER_vClear(&L->cyclicRespTimer);
  L->applTimerStarted = 0;
  L->requestConfirmed = 0;
  PDU_vClearPending(L);
}

void PDU_vEndCop(FW_LINK* L, bool release, bool finalAckSent) {
  USER_MSG* head = PDU_pHead(L);
  if (release) {
    PDU_vSetMsgSent(L, MSG_IDLE);
    if (head != nullptr) releaseFinished(L, head, finalAckSent);
    PDU_vRestoreIfFlagged(L);
    clearEndFlags(L);
  } else {
    PDU_vFinishCop(head, L);
  }
  PDU_vClearCopRun(L);
  if (L->MsgSent == MSG_IDLE) L->rub_CopType = 0;
}


void PDU_vResetChannelLayer(PROT_CHANNEL* ch) {
  if (ch == nullptr || ch->link == nullptr) return;
  if (ch->link->linkType == LINK_TYPE_TP20)
    PDU_LOG("%d hCop=0x%02lx %p reset protocol layer TP20", ch->link->linkNumber,
            ulong_(ch->link->hCop), static_cast<void*>(ch));
  PDU_vLayerReset(ch);
}

void PDU_vResetAllChannels(FW_LINK* L) {
  for (int32_t i = 0; i < array_list_size(L->channels); ++i)
    PDU_vResetChannelLayer(PDU_pChannel(L, i));
}

void HandleStartandStopComm(FW_LINK* L) {
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  const bool start = L->rub_CopType == PDU_COPT_STARTCOMM && L->rub_Status == ONLINE;
  const bool stop = L->rub_CopType == PDU_COPT_STOPCOMM && L->rub_Status == COMMUNICATION;
  if (PDU_bIsConnected(L)) {
    if (start) {
      PDU_LOG("%d 0x%02lX StartCom", L->linkNumber, ulong_(L->hCop));
      PDU_vLayerConnect(ch0);
      L->commState = COMM_SETUP_RUNNING;
      PDU_LOG("HandleStartandStopComm rub_CopType:%d", L->rub_CopType);
    } else if (stop) {
      PDU_LOG("%d 0x%02lx StopCom", L->linkNumber, ulong_(L->hCop));
      PDU_vLayerDisconnect(ch0);
      L->commState = COMM_SETUP_RUNNING;
    }
  } else if (!PDU_bHasA163(L)) {
    return;
  }
  if (start) {
    PDU_LOG("HandleStartandStopComm ISO rub_CopType:%d", L->rub_CopType);
    L->testerPresentRepetitions = 0;
    if (L->linkType == LINK_TYPE_KWP2000_KLINE && L->requestMode != REQUEST_MODE_FUNCTIONAL &&
        PDU_pApp(L)->a163.CP_TesterPresentHandling != 0 &&
        PDU_pApp(L)->a163.TesterPresentMessageLength != 0)
      PDU_vMakeDue(&L->testerPresentTimer);
    PDU_vSetLinkStatus(L, COMMUNICATION);
  } else if (stop) {
    L->testerPresentRepetitions = 0;
    PDU_vSetLinkStatus(L, ONLINE);
  }
}

void PDU_vAddPendingChannel(FW_LINK* L, PROT_CHANNEL* ch) {
  if (array_list_find(L->pending, ch) < 0) array_list_add_append(L->pending, ch);
}

bool PDU_vRemovePendingChannel(FW_LINK* L, PROT_CHANNEL* ch) {
  const int32_t index = array_list_find(L->pending, ch);
  if (index < 0) return false;
  array_list_remove_index(L->pending, index);
  if (array_list_size(L->pending) == 0) {
    TIMER_vClear(&L->negRespCompletionTimer);
    L->negRespType = 0;
    if (L->numReceiveCycles == -2) L->applTimerStarted = 1;
  }
  return true;
}

void PDU_vClearPending(FW_LINK* L) {
  if (L->pending != nullptr) array_list_clear(L->pending);
  TIMER_vClear(&L->negRespCompletionTimer);
  L->negRespType = 0;
}
