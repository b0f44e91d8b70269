/*
 * Checks client messages against their received length before a handler reads them. The
 * ComPrimitive check walks the variable-length parts in order and records where each one starts;
 * the other two functions cover the ComParam command and the fixed minimum sizes.
 */
#include "protocol_server/engine/msg_check.h"

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/wire.h"

bool PDU_bCheckCopMessage(const USER_MSG* msg, PDU_COP_VIEW* view) {
  if (msg == nullptr || msg->data == nullptr || msg->length < PDU_COP_HEADER) return false;
  const uint8_t* d = msg->data;
  const uint64_t length = static_cast<uint64_t>(msg->length);
  PDU_COP_VIEW v{};
  v.hCop = WIRE_ulGetU32(d + 3);
  v.period = WIRE_ulGetU32(d + 7);
  v.numSendCycles = static_cast<int32_t>(WIRE_ulGetU32(d + 11));
  v.numReceiveCycles = static_cast<int32_t>(WIRE_ulGetU32(d + 15));
  v.flags = d[19];
  v.copType = d[20];
  v.dataSize = WIRE_ulGetU32(d + 21);
  v.paramSize = WIRE_ulGetU32(d + 25);
  v.expectedCount = d[29];
  if (v.numSendCycles < -1 || v.numReceiveCycles < -2) return false;
  // Summed in 64 bits, since two 32-bit sizes from the client could wrap and pass the test below.
  uint64_t pos = PDU_COP_HEADER + uint64_t{v.dataSize} + v.paramSize;
  if (pos > length) return false;
  v.data = d + PDU_COP_HEADER;
  v.params = v.data + v.dataSize;
  v.expected = d + pos;
  for (uint32_t i = 0; i < v.expectedCount; ++i) {
    if (pos + 13 > length) return false;
    uint64_t pairs = WIRE_ulGetU32(d + pos + 5);
    uint64_t urids = WIRE_ulGetU32(d + pos + 9);
    // Each expected response has 13 fixed bytes, 2 per pair and 4 per URID: 3 pairs and 1 URID
    // take 23 bytes.
    pos += 13 + 2 * pairs + 4 * urids;
    if (pos > length) return false;
  }
  v.expectedLength = static_cast<uint32_t>(pos - (v.expected - d));
  // Written only on success. Its pointers refer into the message body, so the view must not
  // outlive it.
  if (view != nullptr) *view = v;
  return true;
}

bool PDU_bCheckParamMessage(const USER_MSG* msg) {
  if (msg == nullptr || msg->data == nullptr || msg->length < 12) return false;
  uint32_t dataLength = WIRE_uwGetU16(msg->data + 10);
  return uint64_t{12} + dataLength <= static_cast<uint64_t>(msg->length);
}

int32_t PDU_lMinimumLength(uint8_t type, uint8_t subCommand) {
  switch (type) {
    case VCI_CMD_OPEN_LINK:
      return 15;
    case VCI_CMD_CONTROL:
      switch (subCommand) {
        case 0x0B:
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x85:
          return 8;
        default:
          return 4;
      }
    case VCI_CMD_URID_TABLE:
      return 8;
    default:
      return 3;
  }
}
