// ISO 15765-2 state machine: requests out (single, first and consecutive
// frames under the ECU's flow control), responses in (with the tester's own
// flow controls), time-outs, and the one-shot functional single frame of
// the tester-present sender.
#include "protocol_server/protocols/iso15765.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol_server/controller/can_bus_time.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"

namespace {

constexpr uint8_t kClassicFrame = 8;
constexpr uint8_t kPciSingle = 0x0;
constexpr uint8_t kPciFirst = 0x1;
constexpr uint8_t kPciConsecutive = 0x2;
constexpr uint8_t kPciFlowControl = 0x3;
constexpr uint8_t kFsContinue = 0;
constexpr uint8_t kFsWait = 1;
constexpr uint8_t kFsOverflow = 2;
constexpr uint8_t kFcFramePci = 0x30;

bool extended(uint8_t format) { return (format & TP_FMT_EXTENDED) != 0; }
bool hasPci(uint8_t format) { return (format & TP_FMT_PCI) != 0; }

// The CAN FD length code of the ComParams as a frame length. Codes below 9
// stand for classic frames: a frame shorter than 8 bytes cannot carry a
// first frame's PCI.
uint8_t frameLength(const TP_BLOCK* block) {
  uint8_t code = block->cp.CP_CanFdLengthCode;
  return code >= 9 ? CAN_ubDlcToLength(code) : kClassicFrame;
}

uint32_t low16(uint32_t value) { return value & 0xFFFF; }
uint32_t nAs(const TP_BLOCK* b) { return low16(b->cp.CP_As); }
uint32_t nAr(const TP_BLOCK* b) { return low16(b->cp.CP_Ar); }
uint32_t nBs(const TP_BLOCK* b) { return low16(b->cp.CP_Bs); }
uint32_t nBr(const TP_BLOCK* b) { return low16(b->cp.CP_Br); }
uint32_t nCs(const TP_BLOCK* b) { return low16(b->cp.CP_Cs); }
uint32_t nCr(const TP_BLOCK* b) { return low16(b->cp.CP_Cr); }

bool functionalRequest(const TP_BLOCK* b) { return b->cp.CP_RequestAddrMode == 2; }

// TP state 6 waits for the ECU's flow control while a request is sent and
// for its next consecutive frame while a response comes in. The first frame
// of a response sets its frame length and a request clears it, so that a
// frame of the other direction is told apart from the awaited one.
bool receiving(const TP_BLOCK* b) { return b->rxFrameLength != 0; }

// The addressing format and address byte a request's single frame uses.
uint8_t requestFormatInUse(const TP_BLOCK* b) {
  return functionalRequest(b) ? b->cp.CP_CanFuncReqFormat : b->requestFormat;
}
uint8_t requestAddrInUse(const TP_BLOCK* b) {
  return functionalRequest(b) ? b->cp.CP_CanFuncReqExtAddr : b->requestAddr;
}

bool padWanted(const TP_BLOCK* b, uint8_t format) {
  uint8_t bits = (format >> 4) & 0x03;
  if (bits == 3) return true;
  if (bits == 2) return false;
  return b->cp.CP_CanFillerByteHandling != 0;
}

uint8_t padTo(const TP_BLOCK* b, uint8_t* frame, uint8_t length, uint8_t format) {
  uint8_t target = length;
  if (length < kClassicFrame) {
    if (padWanted(b, format)) target = kClassicFrame;
  } else if (length > kClassicFrame) {
    static constexpr uint8_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
    target = 64;
    for (uint8_t fd : kFdLengths) {
      if (length <= fd) {
        target = fd;
        break;
      }
    }
  }
  if (target > length) std::memset(frame + length, b->cp.CP_CanFillerByte, target - length);
  return target;
}

// A reception is over (whole, failed or timed out): nothing is under way.
void endReception(TP_BLOCK* b) {
  b->rxFrameLength = 0;
  TP_vSetState(b, TP_STATE_IDLE, 0);
}

// A reception that fails is an answer the engine sees end without being
// whole.
void fail(PROT_CHANNEL* channel, TP_BLOCK* b, uint16_t error) {
  if (receiving(b)) PDU_vLayerEvent(channel, PDU_EVENT_UNPLACED);
  b->error = error;
  b->appState = TP_APP_ERROR;
  endReception(b);
}

int linkNumber(const PROT_CHANNEL* channel) { return channel->linkNumber; }
unsigned long runningHCop(const PROT_CHANNEL* channel) {
  return channel->link != nullptr ? static_cast<unsigned long>(channel->link->hCop) : 0xFFFFFFFFul;
}

uint32_t readBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// The separation that an ECU's STmin byte asks for.
uint32_t separationFromStMin(const TP_BLOCK* b, uint8_t stMin) {
  if (stMin == 0) return nCs(b);
  if (stMin <= 0x7F) return uint32_t{stMin} * 10;
  if (stMin >= 0xF1 && stMin <= 0xF9) return 10;
  return 1270;
}

// The STmin byte of the tester's flow control: the separation in whole
// milliseconds, and 127 ms, the longest the byte can ask for, for every
// longer one; a wrapped byte would ask the ECU for less than was set.
uint8_t stMinByte(uint32_t stMin) {
  constexpr uint32_t kLongest = 0x7F;
  return static_cast<uint8_t>(std::min(stMin / 10, kLongest));
}

void queueSingleOrFirst(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length) {
  TP_vSetState(b, TP_STATE_CON, nAs(b));
  TP_vSendFrame(channel, length);
  b->appState = TP_APP_BUSY;
}

void buildSingleFrame(PROT_CHANNEL* channel, TP_BLOCK* b) {
  if (b->cp.CP_SendMarkedFrame) {
    // A marked frame carries whatever the frame buffer holds; it never
    // exceeds one frame.
    uint32_t length = b->requestLength < frameLength(b) ? b->requestLength : frameLength(b);
    b->framePciIndex = extended(requestFormatInUse(b)) ? 1 : 0;
    queueSingleOrFirst(channel, b, static_cast<uint8_t>(length));
    return;
  }
  uint8_t format = requestFormatInUse(b);
  uint8_t n = 0;
  if (extended(format)) b->frame[n++] = requestAddrInUse(b);
  b->framePciIndex = n;
  if (hasPci(b->requestFormat)) {
    if (b->requestLength + n <= 7) {
      b->frame[n++] = static_cast<uint8_t>(b->requestLength);
    } else {
      b->frame[n++] = 0x00;
      b->frame[n++] = static_cast<uint8_t>(b->requestLength);
    }
  }
  std::memcpy(b->frame + n, b->txBuffer, b->requestLength);
  n = static_cast<uint8_t>(n + b->requestLength);
  n = padTo(b, b->frame, n, format);
  queueSingleOrFirst(channel, b, n);
}

void buildFirstFrame(PROT_CHANNEL* channel, TP_BLOCK* b) {
  const uint8_t frameLen = frameLength(b);
  b->txSn = static_cast<uint8_t>(b->cp.CP_FirstConsecutiveSn - 1);
  uint8_t n = 0;
  if (extended(b->requestFormat)) b->frame[n++] = b->requestAddr;
  b->framePciIndex = n;
  const uint32_t length = b->requestLength;
  if (length <= TP_MAX_CLASSIC_LENGTH) {
    b->frame[n++] = static_cast<uint8_t>(0x10 | ((length >> 8) & 0x0F));
    b->frame[n++] = static_cast<uint8_t>(length);
  } else {
    b->frame[n++] = 0x10;
    b->frame[n++] = 0x00;
    b->frame[n++] = static_cast<uint8_t>(length >> 24);
    b->frame[n++] = static_cast<uint8_t>(length >> 16);
    b->frame[n++] = static_cast<uint8_t>(length >> 8);
    b->frame[n++] = static_cast<uint8_t>(length);
  }
  uint32_t count = frameLen - n;
  if (count > length) count = length;
  std::memcpy(b->frame + n, b->txBuffer, count);
  b->sent = count;
  queueSingleOrFirst(channel, b, static_cast<uint8_t>(n + count));
}

void buildConsecutiveFrame(PROT_CHANNEL* channel, TP_BLOCK* b) {
  const uint8_t frameLen = frameLength(b);
  ++b->txSn;
  uint8_t n = 0;
  if (extended(b->requestFormat)) b->frame[n++] = b->requestAddr;
  b->framePciIndex = n;
  b->frame[n++] = static_cast<uint8_t>(0x20 | (b->txSn & 0x0F));
  uint32_t count = frameLen - n;
  if (count > b->requestLength - b->sent) count = b->requestLength - b->sent;
  std::memcpy(b->frame + n, b->txBuffer + b->sent, count);
  b->sent += count;
  n = static_cast<uint8_t>(n + count);
  n = padTo(b, b->frame, n, b->requestFormat);
  TP_vSetState(b, TP_STATE_CON, nAs(b));
  TP_vSendFrame(channel, n);
}

void buildFlowControl(PROT_CHANNEL* channel, TP_BLOCK* b) {
  uint8_t n = 0;
  if (extended(b->requestFormat)) b->frame[n++] = b->requestAddr;
  b->framePciIndex = n;
  b->frame[n++] = kFcFramePci;
  b->frame[n++] = b->cp.CP_BlockSize;
  b->frame[n++] = stMinByte(b->cp.CP_StMin);
  n = padTo(b, b->frame, n, b->requestFormat);
  TP_vSetState(b, TP_STATE_CON, nAr(b));
  TP_vSendFrame(channel, n);
}

// A device may hand a received frame over only after the echo of a frame
// that followed it on the bus (it holds what it receives behind echoes it
// keeps back), so the read order does not tell whether a response began
// before the request or after it; the device's stamps do. That holding
// lasts milliseconds: a stamp older than this judges nothing, since the
// device's clock wraps (after 71 minutes) and starts anew with the channel.
constexpr uint32_t kBusOrderWindowUs = 1000000;

void noteRequestEnd(TP_BLOCK* b, uint32_t readTime, uint32_t deviceTime) {
  b->requestEndKnown = true;
  b->requestEndReadTime = readTime;
  b->requestEndDeviceTime = deviceTime;
}

// True for the start of a response (a single, first or unsegmented frame)
// that was on the bus before the request's last frame: the ECU cannot have
// sent it in answer to that request. It is the late answer to an earlier
// one, which the ECU may even have given up for the new request; taken, it
// would end the request with the wrong data, or, with the consecutive frames
// of the request's own answer behind it, with a mix of both. Once a frame
// after the request has come, every later one is after it too.
bool beganBeforeRequest(TP_BLOCK* b, uint32_t readTime, uint32_t deviceTime) {
  if (!b->requestEndKnown) return false;
  const bool earlier = static_cast<int32_t>(deviceTime - b->requestEndDeviceTime) < 0;
  if (!earlier || readTime - b->requestEndReadTime > kBusOrderWindowUs) {
    b->requestEndKnown = false;
    return false;
  }
  return true;
}

// A response start that reaches an idle layer and was on the bus before
// the request is dropped (and logged); true then.
bool dropsEarlierStart(const PROT_CHANNEL* channel, TP_BLOCK* b, uint32_t identifier, uint32_t readTime,
                       uint32_t deviceTime) {
  if (b->tpState != TP_STATE_IDLE || !beganBeforeRequest(b, readTime, deviceTime)) return false;
  LOG_Printf(LOG_ubLogSwitch,
             "%d frame 0x%lx of device time %lu dropped: it was on the bus before the request (ended %lu)",
             linkNumber(channel), static_cast<unsigned long>(identifier), static_cast<unsigned long>(deviceTime),
             static_cast<unsigned long>(b->requestEndDeviceTime));
  return true;
}

// The echoed frame is the request's last: an unsegmented or single frame,
// or the consecutive frame that carries its last bytes.
bool lastFrameOfRequest(const TP_BLOCK* b, const uint8_t* data) {
  if (!hasPci(b->requestFormat)) return true;
  const uint8_t type = data[b->framePciIndex] >> 4;
  return type == kPciSingle || (type == kPciConsecutive && b->sent >= b->requestLength);
}

// The request's last frame is on the bus: the engine hears of it first
// (with the bus time its wait for an ended request's answer starts from),
// then, while the request runs, the confirmation itself.
void requestOut(PROT_CHANNEL* channel, TP_BLOCK* b, uint32_t timestamp, uint32_t deviceTime) {
  noteRequestEnd(b, timestamp, deviceTime);
  PDU_vLayerEvent(channel, PDU_EVENT_CONFIRMED, deviceTime);
  PDU_HandleTPDataCon(channel, timestamp);
  TP_vSetState(b, TP_STATE_IDLE, 0);
}

// The echo of a frame that comes after its request's transfer has ended
// here (the layer was reset under it): the request's last frame tells the
// engine that the request went out; what was on the bus before it answers
// something else.
void echoAfterReset(PROT_CHANNEL* channel, TP_BLOCK* b, const uint8_t* data, uint32_t timestamp,
                    uint32_t deviceTime) {
  // A new request about to go has its frames still to come.
  const bool newRequest = b->tpState == TP_STATE_SEND_SF || b->tpState == TP_STATE_SEND_FF;
  if (newRequest || b->requestLength == 0 || !lastFrameOfRequest(b, data)) return;
  noteRequestEnd(b, timestamp, deviceTime);
  b->requestLength = 0;  // the transfer is over: a later echo tells nothing more
  PDU_vLayerEvent(channel, PDU_EVENT_CONFIRMED, deviceTime);
}

void applyChangeSpeed(PROT_CHANNEL* channel, const uint8_t* data, uint32_t length) {
  if (channel->link == nullptr) return;
  const comparam_ChangeSpeed* group = PDU_HandleChangeSpeedMessage(channel->link, data, length);
  if (group != nullptr && group->CP_ChangeSpeedRate != 0) can_vChangeBaudrate(channel, group->CP_ChangeSpeedRate);
}

// Step 7 of a reception: the response is matched against the running
// ComPrimitive. `frameStamped` responses (single frames, unsegmented
// responses) take identifier and time stamp of this frame.
void completeResponse(PROT_CHANNEL* channel, TP_BLOCK* b, bool frameStamped, uint32_t identifier,
                      uint32_t timestamp) {
  uint8_t result = PDU_HandleExpectedResponses(channel, b->urid, b->rxBuffer, b->resultLength, &b->acceptance);
  if (result == 0) {
    endReception(b);
    return;
  }
  if (result == 1) applyChangeSpeed(channel, b->txBuffer, b->requestLength);
  if (frameStamped) {
    b->resultId = identifier;
    b->resultTimestamp = timestamp;
  }
  b->appState = TP_APP_RESULT;
  endReception(b);
}

void receiveUnsegmented(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length, uint32_t identifier,
                        uint32_t timestamp, const uint8_t* data) {
  if (b->tpState != TP_STATE_IDLE || length > kClassicFrame) return;
  uint8_t offset = extended(b->unsegFormat) ? 1 : 0;
  if (length < offset) return;
  b->resultLength = length - offset;
  std::memcpy(b->rxBuffer, data + offset, b->resultLength);
  completeResponse(channel, b, true, identifier, timestamp);
  TP_vSetState(b, TP_STATE_IDLE, 0);
}

void receiveSingle(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length, uint8_t offset, uint32_t identifier,
                   uint32_t timestamp, const uint8_t* data) {
  if (b->tpState != TP_STATE_IDLE) return;
  // SF_DL is the PCI's whole low nibble. A classic frame carries 1 to 7
  // bytes there; a CAN FD frame also has the escape form, 0 and a length
  // byte. Every other value is reserved, and such a frame is no response.
  uint32_t dataLength = data[offset] & 0x0F;
  uint32_t start = offset + 1u;
  if (dataLength == 0 && length > kClassicFrame) {
    dataLength = data[offset + 1];
    start = offset + 2u;
  } else if (dataLength > 7) {
    dataLength = 0;
  }
  if (dataLength == 0 || start + dataLength > length) {
    TP_vSetState(b, TP_STATE_IDLE, 0);
    return;
  }
  std::memcpy(b->rxBuffer, data + start, dataLength);
  b->resultLength = dataLength;
  applyChangeSpeed(channel, b->rxBuffer, dataLength);
  if (PDU_HandleTPNegativeResponse(channel, b->rxBuffer, dataLength, 1)) {
    TP_vSetState(b, TP_STATE_IDLE, 0);
    return;
  }
  completeResponse(channel, b, true, identifier, timestamp);
}

void receiveFirst(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length, uint8_t offset, uint32_t identifier,
                  uint32_t timestamp, const uint8_t* data, uint32_t deviceTime) {
  if (b->tpState != TP_STATE_IDLE || length < offset + 2u) return;
  uint32_t total = (uint32_t{data[offset] & 0x0Fu} << 8) | data[offset + 1];
  uint32_t start = offset + 2u;
  if (total == 0) {
    if (length < offset + 6u) return;
    total = readBigEndian32(data + offset + 2);
    start = offset + 6u;
  }
  if (total > TP_BUFFER_SIZE || total == 0) return;
  PDU_vLayerEvent(channel, PDU_EVENT_BEGUN, deviceTime);
  PDU_vStartMsgIndication(channel, timestamp, 1);
  b->resultLength = total;
  b->resultId = identifier;
  b->resultTimestamp = timestamp;
  b->rxSn = static_cast<uint8_t>(b->cp.CP_FirstConsecutiveSn - 1);
  b->rxFrameLength = length;
  uint32_t count = length - start;
  if (count > total) count = total;
  std::memcpy(b->rxBuffer, data + start, count);
  b->received = count;
  if (!b->flowControlNeeded) {
    TP_vSetState(b, TP_STATE_IND, nCr(b));
    return;
  }
  TP_vSetState(b, TP_STATE_SEND_FC, nBr(b));
  if (nBr(b) == 0) TP_vTask(channel, 1);
}

// Every consecutive frame but the last is as long as the response's first
// frame; a shorter one that does not end the message would leave a gap in
// it. Such a frame is dropped: the next one then fails on its sequence
// number, or N_Cr, which it does not restart, runs out.
bool shortConsecutive(const TP_BLOCK* b, uint8_t length, uint32_t count) {
  return length < b->rxFrameLength && count < b->resultLength - b->received;
}

void receiveConsecutive(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length, uint8_t offset, const uint8_t* data) {
  if (b->tpState != TP_STATE_IND || !receiving(b)) {
    LOG_Printf(LOG_ubLogSwitch, "%ld (rub_index) ERROR, incomming consecutive frame ignored, wrong State (%d)",
               static_cast<long>(b->received), static_cast<int>(b->tpState));
    return;
  }
  uint32_t count = length - (offset + 1u);
  if (shortConsecutive(b, length, count)) {
    LOG_Printf(LOG_ubLogSwitch,
               "%ld (rub_index) ERROR, incomming consecutive frame ignored, too short (%d of %d bytes)",
               static_cast<long>(b->received), static_cast<int>(length), static_cast<int>(b->rxFrameLength));
    return;
  }
  ++b->rxSn;
  const uint8_t pci = data[offset];
  if ((pci & 0x0F) != (b->rxSn & 0x0F)) {
    LOG_Printf(LOG_ubLogSwitch, "Warning: corrected internal sequence Timestamp=%d, %02x, %02x\n", 0, b->rxSn & 0x0F,
               pci);
    fail(channel, b, TP_ERR_SEQUENCE);
    return;
  }
  if (count > b->resultLength - b->received) count = b->resultLength - b->received;
  std::memcpy(b->rxBuffer + b->received, data + offset + 1, count);
  b->received += count;
  if (b->received >= b->resultLength) {
    applyChangeSpeed(channel, b->rxBuffer, b->resultLength);
    completeResponse(channel, b, false, 0, 0);
    return;
  }
  if (b->blockCounter == 0) {
    TP_vSetState(b, TP_STATE_IND, nCr(b));
    return;
  }
  if (--b->blockCounter != 0) {
    TP_vSetState(b, TP_STATE_IND, nCr(b));
    return;
  }
  TP_vSetState(b, TP_STATE_SEND_FC, nBr(b));
  if (nBr(b) == 0) TP_vTask(channel, 1);
}

void receiveFlowControl(PROT_CHANNEL* channel, TP_BLOCK* b, uint8_t length, uint8_t offset, const uint8_t* data) {
  if (b->tpState != TP_STATE_IND || receiving(b) || length < offset + 3u) return;
  const uint8_t status = data[offset] & 0x0F;
  const uint16_t bsOverride = b->cp.CP_BlockSizeOverride;
  b->blockCounter = bsOverride != 0xFFFF ? static_cast<uint8_t>(bsOverride > 255 ? 255 : bsOverride) : data[offset + 1];
  const uint32_t stOverride = b->cp.CP_StMinOverride;
  b->separation = (stOverride == 655 || stOverride >= 42949672u) ? separationFromStMin(b, data[offset + 2]) : stOverride;
  LOG_Printf(LOG_ubLogSwitch, "%d TP_vCanDataInd: flow control received (applied STmin = %ld)", linkNumber(channel),
             static_cast<long>(b->separation));
  switch (status) {
    case kFsContinue:
      // The limit counts WAITs in a row: a continue ends the run.
      b->waitCount = 0;
      TP_vSetState(b, TP_STATE_SEND_CF, b->separation);
      if (b->separation == 0) TP_vTask(channel, 1);
      break;
    case kFsWait:
      ++b->waitCount;
      if (b->waitCount > b->cp.CP_MaxWaitFrames) {
        LOG_Printf(LOG_ubLogSwitch, "%d 0x%02lx ERROR: max num (%d) of wait frames received", linkNumber(channel),
                   runningHCop(channel), static_cast<int>(b->cp.CP_MaxWaitFrames));
        fail(channel, b, TP_ERR_WAIT_LIMIT);
      } else {
        TP_vSetState(b, TP_STATE_IND, nBs(b));
      }
      break;
    case kFsOverflow:
      fail(channel, b, TP_ERR_OVERFLOW);
      break;
    default:
      break;
  }
}

}  // namespace

uint8_t CAN_ubDlcToLength(uint8_t code) {
  switch (code) {
    case 9: return 12;
    case 10: return 16;
    case 11: return 20;
    case 12: return 24;
    case 13: return 32;
    case 14: return 48;
    case 15: return 64;
    default: return code;
  }
}

TP_BLOCK* TP_pBlock(PROT_CHANNEL* channel) {
  return channel != nullptr ? static_cast<TP_BLOCK*>(channel->controlBlock) : nullptr;
}

void TP_vSetState(TP_BLOCK* block, uint32_t state, uint32_t duration) {
  block->tpState = state;
  TIMER_vStart(&block->timer, duration);
}

int32_t TP_iCreate(PROT_CHANNEL* channel) {
  if (channel->controlBlock != nullptr) return 0;
  auto* block = new (std::nothrow) TP_BLOCK();
  if (block == nullptr) return -1;
  channel->controlBlock = block;
  TIMER_vClear(&block->timer);
  TP_vInitCom(channel);
  return 0;
}

void TP_vInitCom(PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  comparam_vLoadDefaults(comparam_setI49, reinterpret_cast<uint8_t*>(&b->cp));
  b->appState = TP_APP_IDLE;
  b->resultLength = 0;
  b->requestLength = 0;
  b->txSn = 0;
  b->rxSn = 0;
  b->rxFrameLength = 0;
  b->separation = b->cp.CP_StMin;
  b->blockCounter = b->cp.CP_BlockSize;
  b->framePciIndex = 0;
  b->received = 0;
  b->sent = 0;
  b->requestId = TP_ID_UNSET;
  b->responseId = TP_ID_UNSET;
  b->unsegId = TP_ID_UNSET;
  b->requestFormat = 5;
  b->responseFormat = 5;
  b->unsegFormat = 0;
  b->requestAddr = 0;
  b->responseAddr = 0;
  b->unsegAddr = 0;
  b->flowControlNeeded = 1;
  b->urid = TP_URID_UNSET;
  b->acceptance = TP_URID_UNSET;
  b->resultTimestamp = 0xFFFFFFFFu;
  b->resultId = 0xFFFFFFFFu;
  b->waitCount = 0;
  b->error = TP_ERR_NONE;
  b->requestEndKnown = false;
  TP_vSetState(b, TP_STATE_IDLE, 0);
}

bool TP_bAnswerUnderWay(const TP_BLOCK* b) {
  return receiving(b) && (b->tpState == TP_STATE_IND || b->tpState == TP_STATE_SEND_FC || b->tpState == TP_STATE_CON);
}

void TP_ResetCom(PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  // An answer the ECU is sending goes on to its end, with the flow controls
  // it needs, and is then dropped: the ECU does not stop for the tester,
  // and its frames must not meet the next request.
  if (TP_bAnswerUnderWay(b)) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP layer reset: the answer under way (%ld of %ld bytes) is taken and dropped",
               linkNumber(channel), static_cast<long>(b->received), static_cast<long>(b->resultLength));
    b->appState = TP_APP_IDLE;
    return;
  }
  b->separation = b->cp.CP_StMin;
  b->blockCounter = b->cp.CP_BlockSize;
  b->received = 0;
  b->appState = TP_APP_IDLE;
  b->waitCount = 0;
  TP_vSetState(b, TP_STATE_IDLE, 0);
}

void TP_vSetComParams(PROT_CHANNEL* channel, const comparam_I49* params) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  b->cp = *params;
  b->cp.CP_RequestAddrMode = 1;
#if ZV_WITH_CANFD
  if (!can_bFdFrames(channel)) b->cp.CP_CanFdLengthCode = 0;
#else
  b->cp.CP_CanFdLengthCode = 0;
#endif
}

void TP_SetURID(PROT_CHANNEL* channel, const uint8_t* entry) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  const uint32_t oldResponseId = b->responseId;
  const uint8_t oldResponseAddr = b->responseAddr;
  b->urid = readBigEndian32(entry);
  b->requestAddr = entry[4];
  b->requestFormat = entry[5];
  b->requestId = readBigEndian32(entry + 6);
  b->responseAddr = entry[10];
  b->responseFormat = entry[11];
  b->responseId = readBigEndian32(entry + 12);
  b->unsegAddr = entry[16];
  b->unsegFormat = entry[17];
  b->unsegId = readBigEndian32(entry + 18);
  // The ECU waits for a flow control exactly when its format says so.
  b->flowControlNeeded = (b->responseFormat & TP_FMT_FLOW_CONTROL) ? 1 : 0;
  if ((b->responseId != oldResponseId || b->responseAddr != oldResponseAddr) &&
      (b->tpState == TP_STATE_SEND_FC || b->tpState == TP_STATE_CON || b->tpState == TP_STATE_IND)) {
    if (receiving(b)) PDU_vLayerEvent(channel, PDU_EVENT_UNPLACED);
    b->tpState = TP_STATE_IDLE;
  }
}

namespace {
bool linkOpen(const PROT_CHANNEL* channel) {
  return channel->link != nullptr &&
         (channel->link->rub_Status == ONLINE || channel->link->rub_Status == COMMUNICATION);
}
}  // namespace

void TP_vInsertRxIds(PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr || !linkOpen(channel)) return;
  for (uint32_t id : {b->responseId, b->unsegId}) {
    if (id != TP_ID_UNSET && PDU_bIsURIDCanId(channel->link, id)) can_insertRxID(1, channel, id);
  }
}

void TP_vRemoveRxIds(PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr || !linkOpen(channel)) return;
  for (uint32_t id : {b->responseId, b->unsegId}) {
    if (id != TP_ID_UNSET) can_removeRxID(channel, 1, id);
  }
}

uint8_t TP_ubDataReq(PROT_CHANNEL* channel, uint8_t requestMode, uint32_t length, const uint8_t* data,
                     uint8_t unused) {
  (void)unused;
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return 0;
  // A request never overwrites a transfer in progress.
  if (b->tpState != TP_STATE_IDLE) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP layer rejected request, TP_ubDataReq %d, requestmode %d", linkNumber(channel),
               static_cast<int>(b->tpState), requestMode);
    return 0;
  }
  if (length > TP_MAX_CLASSIC_LENGTH && !b->cp.CP_EscapeSequenceEnable) {
    LOG_Printf(LOG_ubLogSwitch, "TP_ubDataReq send error, escape sequence not allowed, len:%lu (bigger 4095)",
               static_cast<unsigned long>(length));
    b->error = TP_ERR_LENGTH;
    b->appState = TP_APP_ERROR;
    return 1;
  }
  // Requests that can never be sent are taken and fail, so that the engine
  // reports them instead of offering them again.
  if (length > TP_BUFFER_SIZE) {
    b->error = TP_ERR_LENGTH;
    b->appState = TP_APP_ERROR;
    return 1;
  }
  if (length == 0) {
    b->error = TP_ERR_EMPTY_REQUEST;
    b->appState = TP_APP_ERROR;
    return 1;
  }
  b->waitCount = 0;
  b->received = 0;
  b->sent = 0;
  b->rxFrameLength = 0;
  b->resultTimestamp = 0xFFFFFFFFu;
  b->requestEndKnown = false;
  if (!b->cp.CP_SendMarkedFrame) std::memcpy(b->txBuffer, data, length);
  b->requestLength = length;
  b->cp.CP_RequestAddrMode = requestMode;
  const uint32_t addr = extended(requestFormatInUse(b)) ? 1 : 0;
  const bool pci = hasPci(b->requestFormat);
  const uint32_t pciBytes = pci ? (length + addr <= 7 ? 1 : 2) : 0;
  const bool fits = length + addr + pciBytes <= frameLength(b);
  if (!b->cp.CP_SendMarkedFrame && !fits) {
    if (!pci) {
      b->error = TP_ERR_LENGTH;
      b->appState = TP_APP_ERROR;
      return 1;
    }
    TP_vSetState(b, TP_STATE_SEND_FF, 0);
    return 1;
  }
  TP_vSetState(b, TP_STATE_SEND_SF, 0);
  return 1;
}

namespace {

// While the consecutive frames of a response come in, nothing is due
// before the last of them (or of the block, which the flow control
// follows) can have come: the serving loop need not wake for each. The
// count assumes the largest frames, which bring the end soonest.
void noteCollecting(PROT_CHANNEL* channel, const TP_BLOCK* b) {
  if (b->tpState != TP_STATE_IND || b->received == 0 || b->received >= b->resultLength) return;
  const bool fd = can_bFdFrames(channel);
  const uint8_t frameBytes = fd ? 64 : kClassicFrame;
  const uint32_t perFrame = frameBytes - (extended(b->responseFormat) ? 2u : 1u);
  uint32_t frames = (b->resultLength - b->received + perFrame - 1) / perFrame;
  if (b->blockCounter != 0 && b->blockCounter < frames) frames = b->blockCounter;
  PDU_vNoteCollecting(channel, can_ulLeastFramesUs(channel, frames - 1, frameBytes, fd));
}

}  // namespace

void TP_vTask(PROT_CHANNEL* channel, uint8_t forced) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  TIMER_ulUpdateNow();
  if (!forced) noteCollecting(channel, b);
  if (!forced && !TIMER_bIsExpired(&b->timer)) return;
  switch (b->tpState) {
    case TP_STATE_IDLE:
      break;
    case TP_STATE_SEND_SF:
      buildSingleFrame(channel, b);
      break;
    case TP_STATE_SEND_FF:
      buildFirstFrame(channel, b);
      break;
    case TP_STATE_SEND_CF:
      buildConsecutiveFrame(channel, b);
      break;
    case TP_STATE_SEND_FC:
      buildFlowControl(channel, b);
      break;
    case TP_STATE_CON:
      fail(channel, b, TP_ERR_CON_TIMEOUT);
      break;
    case TP_STATE_IND:
      if (b->appState == TP_APP_RESULT) {
        // A result waits for its fetch; a reception begun behind it ends
        // with its timer all the same (nothing may hold the link for good).
        if (receiving(b)) {
          PDU_vLayerEvent(channel, PDU_EVENT_UNPLACED);
          endReception(b);
        }
        break;
      }
      LOG_Printf(LOG_ubLogSwitch, "%d hCop=0x%02lx TP_STATE_IND_TIMEOUT TPstatus is TP_STATE_IND but UDSState is %d",
                 linkNumber(channel), runningHCop(channel), static_cast<int>(b->appState));
      fail(channel, b, TP_ERR_IND_TIMEOUT);
      break;
    default:
      fail(channel, b, TP_ERR_STATE);
      break;
  }
}

uint8_t TP_ubAppInd(PROT_CHANNEL* channel, uint32_t* timestamp, uint32_t* identifier, uint32_t* length) {
  *timestamp = 0xFFFFFFFFu;
  *identifier = 0xFFFFFFFFu;
  *length = 0;
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return TP_APP_IDLE;
  const uint32_t state = b->appState;
  switch (state) {
    case TP_APP_RESULT:
      *timestamp = b->resultTimestamp;
      *identifier = b->resultId;
      *length = b->resultLength;
      break;
    case TP_APP_BUSY:
      return TP_APP_BUSY;
    case TP_APP_ERROR:
      LOG_Printf(LOG_ubLogSwitch, "%d hCop=0x%02lx RxID: 0x%lx ERROR: occured error: %d", linkNumber(channel),
                 runningHCop(channel), static_cast<unsigned long>(b->resultId), static_cast<int>(b->error));
      can_StopTxErrRetry(channel);
      *length = 0xFFFFFFFFu;
      break;
    default:
      break;
  }
  b->appState = TP_APP_IDLE;
  return static_cast<uint8_t>(state);
}

uint8_t TP_ubPadFrame(PROT_CHANNEL* channel, uint8_t* frame, uint8_t length) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return length;
  return padTo(b, frame, length, b->requestFormat);
}

void TP_vSendFrame(PROT_CHANNEL* channel, uint8_t length) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  const uint8_t pci = b->frame[b->framePciIndex];
  uint32_t identifier = b->requestId;
  bool ext29 = (b->requestFormat & TP_FMT_29BIT) != 0;
  if (functionalRequest(b) && (pci >> 4) == kPciSingle) {
    identifier = b->cp.CP_CanFuncReqId;
    ext29 = (b->cp.CP_CanFuncReqFormat & TP_FMT_29BIT) != 0;
  }
  const uint8_t canFd = (ZV_WITH_CANFD && b->cp.CP_CanFdLengthCode != 0) ? 1 : 0;
  can_ubDataReq(ext29 ? 1 : 0, 1, b->cp.CP_SendMarkedFrame, identifier, b->frame, length, channel, 0, canFd);
}

void TP_vCanDataCon(PROT_CHANNEL* channel, const uint8_t* data, uint32_t timestamp, uint32_t deviceTime) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "protocol channel on channel %p unassigned", static_cast<void*>(channel));
    return;
  }
  if (b->tpState != TP_STATE_CON) {
    echoAfterReset(channel, b, data, timestamp, deviceTime);
    return;
  }
  TIMER_ulUpdateNow();
  if (!hasPci(b->requestFormat)) {
    requestOut(channel, b, timestamp, deviceTime);
    return;
  }
  const uint8_t index = b->framePciIndex;
  const uint8_t pci = data[index];
  const bool flowControl = (b->requestFormat & TP_FMT_FLOW_CONTROL) != 0;
  switch (pci >> 4) {
    case kPciSingle:
      requestOut(channel, b, timestamp, deviceTime);
      break;
    case kPciFirst:
      if (flowControl) TP_vSetState(b, TP_STATE_IND, nBs(b));
      else TP_vSetState(b, TP_STATE_SEND_CF, nCs(b));
      break;
    case kPciConsecutive: {
      if (b->sent >= b->requestLength) {
        requestOut(channel, b, timestamp, deviceTime);
        break;
      }
      if (b->blockCounter != 0 && --b->blockCounter == 0) {
        LOG_Printf(LOG_ubLogSwitch, "%d TP_vCanDataCon: TP_STATE_SEND_CF block size reached -> wait Bs (%d, wait for flow control?)",
                   linkNumber(channel), static_cast<int>(nBs(b)));
        if (flowControl) TP_vSetState(b, TP_STATE_IND, nBs(b));
        else TP_vSetState(b, TP_STATE_SEND_CF, nCs(b));
        b->appState = TP_APP_BUSY;
        break;
      }
      const uint32_t duration = flowControl ? b->separation : nCs(b);
      TP_vSetState(b, TP_STATE_SEND_CF, duration);
      if (duration == 0) TP_vTask(channel, 1);
      break;
    }
    case kPciFlowControl:
      b->blockCounter = data[index + 1];
      b->separation = uint32_t{data[index + 2]} * 10;
      TP_vSetState(b, TP_STATE_IND, nCr(b));
      break;
    default:
      break;
  }
}

void TP_vCanDataInd(PROT_CHANNEL* channel, uint8_t length, uint32_t identifier, uint8_t flags,
                    uint32_t timestamp, const uint8_t* data, uint32_t deviceTime) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return;
  TIMER_ulUpdateNow();
  if (b->unsegId != TP_ID_UNSET && identifier == b->unsegId) {
    if (dropsEarlierStart(channel, b, identifier, timestamp, deviceTime)) return;
    receiveUnsegmented(channel, b, length, identifier, timestamp, data);
    return;
  }
  const bool frame29 = (flags & CAN_FLAG_29BIT) != 0;
  if (frame29 != ((b->responseFormat & TP_FMT_29BIT) != 0)) return;
  uint8_t offset = 0;
  if (extended(b->responseFormat)) {
    if (length < 1 || data[0] != b->responseAddr) return;
    offset = 1;
  }
  // Every form needs its PCI byte; shorter frames are not ISO-TP frames.
  if (length < offset + 1u) return;
  const uint8_t type = data[offset] >> 4;
  if ((type == kPciSingle || type == kPciFirst) && dropsEarlierStart(channel, b, identifier, timestamp, deviceTime))
    return;
  switch (type) {
    case kPciSingle:
      receiveSingle(channel, b, length, offset, identifier, timestamp, data);
      break;
    case kPciFirst:
      receiveFirst(channel, b, length, offset, identifier, timestamp, data, deviceTime);
      break;
    case kPciConsecutive:
      receiveConsecutive(channel, b, length, offset, data);
      break;
    case kPciFlowControl:
      receiveFlowControl(channel, b, length, offset, data);
      break;
    default:
      fail(channel, b, TP_ERR_PCI);
      break;
  }
}

uint8_t TP_ubSendSingleFrame(const uint8_t* data, uint8_t length, PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b == nullptr) return 0;
  const uint8_t format = b->cp.CP_CanFuncReqFormat;
  uint8_t frame[64];
  uint32_t n = 0;
  if (extended(format)) frame[n++] = b->cp.CP_CanFuncReqExtAddr;
  if (hasPci(b->requestFormat)) {
    if (length + n <= 7) {
      frame[n++] = length;
    } else {
      frame[n++] = 0x00;
      frame[n++] = length;
    }
  }
  if (n + length > frameLength(b)) return 0;
  std::memcpy(frame + n, data, length);
  n += length;
  n = padTo(b, frame, static_cast<uint8_t>(n), format);
  const uint8_t canFd = (ZV_WITH_CANFD && b->cp.CP_CanFdLengthCode != 0) ? 1 : 0;
  can_ubDataReq((format & TP_FMT_29BIT) ? 1 : 0, 1, 0, b->cp.CP_CanFuncReqId, frame, static_cast<uint8_t>(n), channel,
                1, canFd);
  return 1;
}

void TP_vSetInProcess(PROT_CHANNEL* channel) {
  TP_BLOCK* b = TP_pBlock(channel);
  if (b != nullptr) b->appState = TP_APP_BUSY;
}
