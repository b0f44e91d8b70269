// The parts of the ComPrimitive handling that the dispatcher and the
// control commands reach: cyclic-send slots of repeated ComPrimitives,
// receive-only ComPrimitives, cancelling, and the release of what a link
// holds. Every holder of a message owns one reference: the queue, each
// cyclic-send slot, each receive-only entry. Putting a slot's message back
// on the queue takes a reference for the queue, so the end of a cycle never
// frees a message that a slot or the running step still uses.
#include "protocol_server/engine/cop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/expected_response.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/wire.h"

namespace {


int findSlot(FW_LINK* L, uint32_t hCop) {
  for (int i = 0; i < L->cyclicCount; ++i)
    if (L->cyclic[i].msg != nullptr && L->cyclic[i].msg->hCop == hCop) return i;
  return -1;
}

bool isQueued(FW_LINK* L, const USER_MSG* msg) {
  int32_t n = 0;
  for (USER_MSG* m = L->queue.head; m != nullptr && n < L->queue.count; m = m->next, ++n)
    if (m == msg) return true;
  return false;
}



constexpr int RX_ONLY_COP_SIZE = 36;  // the entry size the log names
constexpr size_t RESULT_HEADER = 35;

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void unlink(RX_ONLY_COP* entry) {
  FW_LINK* L = entry->link;
  for (RX_ONLY_COP** p = &L->ReceiveList; *p != nullptr; p = &(*p)->next) {
    if (*p == entry) {
      *p = entry->next;
      entry->next = nullptr;
      return;
    }
  }
}

void freeEntry(RX_ONLY_COP* entry) {
  PDU_vReleaseUserMsg(entry->msg);
  delete entry;
}

// Step 4 of cancelling: unlinks the first message with this hCop after the head.
USER_MSG* unlinkQueued(FIFO* q, uint32_t hCop) {
  if (q->head == nullptr) return nullptr;
  USER_MSG* prev = q->head;
  for (int32_t i = 1; i < q->count && prev->next != nullptr; ++i) {
    USER_MSG* m = prev->next;
    if (m->hCop == hCop) {
      prev->next = m->next;
      if (q->tail == m) q->tail = prev;
      m->next = nullptr;
      q->count -= 1;
      return m;
    }
    prev = m;
  }
  return nullptr;
}

// A cancelled StartComm of a connection-oriented link: the link was marked
// connected when its set-up began. No set-up runs for anybody now: one
// still marked as running would hold every later ComPrimitive short of its
// end once its answers are in. Where the layer's reset has given the
// set-up up, the link is not connected, so that the next StartComm sets the
// connection up and reports its own outcome.
void startCommCancelled(FW_LINK* L) {
  L->commState = COMM_IDLE;
  PROT_CHANNEL* ch0 = PDU_pChannel(L, 0);
  if (ch0 == nullptr || PDU_ulLayerControl(ch0, PDU_CTL_CONNECTION_CLOSED) == 0) return;
  PDU_LOG("%d StartComm cancelled during the set-up: link not connected", L->linkNumber);
  PDU_vSetOnline(L);
}

// One that waited behind the engine's own tester present never started:
// the application timer and the response bookkeeping still run that tester
// present's wait, which alone brings the link back to idle.
void clearCancelledRun(FW_LINK* L) {
  if (!PDU_bTesterPresentRunning(L)) {
    PDU_vClearCopRun(L);
    return;
  }
  L->repeat = 0;
  TIMER_vClear(&L->cyclicRespTimer);
}

// Cancels one copy; the found message, or nullptr.
USER_MSG* cancelOnce(FW_LINK* L, uint32_t hCop) {
  USER_MSG* head = PDU_pHead(L);
  if (head == nullptr || head->hCop != hCop) return unlinkQueued(&L->queue, hCop);
  PDU_vAwaitOwedAnswer(L);
  queue_pop(&L->queue);
  if (L->MsgSent == MSG_REQUEST) {
    PDU_LOG("%d running CoP 0x%0lx (msg sent) will be canceled, prepare link, Queue Counter: %d",
            L->linkNumber, ulong_(hCop), L->queue.count);
    const bool startComm = L->rub_CopType == PDU_COPT_STARTCOMM && PDU_bIsConnected(L);
    prepareLink(L, true);
    TIMER_vClear(&L->delayTimer);
    TIMER_vClear(&L->negRespCompletionTimer);
    TIMER_vClear(&L->cyclicRespTimer);
    TIMER_vClear(&L->ruw_ApplTimer);
    L->kept = 0;
    PDU_vResetAllChannels(L);
    PDU_vSetMsgSent(L, MSG_IDLE);
    if (startComm) startCommCancelled(L);
  }
  // A cancelled ComPrimitive gives its brought ComParams back like any other.
  PDU_vRestoreIfFlagged(L);
  clearCancelledRun(L);
  TIMER_vClear(&L->delayTimer);
  return head;
}
}  // namespace

bool PDU_bAddCyclicCop(USER_MSG* msg, FW_LINK* L) {
  if (L->cyclicCount >= PDU_CYCLIC_SLOTS || msg == nullptr || msg->data == nullptr ||
      msg->length < 11)
    return false;
  CYCLIC_SLOT& slot = L->cyclic[L->cyclicCount];
  PDU_vRetainUserMsg(msg);
  slot.msg = msg;
  slot.period = WIRE_ulGetU32(msg->data + 7);
  TIMER_vStart(&slot.timer, slot.period);
  slot.due = 0;
  slot.held = 0;
  L->cyclicCount += 1;
  return true;
}

bool PDU_bIsCyclicCop(FW_LINK* L, uint32_t hCop) { return findSlot(L, hCop) >= 0; }

void PDU_RemoveCyclicSlot(FW_LINK* L, int index) {
  if (index < 0 || index >= L->cyclicCount) return;
  USER_MSG* msg = L->cyclic[index].msg;
  const int last = L->cyclicCount - 1;
  L->cyclic[index] = L->cyclic[last];
  L->cyclic[last] = CYCLIC_SLOT{};
  L->cyclicCount = static_cast<uint8_t>(last);
  PDU_vReleaseUserMsg(msg);
}

bool PDU_RemoveCyclicCop(FW_LINK* L, uint32_t hCop) {
  const int index = findSlot(L, hCop);
  if (index < 0) return false;
  PDU_RemoveCyclicSlot(L, index);
  return true;
}

bool PDU_bUpdateCyclicTimers(FW_LINK* L) {
  bool any = false;
  for (int i = 0; i < L->cyclicCount; ++i) {
    CYCLIC_SLOT& slot = L->cyclic[i];
    if (slot.timer.state == TIMER_EXPIRED ||
        (slot.timer.state == TIMER_RUNNING && TIMER_bIsExpired(&slot.timer))) {
      TIMER_vStart(&slot.timer, slot.period);
      slot.due = 1;
      any = true;
    }
  }
  return any;
}

void PDU_vRequeueCyclicCops(FW_LINK* L) {
  PDU_bUpdateCyclicTimers(L);
  for (int i = 0; i < L->cyclicCount; ++i) {
    CYCLIC_SLOT& slot = L->cyclic[i];
    if (slot.due == 0 || slot.msg == nullptr || isQueued(L, slot.msg)) continue;
    slot.msg->count = 0;
    slot.msg->negRespCount = 0;
    PDU_vRetainUserMsg(slot.msg);  // the queue's own reference
    queue_append(&L->queue, slot.msg);
    slot.due = 0;
  }
}

void PDU_vCountSendCycle(FW_LINK* L, uint32_t hCop) {
  if (L->cntSendCycles > 0) L->cntSendCycles -= 1;
  if (L->cntSendCycles == 0) PDU_RemoveCyclicCop(L, hCop);
}

void PDU_vHoldSendCycles(FW_LINK* L, const USER_MSG* msg) {
  const int index = findSlot(L, msg->hCop);
  if (index < 0) return;
  CYCLIC_SLOT& slot = L->cyclic[index];
  slot.numSendCycles = L->numSendCycles;
  slot.cntSendCycles = L->cntSendCycles;
  slot.held = 1;
}

void PDU_vResumeSendCycles(FW_LINK* L, const USER_MSG* msg) {
  const int index = findSlot(L, msg->hCop);
  if (index < 0 || L->cyclic[index].held == 0) return;
  CYCLIC_SLOT& slot = L->cyclic[index];
  L->numSendCycles = slot.numSendCycles;
  L->cntSendCycles = slot.cntSendCycles;
  slot.held = 0;
}

void PDU_vReleaseCyclicSlots(FW_LINK* L) {
  while (L->cyclicCount > 0) PDU_RemoveCyclicSlot(L, L->cyclicCount - 1);
}

void PDU_vReleaseQueue(FW_LINK* L) {
  while (USER_MSG* msg = queue_pop(&L->queue)) PDU_vReleaseUserMsg(msg);
  queue_init(&L->queue);
}

void PDU_vAddRxOnlyCop(FW_LINK* L, USER_MSG* msg) {
  PDU_COP_VIEW view;
  PDU_bCheckCopMessage(msg, &view);
  RX_ONLY_COP* entry = new (std::nothrow) RX_ONLY_COP{};
  if (entry == nullptr) {
    PDU_LOG("%d 0x%02lx Unable to alloc ReceiveOnlyCop entry of size %d", L->linkNumber,
            ulong_(msg->hCop), RX_ONLY_COP_SIZE);
    PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_QUEUE_FULL, msg->hCop, PDU_VALUE_NONE);
    return;
  }
  PDU_vRetainUserMsg(msg);
  entry->link = L;
  entry->msg = msg;
  entry->timeout = PDU_ulGetCyclicRespTimeout(L);
  TIMER_vClear(&entry->timer);
  entry->numReceiveCycles = view.numReceiveCycles;
  entry->results = 0;
  entry->next = L->ReceiveList;
  L->ReceiveList = entry;
  PDU_LOG("%d CoP 0x%0lx added to ReceiveList", L->linkNumber, ulong_(msg->hCop));
  PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_COP_STARTED, msg->hCop, PDU_VALUE_NONE);
}

void PDU_vCancelRxOnlyCop(FW_LINK* L, uint32_t hCop) {
  // Every entry of this hCop goes, not only the first.
  RX_ONLY_COP** p = &L->ReceiveList;
  while (*p != nullptr) {
    RX_ONLY_COP* entry = *p;
    if (entry->msg != nullptr && entry->msg->hCop == hCop) {
      *p = entry->next;
      freeEntry(entry);
      PDU_LOG("%d CoP 0x%0lx cancelled from ReceiveList", L->linkNumber, ulong_(hCop));
    } else {
      p = &entry->next;
    }
  }
}

void PDU_FinishRxOnlyCop(RX_ONLY_COP* entry) {
  FW_LINK* L = entry->link;
  unlink(entry);
  const uint32_t hCop = entry->msg != nullptr ? entry->msg->hCop : PDU_HCOP_NONE;
  PDU_LOG("PDU_FinishRxOnlyCop: Cop=0x%02lx finished", ulong_(hCop));
  PDU_PutUserMsg_ACK(PDU_uwLink(L), PDU_ACK_OK, hCop, PDU_VALUE_NONE);
  freeEntry(entry);
}

void PDU_HandleRxOnlyCopResult(RX_ONLY_COP* entry, const uint8_t* data, uint32_t length,
                               uint32_t urid, uint32_t acceptanceId) {
  FW_LINK* L = entry->link;
  const uint32_t hCop = entry->msg->hCop;
  PDU_LOG("PDU_HandleRxOnlyCopResult: Cop=0x%02lx deliver result...", ulong_(hCop));
  std::vector<uint8_t> body;
  try {
    body.assign(RESULT_HEADER + length, 0);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "RxOnlyCop_HandleResult: failed to malloc %d bytes\n",
                 int(length + RESULT_HEADER));
  }
  if (!body.empty()) {
    body[0] = 3;
    body[1] = static_cast<uint8_t>(L->linkNumber >> 8);
    body[2] = static_cast<uint8_t>(L->linkNumber);
    putBE32(&body[3], hCop);
    putBE32(&body[7], urid);
    putBE32(&body[11], acceptanceId);
    putBE32(&body[15], 0xFFFFFFFFu);
    putBE32(&body[31], length);
    if (length > 0) std::memcpy(&body[RESULT_HEADER], data, length);
    const int32_t ret = i2sSendDataChunk(&i2sClientChannel, static_cast<int32_t>(body.size()),
                                         body.data());
    if (ret < 0) {
      const int err = errno;
      std::fprintf(stderr, "i2sSendDataChunk() failed: Ret=%d, errno=%s (%d)\n", ret,
                   std::strerror(err), err);
    }
  }
  if (entry->numReceiveCycles == -1) {
    if (entry->timeout != 0) TIMER_vStart(&entry->timer, entry->timeout);
  } else if (entry->numReceiveCycles > 0) {
    entry->results += 1;
    if (entry->results >= static_cast<uint32_t>(entry->numReceiveCycles)) PDU_FinishRxOnlyCop(entry);
  }
}

bool PDU_bMatchRxOnlyCop(FW_LINK* L, const uint8_t* data, uint32_t length, uint32_t urid) {
  for (RX_ONLY_COP* entry = L->ReceiveList; entry != nullptr; entry = entry->next) {
    PDU_COP_VIEW view;
    uint32_t acceptance = PDU_HCOP_LINK;
    if (!PDU_bCheckCopMessage(entry->msg, &view) ||
        PDU_ubMatchExpectedResponses(view, data, length, urid, &acceptance) == 0)
      continue;
    PDU_LOG("RxCop (0x%02lx) response (0x%x,0x%x,0x%x,...) matched: acceptanceID=%ld",
            ulong_(entry->msg->hCop), length > 0 ? data[0] : 0, length > 1 ? data[1] : 0,
            length > 2 ? data[2] : 0, long(acceptance));
    PDU_HandleRxOnlyCopResult(entry, data, length, urid, acceptance);
    return true;
  }
  return false;
}

void PDU_vCheckRxOnlyCops(FW_LINK* L) {
  RX_ONLY_COP* entry = L->ReceiveList;
  while (entry != nullptr) {
    RX_ONLY_COP* next = entry->next;
    if (TIMER_bIsExpired(&entry->timer)) PDU_FinishRxOnlyCop(entry);
    entry = next;
  }
}

void PDU_vReleaseReceiveList(FW_LINK* L) {
  while (RX_ONLY_COP* entry = L->ReceiveList) {
    L->ReceiveList = entry->next;
    freeEntry(entry);
  }
}

uint16_t PDU_vCancelCop(FW_LINK* L, uint32_t hCop) {
  uint16_t result = PDU_ACK_COP_NOT_FOUND;
  for (;;) {
    if (PDU_RemoveCyclicCop(L, hCop)) result = 0;
    RX_ONLY_COP* before = L->ReceiveList;
    PDU_vCancelRxOnlyCop(L, hCop);
    if (L->ReceiveList != before) result = 0;
    USER_MSG* found = cancelOnce(L, hCop);
    if (found == nullptr) break;
    PDU_vReleaseUserMsg(found);
    result = 0;
    PDU_LOG("%lu %d Cop 0x%02lx canceled, Queue Counter: %d", ulong_(TIMER_clock.now),
            L->linkNumber, ulong_(hCop), L->queue.count);
  }
  return result;
}

uint32_t PDU_ulGetCyclicRespTimeout(FW_LINK* link) {
  switch (link->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_ISO15765: return PDU_pApp(link)->a163.CP_CyclicRespTimeout;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return PDU_pApp(link)->a101.CP_CyclicRespTimeout;
    case LINK_TYPE_RAW_CAN: return PDU_pApp(link)->r45.CP_CyclicRespTimeout;
    default: return 0;
  }
}
