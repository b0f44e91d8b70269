#include "protocol_server/engine/idle_wait.h"

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/timer.h"

bool PDU_bWorkUnderWay(void) {
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    const FW_LINK& link = PDU_links[PDU_openLinks[i]];
    if (link.MsgSent != MSG_IDLE || link.queue.count > 0) return true;
  }
  return false;
}

int64_t PDU_llIdleWaitUs(void) {
  if (PDU_openLinkCount == 0) {
    const uint32_t left = TIMER_ulMicrosToNextEnd(UINT32_MAX);
    return left == UINT32_MAX ? PDU_IDLE_WAIT_FOREVER : left;
  }
  return TIMER_ulPassMicrosToNextEnd(TIMER_ulMicrosToNextEnd(PDU_IDLE_WAIT_LINKS_OPEN_US));
}
