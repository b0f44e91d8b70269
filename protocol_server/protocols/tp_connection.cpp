/*
 * Converts times, identifiers and 32-bit values to frame bytes and back, and guards identifiers
 * with locks on the channel's controller. The caller's variable records a held lock: the lock
 * functions write it only on success, and TPC_vUnlock resets it to TPC_NO_ID. Locking and
 * unlocking both find the bus through TPC_ubLockBus, so a lock must be released while the channel
 * still has the same controller.
 */
#include "protocol_server/protocols/tp_connection.h"

#include "protocol_server/controller/can_controller.h"

uint8_t TP_ubEncodeTime(uint32_t time) {
  if (time == 0) return 0;
  // 63000 is the largest time that fits: it shrinks to 63 at scale 3, and 3 * 64 + 63 = 255.
  // Without this test 64000 would reach scale 4 and the cast would leave 6.
  if (time > 63000) return 0xFF;
  uint32_t scale = 0;
  while (time > 63) {
    // Each division drops the remainder: 640 becomes 64, then 6 at scale 2, giving byte 134, which
    // decodes to 600.
    time /= 10;
    ++scale;
  }
  return static_cast<uint8_t>(scale * 64 + time);
}

uint32_t TP_ulDecodeTime(uint8_t byte) {
  static constexpr uint32_t kScale[4] = {1, 10, 100, 1000};
  return (byte & 0x3Fu) * kScale[byte >> 6];
}

uint32_t TPC_ulIdFromBytes(uint8_t low, uint8_t high) { return uint32_t{low} | (uint32_t{high & 0x07u} << 8); }

void TPC_vIdToBytes(uint32_t identifier, uint8_t* out) {
  out[0] = static_cast<uint8_t>(identifier);
  out[1] = static_cast<uint8_t>((identifier >> 8) & 0x07);
}

uint32_t TPC_ulReadBE32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

void TPC_vWriteBE32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

uint8_t TPC_ubLockBus(const PROT_CHANNEL* channel) {
  const CAN_CONTROLLER* controller = can_pChannelController(channel);
  return controller != nullptr ? controller->index : 0xFF;
}

bool TPC_bLockFirstFree(const PROT_CHANNEL* channel, const uint32_t* candidates, uint32_t count,
                        uint32_t* locked) {
  const uint8_t bus = TPC_ubLockBus(channel);
  if (bus == 0xFF) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (can_bIsCanIdLocked(bus, candidates[i])) continue;
    if (can_bLockCanId(bus, candidates[i])) {
      *locked = candidates[i];
      return true;
    }
  }
  return false;
}

bool TPC_bLock(const PROT_CHANNEL* channel, uint32_t identifier, uint32_t* locked) {
  const uint8_t bus = TPC_ubLockBus(channel);
  if (bus == 0xFF || !can_bLockCanId(bus, identifier)) return false;
  *locked = identifier;
  return true;
}

void TPC_vUnlock(const PROT_CHANNEL* channel, uint32_t* locked) {
  if (*locked != TPC_NO_ID) {
    const uint8_t bus = TPC_ubLockBus(channel);
    if (bus != 0xFF) can_vUnlockCanId(bus, *locked);
  }
  *locked = TPC_NO_ID;
}

bool TPC_bQueueFrame(PROT_CHANNEL* channel, uint32_t channelType, uint32_t identifier, bool extended,
                     const uint8_t* data, uint8_t length) {
  if (length > CAN_CLASSIC_DATA) return false;
  return can_ubDataReq(extended ? 1 : 0, channelType, 0, identifier, data, length, channel, 0, 0) == 0;
}

uint32_t TPC_ulFrameTimeUs(uint32_t n, uint32_t baud) {
  if (baud == 0) return 0;
  // Eight bytes at 500000 baud give 108000000 / 500000 = 216. The 32-bit sum holds for n up to
  // 531.
  return (n * 8000000u + 44000000u) / baud;
}
