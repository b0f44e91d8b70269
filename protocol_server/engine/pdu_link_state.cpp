// The small state fields of the running ComPrimitive, the request copy and
// the tables through which the engine step reaches the protocol layers.
#include "protocol_server/engine/pdu_link_state.h"

#include <cstring>
#include <new>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"

namespace {

// Keeps a link's MsgSent state, its private copy of a request and the route from a channel to its
// protocol layer's function table. State changes go through PDU_vSetMsgSent, which logs unexpected
// ones, stores the value and tells one observer. The layer wrappers find the table through the
// channel's link type and do nothing when the channel, its link, the table or the entry is null.
// The observer, the hooks and the two zero records are single objects shared by all links.
PDU_MSG_SENT_OBSERVER g_msgSentObserver = nullptr;
PDU_STEP_HOOKS g_hooks{};

// The transitions that the rules make; anything else is reported.
bool knownTransition(uint8_t from, uint8_t to) {
  // Staying put or going to MSG_IDLE is accepted from every state. MSG_DONE and MSG_TP_DONE have
  // no case below, so MSG_DONE to MSG_REQUEST, for example, is reported.
  if (from == to || to == MSG_IDLE) return true;
  switch (from) {
    case MSG_IDLE: return to == MSG_DONE || to == MSG_REQUEST || to == MSG_TP_SENT ||
                          to == MSG_TP_POSTPONED;
    case MSG_REQUEST: return to == MSG_DONE || to == MSG_KW_REPEAT_BLOCK;
    case MSG_TP_SENT: return to == MSG_TP_DONE;
    case MSG_TP_POSTPONED: return to == MSG_TP_SENT;
    case MSG_KW_REPEAT_BLOCK: return to == MSG_DONE || to == MSG_REQUEST;
    default: return false;
  }
}

comparam_ApplicationLayer g_noApplication{};
comparam_TransportLayer g_noTransport{};

}  // namespace

comparam_ApplicationLayer* PDU_pApp(FW_LINK* link) {
  if (link->application != nullptr) return link->application;
  // Cleared on each call, so values a caller wrote into the shared record do not reach the next
  // reader. A pointer from an earlier call sees the clearing too.
  g_noApplication = comparam_ApplicationLayer{};
  return &g_noApplication;
}

comparam_TransportLayer* PDU_pTransport(FW_LINK* link) {
  if (link->transport != nullptr) return link->transport;
  g_noTransport = comparam_TransportLayer{};
  return &g_noTransport;
}

// The store comes before the observer call, so the observer finds the new state already in the
// link. An unexpected transition is only logged; it is stored all the same.
void PDU_vSetMsgSent(FW_LINK* link, MSG_SENT state) {
  const uint8_t from = link->MsgSent;
  if (!knownTransition(from, state))
    DBG_Printf("%d MsgSent %d -> %d\n", link->linkNumber, from, state);
  link->MsgSent = state;
  if (g_msgSentObserver != nullptr && from != state) g_msgSentObserver(link, from, state);
}

void PDU_vMarkDone(FW_LINK* link) {
  if (link->MsgSent != MSG_IDLE) PDU_vSetMsgSent(link, MSG_DONE);
}

void PDU_vSetMsgSentObserver(PDU_MSG_SENT_OBSERVER observer) { g_msgSentObserver = observer; }

bool PDU_bTesterPresentRunning(const FW_LINK* link) {
  return link->MsgSent == MSG_TP_SENT || link->MsgSent == MSG_TP_DONE ||
         link->MsgSent == MSG_TP_POSTPONED;
}

void PDU_vSetNoRepeat(FW_LINK* link) {
  USER_MSG* head = PDU_pHead(link);
  // With a maximum of 2 repetitions the count becomes 3, past the limit. An empty queue is left
  // alone.
  if (head != nullptr) head->count = link->maxNumberOfRequestRepetitions + 1;
}

void PDU_vSetFinished(FW_LINK* link) {
  PDU_vMarkDone(link);
  PDU_vSetNoRepeat(link);
}

void PDU_vSetOnline(FW_LINK* link) {
  if (link->rub_Status != ONLINE) PDU_vSetLinkStatus(link, ONLINE);
}

void PDU_vAckLink(FW_LINK* link, uint16_t code) {
  PDU_PutUserMsg_ACK(PDU_uwLink(link), code, PDU_HCOP_LINK, PDU_VALUE_NONE);
}

void PDU_vRequestStopComm(FW_LINK* link) {
  PROT_CHANNEL* ch0 = PDU_pChannel(link, 0);
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(link->linkType);
  // Nothing is sent when the link has no channel 0 or its layer has no request entry.
  if (ch0 == nullptr || ops == nullptr || ops->request == nullptr) return;
  PDU_REQUEST request{};
  request.kind = PDU_REQ_DATA;
  request.copType = PDU_COPT_STOPCOMM;
  request.requestMode = link->requestMode;
  request.internal = 1;
  ops->request(ch0, &request);
}

USER_MSG* PDU_pHead(FW_LINK* link) { return queue_peek(&link->queue); }

PROT_CHANNEL* PDU_pChannel(FW_LINK* link, int32_t index) {
  if (link->channels == nullptr) return nullptr;
  return static_cast<PROT_CHANNEL*>(array_list_get(link->channels, index));
}

void PDU_vFreeRequestCopy(FW_LINK* link) {
  if (link->requestCopy == nullptr) return;
  delete[] link->requestCopy->data;
  delete link->requestCopy;
  link->requestCopy = nullptr;
}

void PDU_vSaveRequestCopy(const USER_MSG* msg, FW_LINK* link) {
  // The old copy goes first, so after a null, empty or failed save the link holds none rather than
  // an outdated one. msg must not be that old copy.
  PDU_vFreeRequestCopy(link);
  if (msg == nullptr || msg->data == nullptr || msg->length <= 0) return;
  USER_MSG* copy = new (std::nothrow) USER_MSG(*msg);
  if (copy == nullptr) return;
  copy->next = nullptr;
  copy->refCount = 1;
  // The struct copy still points to the caller's buffer here. Replacing data before the copy is
  // stored in the link means the clean-up below frees only the copy's own memory, or null when
  // this allocation failed.
  copy->data = new (std::nothrow) uint8_t[static_cast<size_t>(msg->length)];
  link->requestCopy = copy;
  if (copy->data == nullptr) {
    PDU_vFreeRequestCopy(link);
    return;
  }
  std::memcpy(copy->data, msg->data, static_cast<size_t>(msg->length));
}

void PDU_vSetPreviousCopSendMode(FW_LINK* link, uint8_t requestMode, bool responseExpected) {
  if (requestMode == REQUEST_MODE_FUNCTIONAL)
    link->previousCopSendMode = responseExpected ? PREV_SEND_FUNC_RESPONSE : PREV_SEND_FUNC_NO_RESPONSE;
  else
    link->previousCopSendMode = responseExpected ? PREV_SEND_PHYS_RESPONSE : PREV_SEND_PHYS_NO_RESPONSE;
}

bool PDU_bCollectsConcatenated(FW_LINK* link) {
  return link->linkType == LINK_TYPE_KWP2000_KLINE && link->numReceiveCycles == -2 &&
         PDU_pTransport(link)->k88.CP_EnableConcatenation != 0;
}

// --- the layers' tables ---

void PDU_vSetStepHooks(const PDU_STEP_HOOKS* hooks) { g_hooks = hooks != nullptr ? *hooks : PDU_STEP_HOOKS{}; }

// Refers to the stored hooks themselves, so a later PDU_vSetStepHooks changes what a holder of
// this reference sees.
const PDU_STEP_HOOKS& PDU_rStepHooks(void) { return g_hooks; }

const PDU_LAYER_OPS* PDU_pOps(FW_LINK* link) { return PDU_pLayerOps(link->linkType); }

namespace {
const PDU_LAYER_OPS* opsOf(PROT_CHANNEL* ch) {
  return ch != nullptr && ch->link != nullptr ? PDU_pOps(ch->link) : nullptr;
}
}  // namespace

void PDU_vLayerReset(PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  if (ops != nullptr && ops->reset != nullptr) ops->reset(ch);
}

void PDU_vLayerConnect(PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  if (ops != nullptr && ops->connect != nullptr) ops->connect(ch);
}

void PDU_vLayerDisconnect(PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  if (ops != nullptr && ops->disconnect != nullptr) ops->disconnect(ch);
}

void PDU_vLayerWaitNext(PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  if (ops != nullptr && ops->setInProcess != nullptr) ops->setInProcess(ch);
}

void PDU_vLayerTask(PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  if (ops != nullptr && ops->task != nullptr) ops->task(ch);
}

uint32_t PDU_ulLayerControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg) {
  const PDU_LAYER_OPS* ops = opsOf(ch);
  // 0 also stands for a layer without a control entry, so a query such as PDU_CTL_ANSWER_UNDER_WAY
  // then reads as no.
  return ops != nullptr && ops->control != nullptr ? ops->control(ch, what, arg) : 0;
}
