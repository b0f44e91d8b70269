#include "protocol_server/controller/can_bus_time.h"

#include "protocol_server/controller/can_controller.h"

namespace {

// Bits of an 11-bit data frame outside its data field, stuff bits left out:
// SOF, identifier, RTR, IDE, r0, DLC, CRC 15, delimiters, ACK, EOF and the
// interframe space.
constexpr uint64_t kClassicOverheadBits = 47;
// CAN FD: SOF to BRS and ACK to the interframe space at the nominal rate;
// ESI, DLC, the stuff count and the shortest CRC (17) at the data rate.
constexpr uint64_t kFdNominalBits = 29;
constexpr uint64_t kFdDataOverheadBits = 26;

uint32_t nominalRate(const CAN_BUS_PARAMS& params) {
  if (params.baudrate != 0) return params.baudrate;
  return params.candidateCount > 0 ? params.candidates[0] : 0;
}

}  // namespace

uint32_t can_ulLeastFramesUs(const PROT_CHANNEL* channel, uint32_t frames, uint8_t dataBytes, bool fd) {
  const CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr || frames == 0) return 0;
  const uint64_t nominal = nominalRate(controller->applied);
  if (nominal == 0) return 0;
  const uint64_t dataBits = uint64_t{dataBytes} * 8u;
  // Picoseconds keep the sum of both phases exact before the one division.
  uint64_t framePs = 0;
  if (fd) {
    const uint64_t data = controller->applied.fdBaudrate != 0 ? controller->applied.fdBaudrate : nominal;
    framePs = kFdNominalBits * 1000000000000ull / nominal + (kFdDataOverheadBits + dataBits) * 1000000000000ull / data;
  } else {
    framePs = (kClassicOverheadBits + dataBits) * 1000000000000ull / nominal;
  }
  const uint64_t us = framePs * frames / 1000000u;
  return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}
