// The dispatcher: every client message arrives here. Link messages,
// control commands and URID tables are handled at once; ComPrimitives and
// ComParam commands wait in their link's queue for the engine step.
#include <cstdint>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/msg_check.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/wire.h"

namespace {

// Sub-commands of the control message that concern no link.
bool isLinklessControl(uint8_t sub) {
  // A sub-command in this list may come with PDU_LINK_NONE as its link number. One outside it
  // needs a real link, or the dispatcher drops the message.
  switch (sub) {
    case 5:
    case 6:
    case 7:
    case 0x0E:
    case 0x10:
    case 0x80:
    case 0x82:
    case 0x83:
    case 0x85:
      return true;
    default:
      return false;
  }
}

// A message too short for the fields it declares: logged, acknowledged with
// 302 (with its hCop when it carries one) and released.
void refuseMalformed(USER_MSG* msg, uint16_t linkNumber, uint8_t type) {
  uint32_t hCop = PDU_HCOP_NONE;
  // The hCop fills bytes 3 to 6, behind the type byte and the two-byte link number, so seven bytes
  // must be there before it is read.
  if ((type == VCI_CMD_COP || type == VCI_CMD_PARAM) && msg->length >= 7) {
    hCop = WIRE_ulGetU32(msg->data + 3);
  }
  LOG_Printf(LOG_ubLogSwitch, "%d malformed cmd %d of %d bytes refused", linkNumber, type,
             msg->length);
  PDU_PutUserMsg_ACK(linkNumber, PDU_ACK_COMPARAM_INVALID, hCop, PDU_VALUE_NONE);
  PDU_vReleaseUserMsg(msg);
}

// Nothing is sent but responses are wanted: a fixed number of them, or -1 for no fixed number.
// Such a message waits in the receive list instead of the queue. Raw CAN links are excepted, so
// theirs is queued like any other.
bool isReceiveOnly(const FW_LINK* link, const PDU_COP_VIEW& v) {
  return link->linkType != LINK_TYPE_RAW_CAN && v.copType == PDU_COPT_SENDRECV &&
         v.numSendCycles == 0 && (v.numReceiveCycles > 0 || v.numReceiveCycles == -1);
}

// Takes over the caller's reference. On each path it is either released here or passes to the
// queue, so the caller must not touch the message afterwards.
void queueMessage(FW_LINK* link, USER_MSG* msg, uint8_t type) {
  uint16_t n = static_cast<uint16_t>(link->linkNumber);
  PDU_COP_VIEW view{};
  bool wellFormed = type == VCI_CMD_COP ? PDU_bCheckCopMessage(msg, &view)
                                        : PDU_bCheckParamMessage(msg);
  if (!wellFormed) {
    refuseMalformed(msg, n, type);
    return;
  }
  // Read only after the check has passed. The slots, the receive list and cancelling all find a
  // message by this field.
  msg->hCop = WIRE_ulGetU32(msg->data + 3);
  // A nonzero rawMode allows four bytes more than PDU_RAW_TX_BUFFER.
  if (type == VCI_CMD_COP && link->linkType == LINK_TYPE_RAW_CAN &&
      view.dataSize > PDU_RAW_TX_BUFFER + (link->rawMode != 0 ? 4u : 0u)) {
    // The layer keeps a request whole in a buffer of fixed size.
    refuseMalformed(msg, n, type);
    return;
  }
  // Tested before a slot or receive-only entry is made, so a message refused for a full queue
  // leaves nothing behind in either.
  if (link->queue.count >= PDU_QUEUE_LIMIT) {
    PDU_PutUserMsg_ACK(n, PDU_ACK_QUEUE_FULL, msg->hCop, PDU_VALUE_NONE);
    PDU_vReleaseUserMsg(msg);
    return;
  }
  msg->count = 0;
  msg->negRespCount = 0;
  if (type == VCI_CMD_COP) {
    msg->numSendCycles = view.numSendCycles;
    // A count of 2 or more, or -1, repeats and gets a cyclic slot with its own reference. The
    // message still goes on the queue below, which brings its first send; a count of 1 is only
    // queued.
    if (view.numSendCycles >= 2 || view.numSendCycles == -1) {
      PDU_bAddCyclicCop(msg, link);
    } else if (isReceiveOnly(link, view)) {
      PDU_vAddRxOnlyCop(link, msg);
      // The entry holds its own reference, so the one handed in ends here. If no entry could be
      // made, that has been acknowledged already.
      PDU_vReleaseUserMsg(msg);
      return;
    }
  }
  queue_append(&link->queue, msg);
  LOG_Printf(LOG_ubLogSwitch, "%d Cop 0x%02lx accepted, containing Chunks: %d", link->linkNumber,
             static_cast<unsigned long>(msg->hCop), link->queue.count);
}

void handleUridTable(FW_LINK* link, const USER_MSG* msg) {
  uint16_t n = static_cast<uint16_t>(link->linkNumber);
  // A nonzero byte 3 ends the handling without an acknowledgement and leaves the link as it is.
  if (msg->data[3] != 0) return;
  if (link->linkType != LINK_TYPE_ISO15765 && link->linkType != LINK_TYPE_RAW_CAN) {
    PDU_PutUserMsg_ACK(n, PDU_ACK_URID_WRONG_LINK, PDU_HCOP_NONE, PDU_VALUE_NONE);
    return;
  }
  uint32_t length = WIRE_ulGetU32(msg->data + 4);
  if (length % PDU_URID_ENTRY_BYTES != 0) {
    PDU_PutUserMsg_ACK(n, PDU_ACK_URID_LENGTH, PDU_HCOP_NONE, PDU_VALUE_NONE);
    return;
  }
  // The order matters: the link is closed before its table is replaced and opened again with the
  // new one. The checks above come first, so a refused table does not disturb the link.
  PDU_vClose(link->linkNumber, 0);
  PDU_vLoadURIDTable(length / PDU_URID_ENTRY_BYTES, msg->data + 8, link->linkNumber);
  PDU_vOpen(link->linkNumber);
  PDU_PutUserMsg_ACK(n, PDU_ACK_OK, PDU_HCOP_NONE, PDU_VALUE_NONE);
}

// The declared URID table length lies inside the body.
bool uridTableFits(const USER_MSG* msg) {
  if (msg->data[3] != 0) return true;  // released unread
  // Added in 64 bits: a declared length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits and pass.
  return uint64_t{8} + WIRE_ulGetU32(msg->data + 4) <= static_cast<uint64_t>(msg->length);
}

}  // namespace

// Takes over one reference to the message and gives it up on every path, except that queueMessage
// takes it for ComPrimitives and ComParam commands.
void PDU_vVciTaskIndication(USER_MSG* msg) {
  if (msg == nullptr) return;
  if (msg->data == nullptr || msg->length < 3) {
    LOG_Printf(LOG_ubLogSwitch, "ignoring cmd of %d bytes", msg->length);
    PDU_vReleaseUserMsg(msg);
    return;
  }
  const uint8_t type = msg->data[0];
  const uint16_t n = WIRE_uwGetU16(msg->data + 1);
  LOG_Printf(LOG_ubLogSwitch, "%d VCI task indication cmd: %d...", n, type);
  const bool linkless = type == VCI_CMD_CONTROL && msg->length >= 4 && isLinklessControl(msg->data[3]);
  if (n >= PDU_LINK_COUNT && !(n == PDU_LINK_NONE && linkless)) {
    LOG_Printf(LOG_ubLogSwitch, "%d ignoring cmd %d on bad link %d...", n, type, n);
    PDU_vReleaseUserMsg(msg);
    return;
  }
  const uint8_t sub = msg->length >= 4 ? msg->data[3] : 0;
  // ComPrimitives and ComParam commands are left out because queueMessage checks their form
  // itself.
  bool immediate = type == VCI_CMD_OPEN_LINK || type == VCI_CMD_CLOSE_LINK ||
                   type == VCI_CMD_CONTROL || type == VCI_CMD_URID_TABLE;
  if (immediate && (msg->length < PDU_lMinimumLength(type, sub) ||
                    (type == VCI_CMD_URID_TABLE && !uridTableFits(msg)))) {
    refuseMalformed(msg, n, type);
    return;
  }
  // Has to come before PDU_links is indexed, as n lies outside the table here.
  if (n >= PDU_LINK_COUNT) {  // a control command that concerns no link
    PDU_vHandleVciControl(n, msg);
    PDU_vReleaseUserMsg(msg);
    return;
  }
  FW_LINK* link = &PDU_links[n];
  switch (type) {
    case VCI_CMD_COP:
    case VCI_CMD_PARAM:
      queueMessage(link, msg, type);
      // Returns instead of breaking: the release at the end would drop a reference that now
      // belongs to the queue.
      return;
    case VCI_CMD_OPEN_LINK:
      PDU_vOpenLink(link, msg);
      break;
    case VCI_CMD_CLOSE_LINK:
      PDU_vCloseLink(link);
      break;
    case VCI_CMD_CONTROL:
      PDU_vHandleVciControl(n, msg);
      break;
    case VCI_CMD_URID_TABLE:
      handleUridTable(link, msg);
      break;
    case VCI_CMD_IGNORED:
      break;
    default:
      LOG_Printf(LOG_ubLogSwitch, "%d ignoring unknown cmd: %d...", n, type);
      break;
  }
  PDU_vReleaseUserMsg(msg);
}
