// Starting the message at the head of a link's queue: a ComPrimitive is
// taken over into the link's execution fields and handed to the protocol
// layer; a ComParam command is carried out at once. The same message is
// started again after its P3 pause, after a refused request, for every
// further cycle and after a failed cycle that may be repeated.
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"

namespace {

// Bits of the flags byte (byte 19).
constexpr uint8_t COP_FLAG_OWN_COMPARAMS = 0x01;
constexpr uint8_t COP_FLAG_SUPPRESS_POS_RESP = 0x02;

// One start of a ComPrimitive.
struct CopStart {
  FW_LINK* L;
  USER_MSG* msg;
  PDU_COP_VIEW view;
  PROT_CHANNEL* ch;  // the default channel
  bool taken = false;
};

void countAttempt(CopStart& s) { s.msg->count += 1; }

uint8_t handOver(CopStart& s, uint8_t kind) {
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(s.L->linkType);
  if (ops == nullptr || ops->request == nullptr) return PDU_REQ_NOT_TAKEN;
  PDU_REQUEST request{};
  request.kind = kind;
  request.copType = s.L->rub_CopType;
  request.requestMode = s.L->requestMode;
  request.flags = s.view.flags;
  request.numReceiveCycles = s.L->numReceiveCycles;
  request.data = s.view.data;
  request.length = s.view.dataSize;
  return ops->request(s.ch, &request);
}

// A refused request counts as taken and is never attempted again.
void takeLayerAnswer(CopStart& s, uint8_t r) {
  if (r == PDU_REQ_TAKEN) {
    if (s.L->linkType == LINK_TYPE_TP20)
      PDU_LOG("%p TP20 request applied successful len: %ld", static_cast<void*>(s.ch),
              long(s.view.dataSize));
    else
      PDU_LOG("%p TP16 request applied successful len: %ld, ", static_cast<void*>(s.ch),
              long(s.view.dataSize));
    countAttempt(s);
    s.taken = true;
  } else if (r == PDU_REQ_REFUSED) {
    s.msg->count = s.L->maxNumberOfRequestRepetitions + 1;
    s.taken = true;
  }
}

// Without K-line layers (linkserv_vector) a K-line request reaches no line:
// it is not taken, as a layer does not take a request it cannot send, so
// that every cycle ends with its error acknowledgement.
bool klineRequestTaken(CopStart& s) { return kEngineHasKLine && handOver(s, PDU_REQ_DATA) == PDU_REQ_TAKEN; }

void allChannelsWaitNext(FW_LINK* L) {
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) PDU_vLayerWaitNext(PDU_pChannel(L, i));
}

void handOverKwp2000(CopStart& s) {
  FW_LINK* L = s.L;
  PDU_LOG(L->rub_CopType == PDU_COPT_STARTCOMM  ? "KWP2000 PDU_COPT_STARTCOMM"
          : L->rub_CopType == PDU_COPT_STOPCOMM ? "KWP2000 PDU_COPT_STOPCOMM"
                                                : "KWP2000 PDU_COPT_REQUEST");
  // The StartComm's request is its set-up (the initialisation and, with a
  // fast one, StartCommunication): it goes out once whatever its send
  // cycles, and its outcome is the ECU's answer.
  if (L->rub_CopType == PDU_COPT_STARTCOMM && L->cntSendCycles == 0) {
    L->numSendCycles = 1;
    L->cntSendCycles = 1;
  }
  s.taken = klineRequestTaken(s);
  countAttempt(s);
  if (s.taken && L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
}

void handOverIso(CopStart& s) {
  FW_LINK* L = s.L;
  const bool functional = L->requestMode == REQUEST_MODE_FUNCTIONAL;
  if (L->cntSendCycles == 0) {
    if (!functional && (L->numReceiveCycles > 0 || L->numReceiveCycles == -1))
      PDU_vLayerWaitNext(s.ch);
    else if (functional && L->numReceiveCycles == -2)
      allChannelsWaitNext(L);
    return;
  }
  if (L->rub_CopType == PDU_COPT_STARTCOMM) PDU_ulLayerControl(s.ch, PDU_CTL_BAUD_DETECT_OWNER);
  s.taken = handOver(s, PDU_REQ_DATA) == PDU_REQ_TAKEN;
  countAttempt(s);
  if (s.taken) {
    if (functional && (L->numReceiveCycles == -2 || L->numReceiveCycles > 0)) allChannelsWaitNext(L);
    if (L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
  } else {
    PDU_LOG("%d 0x%02lx send TP-Request failed. chunk counter = %d increased. cntSendCycle = %d",
            L->linkNumber, ulong_(L->hCop), int(s.msg->count), L->cntSendCycles);
  }
}

void handOverTp20(CopStart& s) {
  if (s.L->cntSendCycles == 0) return;
  // As on TP1.6: a request for a channel that is closed (or closing) is not
  // taken and ends with its error, instead of waiting for an answer that
  // no channel can bring. The layer still sees it, and logs why it cannot
  // send it with the channel's state.
  if (s.L->rub_CopType != PDU_COPT_STARTCOMM && PDU_ulLayerControl(s.ch, PDU_CTL_CONNECTION_CLOSED) != 0) {
    handOver(s, PDU_REQ_DATA);
    countAttempt(s);
    return;
  }
  if (s.L->rub_CopType == PDU_COPT_STARTCOMM) HandleStartandStopComm(s.L);
  takeLayerAnswer(s, handOver(s, PDU_REQ_DATA));
}

// False when the start ends here (a raw sequence that cannot run).
bool handOverRaw(CopStart& s) {
  FW_LINK* L = s.L;
  if (L->cntSendCycles == 0) {
    if (L->numReceiveCycles > 0 || L->numReceiveCycles == -1) PDU_vLayerWaitNext(s.ch);
    return true;
  }
  countAttempt(s);
  if (CP_ubRawSequenceMode(L) != 1) {
    s.taken = handOver(s, PDU_REQ_DATA) == PDU_REQ_TAKEN;
    return true;
  }
  if (L->cntSendCycles == 1) {
    TIMER_vClear(&L->ruw_ApplTimer);
    s.taken = handOver(s, PDU_REQ_SEQUENCE) == PDU_REQ_TAKEN;
    return true;
  }
  PDU_LOG("RawCanSequence rejected because cntSendCycles=%d", L->cntSendCycles);
  s.ch->error = 0;
  PDU_vMakeDue(&L->ruw_ApplTimer);
  PDU_vSetMsgSent(L, MSG_REQUEST);
  L->requestConfirmed = 1;
  return false;
}

void handOverTp16(CopStart& s) {
  FW_LINK* L = s.L;
  if (L->rub_CopType != PDU_COPT_STARTCOMM &&
      PDU_ulLayerControl(s.ch, PDU_CTL_CONNECTION_CLOSED) != 0) {
    PDU_LOG("TP16 send request (TP16_ubAppReq) failed due TpState = TP16_CLOSED!");
    countAttempt(s);
    return;
  }
  if (L->cntSendCycles == 0) return;
  if (L->rub_CopType == PDU_COPT_STARTCOMM) HandleStartandStopComm(L);
  takeLayerAnswer(s, handOver(s, PDU_REQ_DATA));
}

void handOverKw1281(CopStart& s) {
  s.taken = klineRequestTaken(s);
  countAttempt(s);
  if (s.taken)
    PDU_LOG("%d request applied successful len: %ld, ", s.L->linkNumber, long(s.view.dataSize));
}

bool kw1281Tp16Connected(const CopStart& s) {
  return s.L->rub_Status == COMMUNICATION && PDU_ulLayerControl(s.ch, PDU_CTL_CONNECTION_OPEN) != 0;
}

void handOverTp16Kw(CopStart& s) {
  FW_LINK* L = s.L;
  if (L->rub_CopType == PDU_COPT_STARTCOMM && L->cntSendCycles == 0) L->cntSendCycles = 1;
  if (L->cntSendCycles == 0) return;
  if (L->rub_CopType == PDU_COPT_STARTCOMM) {
    countAttempt(s);
    // The layer would take a connect on an open connection and never
    // answer it; the start ends in step 11 instead.
    if (kw1281Tp16Connected(s)) {
      s.taken = true;
      return;
    }
    // A refused connect has its code waiting in the layer: the start runs
    // and ends with it.
    s.taken = handOver(s, PDU_REQ_CONNECT) != PDU_REQ_NOT_TAKEN;
    return;
  }
  if (L->rub_CopType == PDU_COPT_STOPCOMM) {
    countAttempt(s);
    s.taken = handOver(s, PDU_REQ_DISCONNECT) == PDU_REQ_TAKEN;
    PDU_vSetOnline(L);
    return;
  }
  const uint8_t r = handOver(s, PDU_REQ_DATA);
  countAttempt(s);
  if (r == PDU_REQ_TAKEN) {
    s.taken = true;
    if (L->application != nullptr && L->application->k63.CPM_XQ1281_RepeatLastBlock == 1 &&
        s.view.dataSize < sizeof L->msgBuffer) {
      comparam_K63& k63 = L->application->k63;
      std::memcpy(L->msgBuffer, s.view.data, s.view.dataSize);
      k63.TesterPresentMessageLength = static_cast<uint8_t>(s.view.dataSize);
    }
  } else if (r == PDU_REQ_REFUSED) {
    s.taken = true;
  }
}

// Step 8. False when the start ends inside the hand-over.
bool handOverByLinkType(CopStart& s) {
  switch (s.L->linkType) {
    case LINK_TYPE_KWP2000_KLINE: handOverKwp2000(s); return true;
    case LINK_TYPE_ISO15765: handOverIso(s); return true;
    case LINK_TYPE_TP20: handOverTp20(s); return true;
    case LINK_TYPE_RAW_CAN: return handOverRaw(s);
    case LINK_TYPE_MONITOR: s.taken = true; return true;
    case LINK_TYPE_TP16: handOverTp16(s); return true;
    case LINK_TYPE_KW1281_KLINE: handOverKw1281(s); return true;
    case LINK_TYPE_KW1281_TP16: handOverTp16Kw(s); return true;
  }
  return true;
}

// Step 10: the request went to the layer, or there is nothing to send.
void requestUnderWay(CopStart& s) {
  FW_LINK* L = s.L;
  PDU_vSetMsgSent(L, MSG_REQUEST);
  L->responseCode = RESPONSE_NONE;
  bool ackDue = false;
  if (L->numSendCycles != 0) {
    L->requestConfirmed = 0;
    PDU_vOwedRequestHandedOver(L);
    ackDue = true;
  } else {
    if (L->requestConfirmed == 0) {
      L->requestConfirmed = 1;
      ackDue = true;
    }
    if (L->requestMode != REQUEST_MODE_FUNCTIONAL && L->numReceiveCycles != -1) {
      PDU_vStartApplTimer(L);
    } else if (L->linkType == LINK_TYPE_ISO15765 && L->requestMode == REQUEST_MODE_FUNCTIONAL &&
               TIMER_ulGetElapsed(&L->ruw_ApplTimer) < PDU_pApp(L)->a163.CP_P2Max) {
      PDU_vStartApplTimer(L);
    }
  }
  if (L->numSendCycles == 0)
    L->previousCopSendMode = PREV_SEND_NONE;
  else
    PDU_vSetPreviousCopSendMode(L, L->requestMode, L->numReceiveCycles != 0);
  if (ackDue) PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_COP_STARTED, L->hCop, 0);
}

void monitorEnd(CopStart& s) {
  FW_LINK* L = s.L;
  PROT_CHANNEL* ch = s.ch;
  TIMER_vClear(&L->ruw_ApplTimer);
  if (L->rub_CopType == PDU_COPT_STARTCOMM) {
    PDU_ulLayerControl(ch, PDU_CTL_MON_START);
    PDU_LOG("%d 0x%02lx mon start", L->linkNumber, ulong_(L->hCop));
    if (L->rub_Status == ONLINE) PDU_vSetLinkStatus(L, COMMUNICATION);
  } else if (L->rub_CopType == PDU_COPT_STOPCOMM) {
    PDU_ulLayerControl(ch, PDU_CTL_MON_STOP);
    if (L->rub_Status == COMMUNICATION) {
      const PDU_LAYER_OPS* ops = PDU_pLayerOps(L->linkType);
      PDU_FETCH f{};
      if (ops != nullptr && ops->fetch != nullptr) ops->fetch(ch, &f);
      ch->resultLength = f.result > 0 ? static_cast<uint32_t>(f.result) : 0;
      ch->resultOffset = 0;
      if (ch->resultLength > 0) {
        ch->rub_SendMsg = SEND_MSG;
        PDU_LOG("%d 0x%02lx final mon data len:%d", L->linkNumber, ulong_(L->hCop),
                int(ch->resultLength));
        PDU_PutMonData_COP(ch, PDU_uwLink(L), L->hCop, ch->respTimeStamp);
      }
    }
    PDU_LOG("%d 0x%02lx mon stop", L->linkNumber, ulong_(L->hCop));
    if (L->rub_Status == COMMUNICATION) PDU_vSetLinkStatus(L, ONLINE);
  } else if (L->numReceiveCycles == 1 && L->cntSendCycles == 0) {
    ch->resultLength = PDU_ulLayerControl(ch, PDU_CTL_MON_SNAPSHOT);
    ch->resultOffset = 0;
    ch->rub_SendMsg = SEND_ERROR;  // on a monitor channel: the second record buffer
    PDU_PutMonData_COP(ch, PDU_uwLink(L), L->hCop, ch->respTimeStamp);
  }
  PDU_vSetFinished(L);
}

// A StartComm without a request on a link whose connection is up has
// nothing to set up and no answer to wait for: it ends at once, and the
// connection stays as it is. KW1281 on TP1.6 always hands its StartComm
// over as one send cycle, so there the layer's open connection tells.
bool connectedForStartComm(const CopStart& s) {
  switch (s.L->linkType) {
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return s.L->cntSendCycles == 0;
    case LINK_TYPE_KW1281_TP16: return kw1281Tp16Connected(s);
    default: return false;
  }
}

bool startCommWhileConnected(const CopStart& s) {
  FW_LINK* L = s.L;
  if (L->rub_CopType != PDU_COPT_STARTCOMM || L->rub_Status != COMMUNICATION || !connectedForStartComm(s))
    return false;
  PDU_LOG("%d 0x%02lx StartComm on a connected link: connection kept", L->linkNumber, ulong_(L->hCop));
  PDU_vSetFinished(L);
  return true;
}

// Step 11.
void endByLinkType(CopStart& s) {
  FW_LINK* L = s.L;
  const bool nothingToDo = L->numReceiveCycles == 0 && L->cntSendCycles == 0;
  if (startCommWhileConnected(s)) return;
  switch (L->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_ISO15765:
      if (nothingToDo) {
        HandleStartandStopComm(L);
        PDU_vSetFinished(L);
      }
      return;
    case LINK_TYPE_TP20:
      // TP2.0 brings no response to a StartComm: one with nothing to send
      // sets the channel up and ends with the set-up's outcome, whatever
      // receive cycles it names.
      if (L->rub_CopType == PDU_COPT_STARTCOMM && L->cntSendCycles == 0) {
        L->numReceiveCycles = 0;
        L->cntReceiveCycles = 0;
      }
      if (L->numReceiveCycles == 0 && L->cntSendCycles == 0) HandleStartandStopComm(L);
      return;
    case LINK_TYPE_RAW_CAN:
      if (nothingToDo) PDU_vSetFinished(L);
      return;
    case LINK_TYPE_MONITOR:
      monitorEnd(s);
      return;
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16:
      if ((L->rub_CopType == PDU_COPT_STARTCOMM && L->numReceiveCycles == 1 &&
           L->cntSendCycles == 0) ||
          nothingToDo)
        HandleStartandStopComm(L);
      return;
    case LINK_TYPE_KW1281_KLINE:
      if (!s.taken && L->numSendCycles == 0) PDU_vSetFinished(L);
      return;
  }
}

// Step 5: the ComPrimitive's own ComParams for the time it runs.
void applyOwnComParams(CopStart& s) {
  FW_LINK* L = s.L;
  if ((s.view.flags & COP_FLAG_OWN_COMPARAMS) == 0 || L->restore != 0 || s.msg->count != 0 ||
      s.view.paramSize == 0)
    return;
  PDU_vBackupComParams(L);
  if (PDU_SetComParamsALTL(L, s.view.paramSize, s.view.params, 0) != 0) return;
  // The sets are changed from here on: restore them at the end whatever the
  // layer makes of them, and never back up the changed sets again.
  L->restore = 1;
  PDU_SetComParams(L->linkNumber);
}

void dropMessage(FW_LINK* L, USER_MSG* msg) {
  PDU_vSetMsgSent(L, MSG_IDLE);
  if (queue_peek(&L->queue) == msg) queue_pop(&L->queue);
  PDU_vReleaseUserMsg(msg);
}

// On TP2.0 and TP1.6 a StartComm's work is the connection set-up, which
// HandleStartandStopComm starts; a StartComm without data has no request
// to send behind it. Its send cycles name nothing more to do, so it ends
// with the set-up's outcome and code, as one with no send cycles does,
// instead of offering an empty request to a channel that may never open.
void startCommCounts(CopStart& s) {
  FW_LINK* L = s.L;
  if (L->rub_CopType != PDU_COPT_STARTCOMM || s.view.dataSize != 0) return;
  if (L->linkType != LINK_TYPE_TP20 && L->linkType != LINK_TYPE_TP16) return;
  L->numSendCycles = 0;
  L->cntSendCycles = 0;
}

void startCop(FW_LINK* L, USER_MSG* msg) {
  CopStart s{L, msg, PDU_COP_VIEW{}, PDU_pChannel(L, 0)};
  if (s.ch == nullptr) return;
  if (!PDU_bCheckCopMessage(msg, &s.view)) {
    // The dispatcher refuses such messages; one that got here is dropped.
    PDU_LOG("ERROR handleUserMsg: UNKNOWN COMMAND IN QUEUE...for link: %d\n", L->linkNumber);
    dropMessage(L, msg);
    return;
  }
  // Later starts of a message that stayed at the head keep the link's
  // counts; the next cycle of a repeated ComPrimitive takes back its own
  // from its slot, whatever ran on the link in between.
  if (msg->numSendCycles != USER_MSG_CYCLES_TAKEN) {
    L->numSendCycles = msg->numSendCycles;
    L->cntSendCycles = msg->numSendCycles;
    msg->numSendCycles = USER_MSG_CYCLES_TAKEN;
  } else {
    PDU_vResumeSendCycles(L, msg);
  }
  L->rub_CopType = s.view.copType;
  L->hCop = s.view.hCop;
  L->numReceiveCycles = s.view.numReceiveCycles;
  L->numReceiveCyclesCopy = s.view.numReceiveCycles;
  L->cntReceiveCycles = s.view.numReceiveCycles;
  L->requestTimeStamp = 0xFFFFFFFFu;
  startCommCounts(s);

  if (L->cntSendCycles != 0 && msg->count > L->maxNumberOfRequestRepetitions) {
    s.ch->rub_SendMsg = SEND_ERROR;
    s.ch->respTimeStamp = 0;
    // A request that no layer ever took has no error of its own.
    if (s.ch->error == 0) s.ch->error = ERR_REQUEST_TIMEOUT;
    // The cycle ends here with its error, and it is one of the ComPrimitive's
    // cycles like one whose request went out: a repeated ComPrimitive on a
    // link that cannot take its request still comes to its last cycle.
    PDU_vCountSendCycle(L, L->hCop);
    PDU_vSetMsgSent(L, MSG_DONE);
    return;
  }
  if (L->rub_CopType == PDU_COPT_DELAY) {
    L->numReceiveCycles = 0;
    L->cntReceiveCycles = 0;
    TIMER_vStart(&L->delayTimer, s.view.period);
    PDU_vSetMsgSent(L, MSG_IDLE);
    PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_COP_STARTED, L->hCop, 0);
    return;
  }
  applyOwnComParams(s);
  if (L->repeat == 0) {
    const uint32_t wait = PDU_ulGetP3Wait(L);
    if (wait > 0) {
      PDU_LOG("%d hCop=0x%02lx p3min (%ld) applied, numSendCycles=%d, requestMode=%d, "
              "previousCopSendMode=%d",
              L->linkNumber, ulong_(L->hCop), long(wait), L->numSendCycles, L->requestMode,
              int(L->previousCopSendMode));
      TIMER_vClear(&L->ruw_ApplTimer);
      TIMER_vStart(&L->delayTimer, wait);
      L->repeat = 1;
      PDU_vSetMsgSent(L, MSG_REQUEST);
      return;
    }
  }
  L->suppressPosResp = (s.view.flags & COP_FLAG_SUPPRESS_POS_RESP) != 0 ? 1 : 0;
  s.ch->resultLength = s.view.dataSize;
  L->rejectedResponses = 0;
  for (int32_t i = 0; i < array_list_size(L->channels); ++i) {
    PROT_CHANNEL* ch = PDU_pChannel(L, i);
    if (ch == nullptr) continue;
    ch->error = 0;
    // An error of the previous ComPrimitive never goes out under this one.
    if (ch->rub_SendMsg == SEND_ERROR) ch->rub_SendMsg = SEND_NONE;
    // Which channels have answered a functional request is this request's
    // own: a request that failed before must not swallow this one's
    // answers or its error.
    ch->respSeen = 0;
  }
  if (handOverByLinkType(s)) {
    if (s.taken || L->numSendCycles == 0) requestUnderWay(s);
    endByLinkType(s);
  }
  s.ch->resultLength = 0;
}

void comParamCommand(FW_LINK* L, USER_MSG* msg) {
  PDU_vHandleComParamCmd(L, msg);
  dropMessage(L, msg);
}

}  // namespace

void handleUserMsg(USER_MSG* msg) {
  if (msg == nullptr || msg->data == nullptr || msg->length < 3) return;
  const uint16_t linkNumber = static_cast<uint16_t>((msg->data[1] << 8) | msg->data[2]);
  if (linkNumber >= PDU_LINK_COUNT) return;
  FW_LINK* L = &PDU_links[linkNumber];
  switch (msg->data[0]) {
    case VCI_CMD_COP:
      startCop(L, msg);
      return;
    case VCI_CMD_PARAM:
      comParamCommand(L, msg);
      return;
    default:
      PDU_LOG("ERROR handleUserMsg: UNKNOWN COMMAND IN QUEUE...for link: %d\n", L->linkNumber);
      dropMessage(L, msg);
      return;
  }
}
