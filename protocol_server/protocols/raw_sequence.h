// The raw CAN sequence player: plays one of five predefined frame sequences
// on the identifiers 0x200 and 0x700, stepped by the raw CAN layer's timer
// and the confirmations of its frames. Pauses count milliseconds from the
// confirmation of the previous frame, shortened by one frame time.
#pragma once

#include <cstdint>

struct PROT_CHANNEL;

struct RAWSEQ_PLAYER {
  uint32_t running;
  uint32_t count;
  const uint8_t* bytes;   // the request bytes, in the layer's own transmit buffer
  uint32_t index;         // position of the last element taken
  uint8_t type;           // the first request byte
  uint16_t pause;         // milliseconds before the next element
  uint32_t step;          // 2 to 18; 0 when stopped
  uint32_t frameTime;     // 100-microsecond units; 0 until the first wait
  uint8_t frameTimeKnown;
  PROT_CHANNEL* channel;
};

constexpr uint32_t RAWSEQ_ID_BURST = 0x200;
constexpr uint32_t RAWSEQ_ID_ELEMENT = 0x700;

// 1 when the player already runs (nothing changes), else starts it and
// runs its first step; 0.
uint8_t RAWSEQ_ubStart(const uint8_t* bytes, RAWSEQ_PLAYER* player, uint32_t count, PROT_CHANNEL* channel);
void RAWSEQ_vStep(RAWSEQ_PLAYER* player);
void RAWSEQ_vStop(RAWSEQ_PLAYER* player);
