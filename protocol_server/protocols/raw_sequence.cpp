/*
 * Runs a small state machine that sends predefined CAN frames with timed pauses between them.
 * RAWSEQ_ubStart takes the type from the first request byte and runs the first step at once; each
 * later RAWSEQ_vStep call does what the current step number says and names the step to follow.
 * Sending and pausing share the raw CAN block's timer, which holds either the confirmation limit
 * or the pause. Type 1 walks through the remaining request bytes as a list of elements, type 4
 * repeats until it is stopped, and the others end after one burst.
 */
#include "protocol_server/protocols/raw_sequence.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/protocols/raw_can.h"

namespace {

// Indexed by type minus 1, then by which of the two alternating frames is due; the type must be
// checked to be 1 to 5 before it gets here.
constexpr uint8_t kBurst[5][2][7] = {
    {{0xFE, 0x23, 0x14, 0xFF, 0x00, 0x55, 0x55}, {0xFE, 0x23, 0x14, 0xFF, 0x00, 0xAA, 0xAA}},
    {{0xFE, 0x23, 0x3B, 0x00, 0xFF, 0xAA, 0xAA}, {0xFE, 0x23, 0x3B, 0x00, 0xFF, 0x55, 0x55}},
    {{0xFE, 0x23, 0x3B, 0x00, 0x00, 0xAA, 0xAA}, {0xFE, 0x23, 0x3B, 0x00, 0x00, 0x55, 0x55}},
    {{0xFE, 0x23, 0x28, 0x01, 0x00, 0x55, 0x55}, {0xFE, 0x23, 0x28, 0x01, 0x00, 0xAA, 0xAA}},
    {{0xFE, 0x23, 0x28, 0x00, 0x00, 0x55, 0x55}, {0xFE, 0x23, 0x28, 0x00, 0x00, 0xAA, 0xAA}},
};
constexpr uint8_t kElement1[8] = {0x01, 0x04, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
constexpr uint8_t kElement3[8] = {0x04, 0x14, 0xFF, 0xFF, 0xFF, 0x55, 0x55, 0x55};

constexpr uint32_t kConfirmWait = 1000;       // 100 ms for a sequence frame's confirmation
// Divided by the bit rate and then by 100 this gives timer units: 122000000 / 500000 = 244, and
// 244 / 100 = 2 units at 500 kbit/s.
constexpr uint32_t kBitsPerFrameScaled = 122000000u;
constexpr uint16_t kPauseAfterElement = 1150;  // ms after element 1 or 3
constexpr uint16_t kPauseAfterBurst = 250;     // ms after a burst
constexpr uint16_t kBurstGap = 20;             // ms between the frames of a burst
constexpr uint16_t kType4Gap = 1000;

RAW_BLOCK* blockOf(RAWSEQ_PLAYER* p) { return RAW_pBlock(p->channel); }

// The bit rate the channel's controller was asked for; with none asked for
// (or detection asked for) the rate a freshly connected controller runs.
uint32_t requestedBaudrate(PROT_CHANNEL* ch) {
  const CAN_CONTROLLER* c = can_pChannelController(ch);
  if (c == nullptr) return CAN_CONNECT_BAUDRATE;
  if (c->requested.baudrate != 0) return c->requested.baudrate;
  return CAN_CONNECT_BAUDRATE;
}

// With 0 ms only the step moves on and the timer is left alone, so a confirmation limit started by
// sendFrame stays in force whichever of the two is called first. Otherwise 20 ms become 200 units,
// less the frame time: 198 at 500 kbit/s.
void wait(RAWSEQ_PLAYER* p, uint16_t ms, uint32_t next) {
  p->step = next;
  if (ms == 0) return;
  RAW_BLOCK* b = blockOf(p);
  if (b == nullptr) return;
  if (p->frameTimeKnown == 0) {
    p->frameTime = kBitsPerFrameScaled / requestedBaudrate(p->channel) / 100u;
    p->frameTimeKnown = 1;
  }
  // A wait shorter than one frame time is due at once.
  const uint32_t units = uint32_t{ms} * 10u;
  TIMER_vStart(&b->timer, units > p->frameTime ? units - p->frameTime : 0);
}

void sendFrame(RAWSEQ_PLAYER* p, const uint8_t* frame, uint8_t length, uint32_t identifier) {
  RAW_BLOCK* b = blockOf(p);
  if (b == nullptr) return;
  can_ubDataReq((b->requestFormat & RAW_FMT_29BIT) != 0 ? 1 : 0, LINK_TYPE_RAW_CAN, b->cp.CP_SendMarkedFrame,
                identifier, frame, length, p->channel, 0);
  TIMER_vStart(&b->timer, kConfirmWait);
  b->txState = RAW_TX_SEQ_CONFIRM;
}

void sendBurstFrame(RAWSEQ_PLAYER* p, int which) {
  if (p->type < 1 || p->type > 5) return;
  sendFrame(p, kBurst[p->type - 1][which], 7, RAWSEQ_ID_BURST);
}

// Each wait uses the pause left by the element before, then sets the one for the element after.
// With bytes 1, 3, 2 the element 3 goes out at once, the burst 1150 ms later, and after 250 ms
// more step 18 stops the player.
void next(RAWSEQ_PLAYER* p) {
  if (p->count == 0 || p->index >= p->count - 1) {
    wait(p, p->pause, 18);
    return;
  }
  p->index += 1;
  switch (p->bytes[p->index]) {
    case 1:
    case 3:
      wait(p, p->pause, 12);
      p->pause = kPauseAfterElement;
      return;
    case 2:
      wait(p, p->pause, 2);
      p->pause = kPauseAfterBurst;
      return;
    default:
      return;  // skipped: the step stays and runs again at the next engine step
  }
}

}  // namespace

uint8_t RAWSEQ_ubStart(const uint8_t* bytes, RAWSEQ_PLAYER* p, uint32_t count, PROT_CHANNEL* channel) {
  if (p->running != 0) return 1;
  p->running = 1;
  p->count = count;
  p->bytes = bytes;
  p->type = count > 0 ? bytes[0] : 0;
  p->pause = 0;
  p->index = 0;
  p->step = 2;
  p->channel = channel;
  if (p->type == 1) next(p);
  RAWSEQ_vStep(p);
  return 0;
}

void RAWSEQ_vStop(RAWSEQ_PLAYER* p) {
  p->step = 0;
  p->running = 0;
  p->bytes = nullptr;
  p->count = 0;
}

void RAWSEQ_vStep(RAWSEQ_PLAYER* p) {
  if (p->running == 0) return;
  const uint32_t step = p->step;
  switch (step) {
    // Even steps send and odd steps pause, so a burst is five frames: 0, 1, 0, 1, 0.
    case 2:
    case 6:
    case 10:
      wait(p, 0, step + 1);
      sendBurstFrame(p, 0);
      return;
    case 4:
    case 8:
      wait(p, 0, step + 1);
      sendBurstFrame(p, 1);
      return;
    case 3:
    case 5:
    case 7:
    case 9:
      wait(p, kBurstGap, step + 1);
      return;
    case 11:
      if (p->type == 1)
        next(p);
      else if (p->type == 4)
        wait(p, kType4Gap, 16);
      else
        RAWSEQ_vStop(p);
      return;
    case 12: {
      const uint8_t element = p->bytes != nullptr && p->index < p->count ? p->bytes[p->index] : 0;
      if (element == 1) {
        sendFrame(p, kElement1, 8, RAWSEQ_ID_ELEMENT);
        wait(p, 0, 13);
      } else if (element == 3) {
        sendFrame(p, kElement3, 8, RAWSEQ_ID_ELEMENT);
        wait(p, 0, 13);
      }
      return;
    }
    case 13:
      next(p);
      return;
    // Type 4 circles through steps 14 to 17 until RAWSEQ_vStop is called. It enters at 16 because
    // the burst ended with frame 0, which keeps the two frames alternating.
    case 14:
      sendFrame(p, kBurst[3][0], 7, RAWSEQ_ID_BURST);
      wait(p, 0, 15);
      return;
    case 15:
      wait(p, kType4Gap, 16);
      return;
    case 16:
      sendFrame(p, kBurst[3][1], 7, RAWSEQ_ID_BURST);
      wait(p, 0, 17);
      return;
    case 17:
      wait(p, kType4Gap, 14);
      return;
    case 18:
      RAWSEQ_vStop(p);
      return;
    default:
      return;
  }
}
