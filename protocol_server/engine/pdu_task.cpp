#include "protocol_server/engine/pdu_task.h"

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/timer.h"

void PDU_vTask(void) {
  const PDU_CONTROLLER_OPS* controller = PDU_pControllerOps();
  if (controller != nullptr && controller->task != nullptr) controller->task();
  TIMER_ulUpdateNow();
}

void prepareLink(FW_LINK* link, bool allChannels) {
  if (link->MsgSent == 4) {
    link->MsgSent = 1;
    link->rub_CopType = 0;
  } else if (link->MsgSent == 3 || link->MsgSent == 5 || link->MsgSent == 6) {
    link->MsgSent = 0;
  } else {
    link->rub_CopType = 0;
  }
  if (allChannels && link->channels != nullptr) {
    for (int32_t i = 0; i < array_list_size(link->channels); ++i) {
      auto* ch = static_cast<PROT_CHANNEL*>(array_list_get(link->channels, i));
      ch->respSeen = 0;
    }
  }
  link->requestConfirmed = 0;
  link->suppressPosResp = 0;
  link->responseCode = 0xFF;
}

void PDU_vResetChannelLayer(PROT_CHANNEL* channel) {
  if (channel == nullptr || channel->link == nullptr) return;
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(channel->link->linkType);
  if (ops != nullptr && ops->reset != nullptr) ops->reset(channel);
}

void PDU_vFreeRequestCopy(FW_LINK* link) {
  if (link->requestCopy == nullptr) return;
  delete[] link->requestCopy->data;
  delete link->requestCopy;
  link->requestCopy = nullptr;
}

void PDU_vInitP3Timer(FW_LINK* link) { TIMER_vStart(&link->p3Timer, 0); }
