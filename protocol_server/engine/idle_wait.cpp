#include "protocol_server/engine/idle_wait.h"

#include "protocol_server/engine/array_list.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/timer.h"

namespace {

// The pass's notes by link: the shortest and how many channels made one.
struct COLLECT_NOTE {
  uint32_t leastUs;
  int32_t channels;
};
COLLECT_NOTE g_collect[PDU_LINK_COUNT];

int32_t channelCount(FW_LINK* link) {
  if (link->channels == nullptr) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < array_list_size(link->channels); ++i) {
    if (PDU_pChannel(link, i) != nullptr) ++count;
  }
  return count;
}

bool workUnderWay(const FW_LINK& link) { return link.MsgSent != MSG_IDLE || link.queue.count > 0; }

}  // namespace

uint8_t PDU_ubWorkUnderWay(void) {
  uint8_t rest = PDU_REST_IDLE;
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    const FW_LINK& link = PDU_links[PDU_openLinks[i]];
    if (workUnderWay(link)) rest |= PDU_bIsKLine(&link) ? PDU_REST_WORK_KLINE : PDU_REST_WORK;
  }
  return rest;
}

int64_t PDU_llIdleWaitUs(void) {
  if (PDU_openLinkCount == 0) {
    const uint32_t left = TIMER_ulMicrosToNextEnd(UINT32_MAX);
    return left == UINT32_MAX ? PDU_IDLE_WAIT_FOREVER : left;
  }
  return TIMER_ulPassMicrosToNextEnd(TIMER_ulMicrosToNextEnd(PDU_IDLE_WAIT_LINKS_OPEN_US));
}

void PDU_vBeginCollectNotes(void) {
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) g_collect[PDU_openLinks[i]] = COLLECT_NOTE{};
}

void PDU_vNoteCollecting(const PROT_CHANNEL* channel, uint32_t microsAtLeast) {
  if (channel == nullptr || channel->link == nullptr || microsAtLeast == 0) return;
  const ptrdiff_t index = channel->link - PDU_links;
  if (index < 0 || index >= PDU_LINK_COUNT) return;
  COLLECT_NOTE& note = g_collect[index];
  if (note.channels == 0 || microsAtLeast < note.leastUs) note.leastUs = microsAtLeast;
  ++note.channels;
}

int64_t PDU_llCollectWaitUs(void) {
  uint32_t least = PDU_COLLECT_WAIT_MAX_US;
  bool noted = false;
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    FW_LINK* link = &PDU_links[PDU_openLinks[i]];
    const COLLECT_NOTE& note = g_collect[PDU_openLinks[i]];
    // A link with nothing under way needs no frame at once (the idle rest
    // leaves its frames in the device longer than this one). Nor does a
    // K-line link keep the device read: the device stamps each byte as the
    // line carried it and hands the ECU's frames over whole, and the link's
    // timers bound the rest.
    if (note.channels == 0 && (!workUnderWay(*link) || PDU_bIsKLine(link))) continue;
    // A channel that made no note may need its next frame at once.
    if (note.channels == 0 || note.channels != channelCount(link)) return 0;
    if (note.leastUs < least) least = note.leastUs;
    noted = true;
  }
  return noted ? least : 0;
}
