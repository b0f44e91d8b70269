// Acknowledgement codes of the server messages (type 4) and the special
// hCop values they carry.
#pragma once

#include <cstdint>

enum PDU_ACK_CODE : uint16_t {
  PDU_ACK_OK = 0,                   // link opened/closed, URID table loaded, final acknowledgement
  PDU_ACK_URID_LENGTH = 3,          // URID table length is not a multiple of 36
  PDU_ACK_RESOURCE_BUSY = 15,       // bus resources cannot be reserved
  PDU_ACK_COP_NOT_FOUND = 29,       // cancel: no ComPrimitive with this hCop
  PDU_ACK_QUEUE_FULL = 30,          // the link's queue holds 30 messages
  PDU_ACK_COP_STARTED = 201,        // a queued ComPrimitive or ComParam command has started
  PDU_ACK_CYCLE_DONE = 202,         // one cycle of a repeated ComPrimitive has ended
  PDU_ACK_FIRST_FRAME = 203,        // the first frame of a response has arrived
  PDU_ACK_REQUEST_SENT = 204,       // the request has been transmitted
  PDU_ACK_TESTER_PRESENT = 205,     // tester-present report
  PDU_ACK_COMPARAM_INVALID = 302,   // ComParam set or message malformed
  PDU_ACK_COMPARAM_APPLY = 350,     // ComParams could not be applied
  PDU_ACK_URID_FAILED = 351,
  PDU_ACK_URID_NOT_SUPPORTED = 352,
  PDU_ACK_PARAM_SUBTYPE = 353,
  PDU_ACK_URID_WRONG_LINK = 360,    // URID table for a link that is neither ISO 15765-2 nor raw CAN
  PDU_ACK_COMM_ENDED = 361,         // the link's communication ended
};

constexpr uint32_t PDU_HCOP_NONE = 0xFFFFFFFFu;  // concerns no ComPrimitive
constexpr uint32_t PDU_HCOP_LINK = 0xFFFFFFFEu;  // a report of the link itself
constexpr uint32_t PDU_VALUE_NONE = 0xFFFFFFFFu;
