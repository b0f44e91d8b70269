// The parts of the ComPrimitive handling that the dispatcher and the
// control commands call: cyclic-send slots, receive-only ComPrimitives and
// cancelling.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/user_msg.h"

struct RX_ONLY_COP {
  FW_LINK* link;
  RX_ONLY_COP* next;
  USER_MSG* msg;          // one reference held
  uint32_t timeout;       // 100-microsecond units; 0 none
  TIMER timer;
  int32_t numReceiveCycles;
  uint32_t results;       // results delivered
};

// Puts a repeated ComPrimitive into a free cyclic-send slot (taking one
// reference); false with all 10 slots in use.
bool PDU_bAddCyclicCop(USER_MSG* msg, FW_LINK* link);

// Makes the message a receive-only ComPrimitive of the link (taking one
// reference) and acknowledges 201; acknowledges 30 when no entry can be made.
void PDU_vAddRxOnlyCop(FW_LINK* link, USER_MSG* msg);

// Cancels every copy of the ComPrimitive `hCop`: 0 when one was found, 29
// otherwise.
uint16_t PDU_vCancelCop(FW_LINK* link, uint32_t hCop);

// Releases every cyclic-send slot, every receive-only entry and every
// queued message of the link.
void PDU_vReleaseCyclicSlots(FW_LINK* link);
void PDU_vReleaseReceiveList(FW_LINK* link);
void PDU_vReleaseQueue(FW_LINK* link);

// The CP_CyclicRespTimeout of the link's application set; 0 for types
// without one.
uint32_t PDU_ulGetCyclicRespTimeout(FW_LINK* link);
