/*
 * Sends single CAN frames or whole sequences for a channel and gathers received frames that match
 * an expected response. txState follows the sending: a request is taken only when it is idle, and
 * a confirmation, the timer in RAW_vTask or the end of the sequence brings it back. appState is
 * what RAW_ubAppInd reports: busy, result or error. Received frames become fixed-size records in
 * the store, which RAW_ubAppInd hands out together and then rewinds, so they must be read before
 * the next frame arrives.
 */
#include "protocol_server/protocols/raw_can.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/iso15765.h"

namespace {

bool linkOpen(const PROT_CHANNEL* ch) {
  return ch->link != nullptr && (ch->link->rub_Status == ONLINE || ch->link->rub_Status == COMMUNICATION);
}

bool rawMode(const PROT_CHANNEL* ch) { return ch->link != nullptr && ch->link->rawMode != 0; }

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint8_t frameLength(const RAW_BLOCK* b) {
  return b->cp.CP_CanFdLengthCode != 0 ? CAN_ubDlcToLength(b->cp.CP_CanFdLengthCode) : CAN_CLASSIC_DATA;
}

// Offers data to the engine's speed-change check and switches the baud rate only if that returns a
// parameter group. Received frames go through it, and so does the request on a type 0 match.
void changeSpeed(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length) {
  const comparam_ChangeSpeed* group = PDU_HandleChangeSpeedMessage(ch->link, data, length);
  if (group != nullptr) can_vChangeBaudrate(ch, group->CP_ChangeSpeedRate);
}

void endTransfer(PROT_CHANNEL* ch, RAW_BLOCK* b) {
  PDU_HandleTPDataCon(ch, b->resultTimestamp);
  b->requestLength = 0;
  TIMER_vStart(&b->timer, 0);
  b->txState = RAW_TX_IDLE;
}

}  // namespace

RAW_BLOCK* RAW_pBlock(PROT_CHANNEL* channel) {
  return channel != nullptr ? static_cast<RAW_BLOCK*>(channel->controlBlock) : nullptr;
}

// In raw mode the request starts with a 4-byte CAN identifier, which comes on top of the data.
uint32_t RAW_ulMaxRequest(bool raw) { return RAW_TX_BUFFER_SIZE + (raw ? 4u : 0u); }

int32_t RAW_iCreate(PROT_CHANNEL* channel) {
  if (RAW_pBlock(channel) != nullptr) return 0;
  auto* b = new (std::nothrow) RAW_BLOCK();
  if (b == nullptr) return -1;
  channel->controlBlock = b;
  RAW_vInitCom(channel);
  return 0;
}

void RAW_vInitCom(PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return;
  TIMER_vClear(&b->timer);
  b->appState = RAW_APP_IDLE;
  b->txState = RAW_TX_IDLE;
  b->requestLength = 0;
  b->resultLength = 0;
  // The set's defaults until the client's set arrives: filler byte and
  // padding switch 0, and a confirmation time the request can be given.
  comparam_vLoadDefaults(comparam_setR8, reinterpret_cast<uint8_t*>(&b->cp));
  b->requestId = RAW_ID_NONE;
  b->responseId = RAW_ID_NONE;
  b->urid = RAW_URID_NONE;
  b->confirmDue = 0;
  // A reset ends what the player was doing: a new sequence starts afresh.
  RAWSEQ_vStop(&b->player);
}

void RAW_vSetComParams(PROT_CHANNEL* channel, const comparam_R8* params) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr || params == nullptr) return;
  // The set is copied, so later changes to the caller's set have no effect here. Without CAN FD
  // the length code is forced to 0, which keeps frames at 8 bytes.
  b->cp = *params;
#if !ZV_WITH_CANFD
  b->cp.CP_CanFdLengthCode = 0;
#endif
}

// Reads a 16-byte big-endian entry: URID, request address, format and identifier, then the same
// three for the response. The caller must supply all 16 bytes, as no length is checked. In raw
// mode only the URID is taken.
void RAW_SetURID(const uint8_t* e, PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr || e == nullptr) return;
  b->urid = be32(e);
  if (rawMode(channel)) {
    LOG_Printf(LOG_ubLogSwitch, "Setting URID-Table in Raw-Mode not allowed!");
    return;
  }
  b->requestAddr = e[4];
  b->requestFormat = e[5];
  b->requestId = be32(e + 6);
  b->responseAddr = e[10];
  b->responseFormat = e[11];
  b->responseId = be32(e + 12);
}

// Needs an open link and a response identifier, so it has to run after RAW_SetURID and once the
// link is online.
void RAW_vInsertRxIds(PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr || !linkOpen(channel) || b->responseId == RAW_ID_NONE) return;
  if (PDU_bIsURIDCanId(channel->link, b->responseId)) can_insertRxID(LINK_TYPE_RAW_CAN, channel, b->responseId);
}

void RAW_vRemoveRxIds(PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr || !linkOpen(channel) || b->responseId == RAW_ID_NONE) return;
  can_removeRxID(channel, LINK_TYPE_RAW_CAN, b->responseId);
}

// Fills the frame up to a permitted length and returns it. With padding on, 3 bytes become 8. With
// padding off, up to 8 bytes stay as they are, but 10 still become 12, since CAN FD has only the
// listed lengths above 8. The frame buffer must have room for the result.
uint8_t RAW_ubPadFrame(PROT_CHANNEL* channel, uint8_t* frame, uint8_t length) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return length;
  const bool pad = b->cp.CP_CanFillerByteHandling != 0;
  if (!pad && length <= CAN_CLASSIC_DATA) return length;
  static const uint8_t steps[] = {8, 12, 16, 20, 24, 32, 48, 64};
  uint8_t target = length;
  for (uint8_t s : steps) {
    if (s == 8 && !pad) continue;
    if (s >= length) {
      target = s;
      break;
    }
  }
  if (target > length) std::memset(frame + length, b->cp.CP_CanFillerByte, target - length);
  return target;
}

// Returns 1 when the request is taken and 0 when the layer is still sending or has no block.
uint8_t RAW_ubDataReq(uint32_t n, PROT_CHANNEL* channel, const uint8_t* data, uint8_t flags) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr || b->txState != RAW_TX_IDLE) return 0;
  // Nothing to put on the bus: in raw mode, 4 bytes are just the identifier. The confirmation is
  // left to the next RAW_vTask.
  if (n == 0 || (rawMode(channel) && n <= 4)) {
    b->confirmDue = 1;
    return 1;
  }
  // The bytes 00 00 07 E0 02 10 03 give identifier 0x7E0 and three data bytes.
  if (rawMode(channel)) {
    b->requestId = be32(data);
    data += 4;
    n -= 4;
    if ((flags & 0x04) != 0) b->requestFormat = RAW_FMT_29BIT;
  }
  // The dispatcher refuses longer requests; this bound only guards the copy.
  n = std::min(n, RAW_TX_BUFFER_SIZE);
  if (b->cp.CP_SendMarkedFrame == 0) {
    std::memcpy(b->txBuffer, data, n);
    b->requestLength = static_cast<uint16_t>(n);
  }
  uint8_t frame[CAN_MAX_DATA];
  uint32_t room = frameLength(b);
  uint32_t at = 0;
  // The address byte uses up one byte of the frame, so a classic frame then carries at most 7 data
  // bytes.
  if ((b->requestFormat & RAW_FMT_EXTENDED) != 0) {
    frame[at++] = b->requestAddr;
    room -= 1;
  }
  const uint32_t take = std::min(n, room);
  std::memcpy(frame + at, b->txBuffer, take);
  const uint8_t length = RAW_ubPadFrame(channel, frame, static_cast<uint8_t>(at + take));
  // Timer and state are set before the frame is handed over: RAW_vCanDataCon ignores a
  // confirmation that finds the layer idle.
  TIMER_vStart(&b->timer, b->cp.CP_As & 0xFFFFu);
  b->txState = RAW_TX_CONFIRM;
  b->appState = RAW_APP_BUSY;
  const uint8_t canFd = (ZV_WITH_CANFD && b->cp.CP_CanFdLengthCode != 0) ? 1 : 0;
  can_ubDataReq((b->requestFormat & RAW_FMT_29BIT) != 0 ? 1 : 0, LINK_TYPE_RAW_CAN, b->cp.CP_SendMarkedFrame,
                b->requestId, frame, length, channel, 0, canFd);
  return 1;
}

uint8_t RAW_ubStartSequence(uint32_t n, PROT_CHANNEL* channel, const uint8_t* data) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return 0;
  if (n == 0) {
    b->confirmDue = 1;
    return 1;
  }
  // A running sequence plays from the transmit buffer: it is not
  // overwritten while the layer is busy.
  if (b->txState != RAW_TX_IDLE) return 0;
  n = std::min(n, RAW_TX_BUFFER_SIZE);
  std::memcpy(b->txBuffer, data, n);
  b->requestLength = static_cast<uint16_t>(n);
  b->appState = RAW_APP_BUSY;
  b->txState = RAW_TX_SEQUENCE;
  RAWSEQ_vStop(&b->player);
  // The player works on txBuffer itself, not on the caller's data, which may go away after this
  // call.
  RAWSEQ_ubStart(b->txBuffer, &b->player, n, channel);
  return 1;
}

// A single frame's confirmation goes to the engine at once. Within a sequence it only lets the
// player take its next step; the engine hears of the end through endTransfer. In other states it
// is ignored.
void RAW_vCanDataCon(PROT_CHANNEL* channel, uint32_t timestamp) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return;
  if (b->txState == RAW_TX_CONFIRM) {
    PDU_HandleTPDataCon(channel, timestamp);
    TIMER_vStart(&b->timer, 0);
    b->txState = RAW_TX_IDLE;
  } else if (b->txState == RAW_TX_SEQ_CONFIRM) {
    TIMER_vStart(&b->timer, 0);
    b->txState = RAW_TX_SEQUENCE;
    RAWSEQ_vStep(&b->player);
  }
}

void RAW_vCanDataInd(PROT_CHANNEL* channel, uint32_t identifier, const uint8_t* data, uint8_t length,
                     bool is29Bit, uint32_t timestamp) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  // Frames that arrive while a transmission is under way are dropped, as are empty ones.
  if (b == nullptr || b->txState != RAW_TX_IDLE || length == 0) return;
  const bool raw = rawMode(channel);
  if (!raw && (b->responseFormat & RAW_FMT_EXTENDED) != 0) {
    // With extended addressing the first byte must be the expected address; it is then removed, so
    // the record holds only the data.
    if (data[0] != b->responseAddr) return;
    data += 1;
    length = static_cast<uint8_t>(length - 1);
  }
  // Every record takes RAW_RECORD_BYTES whatever its length, so readers step by a fixed size. A
  // frame that finds the store full is dropped.
  if (uint32_t{b->resultLength} + RAW_RECORD_BYTES > RAW_STORE_SIZE) return;
  const uint32_t n = std::min<uint32_t>(length, CAN_MAX_DATA);
  uint8_t* r = b->store + b->resultLength;
  // Layout: length (8 data bytes give 21), time stamp, acceptance id, then URID or raw identifier,
  // then data from byte 13 on.
  r[0] = static_cast<uint8_t>(n + 13);
  putBe32(r + 1, timestamp);
  putBe32(r + 9, raw ? identifier : b->urid);
  if (n > 0) std::memcpy(r + 13, data, n);
  const uint8_t* offered = raw ? r + 9 : r + 13;
  const uint32_t offeredLength = raw ? n + 4 : n;
  changeSpeed(channel, offered, offeredLength);
  uint32_t acceptance = PDU_ACCEPTANCE_NONE;
  const uint8_t match = PDU_HandleExpectedResponses(channel, b->urid, offered, offeredLength, &acceptance);
  // The record is already in the store, but resultLength has not moved, so the next frame
  // overwrites it.
  if (match == PDU_MATCH_NONE) return;
  // Must come before requestLength is cleared, or the request would be offered as empty.
  if (match == PDU_MATCH_TYPE0) changeSpeed(channel, b->txBuffer, b->requestLength);
  b->requestLength = 0;
  if (b->resultLength == 0) b->resultTimestamp = timestamp;
  // Marked only after the matching, which compares the identifier without this bit.
  if (raw && is29Bit) r[9] |= 0x80;
  b->acceptanceID = acceptance;
  putBe32(r + 5, acceptance);
  b->resultLength = static_cast<uint16_t>(b->resultLength + RAW_RECORD_BYTES);
  b->appState = RAW_APP_RESULT;
}

uint32_t RAW_ubAppInd(uint32_t* timestamp, uint32_t* length, PROT_CHANNEL* channel) {
  *length = 0;
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return RAW_APP_IDLE;
  *timestamp = 0xFFFFFFFFu;
  switch (b->appState) {
    case RAW_APP_BUSY:
      return RAW_APP_BUSY;
    case RAW_APP_RESULT:
      *length = b->resultLength;
      *timestamp = b->resultTimestamp;
      // The store starts again from its beginning; a result is reported once, and the next call
      // finds the layer idle.
      b->resultLength = 0;
      b->appState = RAW_APP_IDLE;
      return RAW_APP_RESULT;
    case RAW_APP_ERROR:
      can_StopTxErrRetry(channel);
      *length = 0xFFFFFFFFu;
      b->appState = RAW_APP_IDLE;
      return RAW_APP_ERROR;
    default:
      return RAW_APP_IDLE;
  }
}

void RAW_vTask(PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return;
  // The player stops running after its last step; the sequence is confirmed to the engine here and
  // not in the player's own step.
  if (b->txState == RAW_TX_SEQUENCE && b->player.running == 0) endTransfer(channel, b);
  if (b->confirmDue != 0) {
    b->confirmDue = 0;
    PDU_HandleTPDataCon(channel, TIMER_clock.now);
  }
  TIMER_ulUpdateNow();
  if (!TIMER_bIsExpired(&b->timer)) return;
  switch (b->txState) {
    case RAW_TX_CONFIRM:
      TIMER_vStart(&b->timer, 0);
      b->txState = RAW_TX_IDLE;
      // The frame was not confirmed within CP_As; RAW_ubAppInd reports this once as an error with
      // length FFFFFFFF.
      b->appState = RAW_APP_ERROR;
      return;
    case RAW_TX_SEQUENCE:
      RAWSEQ_vStep(&b->player);
      return;
    case RAW_TX_SEQ_CONFIRM:
      // The sequence ends with its unconfirmed frame; the player rests.
      RAWSEQ_vStop(&b->player);
      endTransfer(channel, b);
      return;
    default:
      return;
  }
}

// Drops request, results and any running sequence without confirming them. Unlike RAW_vInitCom it
// keeps the communication parameters and the identifiers. The timer may still run out, which does
// nothing while txState is idle.
void RAW_ResetCom(PROT_CHANNEL* channel) {
  RAW_BLOCK* b = RAW_pBlock(channel);
  if (b == nullptr) return;
  RAWSEQ_vStop(&b->player);
  b->confirmDue = 0;
  b->requestLength = 0;
  b->resultLength = 0;
  b->txState = RAW_TX_IDLE;
  b->appState = RAW_APP_IDLE;
}
