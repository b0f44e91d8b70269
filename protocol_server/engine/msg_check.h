// Length checks of the client messages: every field a handler reads lies
// inside the received body.
#pragma once

#include <cstdint>

#include "protocol_server/engine/user_msg.h"

// The parts of a ComPrimitive message (type 2) once it has been checked.
struct PDU_COP_VIEW {
  uint32_t hCop;
  uint32_t period;
  int32_t numSendCycles;
  int32_t numReceiveCycles;
  uint8_t flags;
  uint8_t copType;
  uint32_t dataSize;          // D
  uint32_t paramSize;         // P
  uint8_t expectedCount;      // E
  const uint8_t* data;        // D bytes
  const uint8_t* params;      // P bytes
  const uint8_t* expected;    // the E expected responses
  uint32_t expectedLength;    // their total length
};

constexpr int32_t PDU_COP_HEADER = 30;

// True when the ComPrimitive message is complete: header, request data,
// ComParam set and every expected response inside the body, and send and
// receive counts that the engine defines (send >= 0 or -1; receive >= 0,
// -1 or -2). Fills `view` when given.
bool PDU_bCheckCopMessage(const USER_MSG* msg, PDU_COP_VIEW* view);

// True when a ComParam command (type 5) holds its 12-byte header and the
// data length it declares.
bool PDU_bCheckParamMessage(const USER_MSG* msg);

// Smallest body of a message of `type` that the dispatcher handles at once
// (types 0, 1, 6 with sub-command `subCommand`, 8 without its entries);
// 3 for the other types.
int32_t PDU_lMinimumLength(uint8_t type, uint8_t subCommand);
