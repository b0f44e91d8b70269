#include "protocol_server/engine/cop.h"

#include <new>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/wire.h"

namespace {

void removeSlot(FW_LINK* link, int index) {
  PDU_vReleaseUserMsg(link->cyclic[index].msg);
  link->cyclic[index] = link->cyclic[link->cyclicCount - 1];
  link->cyclic[link->cyclicCount - 1] = CYCLIC_SLOT{};
  --link->cyclicCount;
}

bool removeCyclicByHCop(FW_LINK* link, uint32_t hCop) {
  for (int i = 0; i < link->cyclicCount; ++i) {
    if (link->cyclic[i].msg != nullptr && link->cyclic[i].msg->hCop == hCop) {
      removeSlot(link, i);
      return true;
    }
  }
  return false;
}

bool removeRxOnlyByHCop(FW_LINK* link, uint32_t hCop) {
  for (RX_ONLY_COP** p = &link->ReceiveList; *p != nullptr; p = &(*p)->next) {
    RX_ONLY_COP* entry = *p;
    if (entry->msg != nullptr && entry->msg->hCop == hCop) {
      *p = entry->next;
      PDU_vReleaseUserMsg(entry->msg);
      delete entry;
      return true;
    }
  }
  return false;
}

void stopRunningCop(FW_LINK* link) {
  TIMER_vClear(&link->delayTimer);
  TIMER_vClear(&link->negRespCompletionTimer);
  TIMER_vClear(&link->cyclicRespTimer);
  TIMER_vClear(&link->ruw_ApplTimer);
  link->kept = 0;
  for (int32_t i = 0; i < array_list_size(link->channels); ++i) {
    PDU_vResetChannelLayer(static_cast<PROT_CHANNEL*>(array_list_get(link->channels, i)));
  }
  link->MsgSent = 0;
}

// Takes the first queued message with `hCop` off the queue; nullptr when
// there is none.
USER_MSG* unqueue(FW_LINK* link, uint32_t hCop) {
  USER_MSG* head = queue_peek(&link->queue);
  if (head == nullptr) return nullptr;
  if (head->hCop == hCop) {
    queue_pop(&link->queue);
    if (link->MsgSent == 4) {
      LOG_Printf(LOG_ubLogSwitch,
                 "%d running CoP 0x%0lx (msg sent) will be canceled, prepare link, Queue Counter: %d",
                 link->linkNumber, static_cast<unsigned long>(hCop), link->queue.count);
      prepareLink(link, false);
      stopRunningCop(link);
    }
    link->repeat = 0;
    TIMER_vClear(&link->negRespCompletionTimer);
    link->negRespType = 0;
    TIMER_vClear(&link->ruw_ApplTimer);
    TIMER_vClear(&link->cyclicRespTimer);
    link->applTimerStarted = 0;
    link->requestConfirmed = 0;
    TIMER_vClear(&link->delayTimer);
    return head;
  }
  USER_MSG* prev = head;
  for (int32_t i = 1; i < link->queue.count && prev->next != nullptr; ++i) {
    USER_MSG* msg = prev->next;
    if (msg->hCop == hCop) {
      prev->next = msg->next;
      if (link->queue.tail == msg) link->queue.tail = prev;
      --link->queue.count;
      if (link->queue.count == 0) queue_init(&link->queue);
      msg->next = nullptr;
      return msg;
    }
    prev = msg;
  }
  return nullptr;
}

}  // namespace

bool PDU_bAddCyclicCop(USER_MSG* msg, FW_LINK* link) {
  if (link->cyclicCount >= PDU_CYCLIC_SLOTS || msg == nullptr || msg->data == nullptr ||
      msg->length < 11) {
    return false;
  }
  CYCLIC_SLOT& slot = link->cyclic[link->cyclicCount++];
  PDU_vRetainUserMsg(msg);
  slot.msg = msg;
  slot.period = WIRE_ulGetU32(msg->data + 7);
  TIMER_vStart(&slot.timer, slot.period);
  slot.due = 0;
  return true;
}

void PDU_vAddRxOnlyCop(FW_LINK* link, USER_MSG* msg) {
  auto* entry = new (std::nothrow) RX_ONLY_COP{};
  uint16_t linkNumber = static_cast<uint16_t>(link->linkNumber);
  if (entry == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "%d 0x%02lx Unable to alloc ReceiveOnlyCop entry of size %d",
               link->linkNumber, static_cast<unsigned long>(msg->hCop), 36);
    PDU_PutUserMsg_ACK(linkNumber, PDU_ACK_QUEUE_FULL, msg->hCop, PDU_VALUE_NONE);
    return;
  }
  PDU_vRetainUserMsg(msg);
  entry->link = link;
  entry->msg = msg;
  entry->timeout = PDU_ulGetCyclicRespTimeout(link);
  TIMER_vClear(&entry->timer);
  entry->numReceiveCycles = static_cast<int32_t>(WIRE_ulGetU32(msg->data + 15));
  entry->results = 0;
  entry->next = link->ReceiveList;
  link->ReceiveList = entry;
  LOG_Printf(LOG_ubLogSwitch, "%d CoP 0x%0lx added to ReceiveList", link->linkNumber,
             static_cast<unsigned long>(msg->hCop));
  PDU_PutUserMsg_ACK(linkNumber, PDU_ACK_COP_STARTED, msg->hCop, PDU_VALUE_NONE);
}

uint16_t PDU_vCancelCop(FW_LINK* link, uint32_t hCop) {
  uint16_t result = PDU_ACK_COP_NOT_FOUND;
  for (;;) {
    if (removeCyclicByHCop(link, hCop)) result = 0;
    if (removeRxOnlyByHCop(link, hCop)) result = 0;
    USER_MSG* found = unqueue(link, hCop);
    if (found == nullptr) break;
    PDU_vReleaseUserMsg(found);
    result = 0;
    LOG_Printf(LOG_ubLogSwitch, "%lu %d Cop 0x%02lx canceled, Queue Counter: %d",
               static_cast<unsigned long>(TIMER_clock.now), link->linkNumber,
               static_cast<unsigned long>(hCop), link->queue.count);
  }
  return result;
}

void PDU_vReleaseCyclicSlots(FW_LINK* link) {
  for (int i = 0; i < PDU_CYCLIC_SLOTS; ++i) {
    PDU_vReleaseUserMsg(link->cyclic[i].msg);
    link->cyclic[i] = CYCLIC_SLOT{};
  }
  link->cyclicCount = 0;
}

void PDU_vReleaseReceiveList(FW_LINK* link) {
  while (link->ReceiveList != nullptr) {
    RX_ONLY_COP* entry = link->ReceiveList;
    link->ReceiveList = entry->next;
    PDU_vReleaseUserMsg(entry->msg);
    delete entry;
  }
}

void PDU_vReleaseQueue(FW_LINK* link) {
  while (USER_MSG* msg = queue_pop(&link->queue)) PDU_vReleaseUserMsg(msg);
  queue_init(&link->queue);
}

uint32_t PDU_ulGetCyclicRespTimeout(FW_LINK* link) {
  switch (link->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
    case LINK_TYPE_RAW_CAN:
      return CP_ulCyclicRespTimeout(link);
    default:
      return 0;
  }
}
