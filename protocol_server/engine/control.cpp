// The control commands (client message type 6) and their type-7 answers.
#include <cstdint>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/wire.h"

namespace {

constexpr uint32_t kVectorBatteryMv = 13000;
constexpr uint32_t kVersionExtra = 0x2F0B1100u;

uint32_t batteryMillivolts() {
  if (!kEngineHasKLine) return kVectorBatteryMv;  // the Vector build has no voltage reading
  const PDU_CONTROLLER_OPS* c = PDU_pControllerOps();
  // Reads 0 when no controller is installed or it offers no voltage hook.
  return (c != nullptr && c->readVBatt != nullptr) ? c->readVBatt() : 0;
}

bool hasUridTables(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_ISO15765 || link->linkType == LINK_TYPE_RAW_CAN;
}

// The link is closed while its tables change and reopened afterwards, even when the id is found in
// neither. The first match ends the search, so an id present in both tables leaves only uridType1.
void removeUrid(FW_LINK* link, uint32_t id) {
  PDU_vClose(link->linkNumber, 0);
  for (URIDTable* table : {&link->uridType1, &link->uridType2}) {
    bool found = false;
    for (int i = 0; i < table->count; ++i) {
      if (table->entry[i].uniqueResponseId == id) {
        // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
        table->entry[i] = table->entry[table->count - 1];
        --table->count;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  PDU_vOpen(link->linkNumber);
}

void clearUrids(FW_LINK* link) {
  PDU_vClose(link->linkNumber, 0);
  link->uridType1.count = 0;
  link->uridType2.count = 0;
  PDU_vOpen(link->linkNumber);
}

}  // namespace

void PDU_vHandleVciControl(uint16_t linkNumber, const USER_MSG* msg) {
  const uint8_t* d = msg->data;
  const uint8_t sub = d[3];
  // An out-of-range number gives a null link rather than an early return, because several commands
  // need no link and still answer.
  FW_LINK* link = linkNumber < PDU_LINK_COUNT ? &PDU_links[linkNumber] : nullptr;
  uint32_t value = 0;
  uint32_t extra = 0;
  switch (sub) {
    case 5:
      value = batteryMillivolts();
      break;
    case 6:
      value = 1;
      break;
    case 7:
      break;
    case 0x0B:
      // Other link types have nothing removed, but are still answered with value 0.
      if (link != nullptr && hasUridTables(link)) removeUrid(link, WIRE_ulGetU32(d + 4));
      break;
    case 0x0C:
      if (link != nullptr && hasUridTables(link)) clearUrids(link);
      break;
    case 0x0E:
      value = 0x1F41;
      break;
    case 0x0F:
      // A missing link also yields 1; only a KWP2000 K-line link yields 0.
      value = (link != nullptr && link->linkType == LINK_TYPE_KWP2000_KLINE) ? 0 : 1;
      break;
    case 0x10:
      LOG_Printf(LOG_ubLogSwitch, "Ignition=%d", static_cast<int>(PDU_ulIgnition));
      value = PDU_ulIgnition;
      break;
    case 0x80:
      value = PDU_VERSION_RUNNING;
      extra = kVersionExtra;
      break;
    case 0x81:
      value = link != nullptr ? PDU_vCancelCop(link, WIRE_ulGetU32(d + 4)) : 0;
      break;
    case 0x82:
      // Sub-command 0x10 reports this value back.
      PDU_ulIgnition = WIRE_ulGetU32(d + 4);
      break;
    case 0x83:
      TIMER_vSetTimeBase(WIRE_ulGetU32(d + 4));
      break;
    case 0x85:
      // Only bit 0 of the argument's fourth byte counts: 3 switches logging on, 2 switches it off.
      LOG_ubLogSwitch = d[7] & 1;
      break;
    default:
      return;  // no answer
  }
  PDU_vPutControlAnswer(linkNumber, sub, value, extra);
}
