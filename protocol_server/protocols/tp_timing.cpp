/*
 * Packs a time into one byte of scale and count and unpacks it, without the digits lost in
 * scaling.
 */
#include "protocol_server/protocols/tp_timing.h"

uint8_t TP_ubEncodeTime(uint32_t time) {
  if (time == 0) return 0;
  if (time > 63000) return 0xFF;
  uint32_t scale = 0;
  while (time > 63) {
    time /= 10;
    ++scale;
  }
  return static_cast<uint8_t>(scale * 64 + time);
}

uint32_t TP_ulDecodeTime(uint8_t value) {
  static const uint32_t kScale[4] = {1, 10, 100, 1000};
  return (value & 0x3Fu) * kScale[value >> 6];
}
