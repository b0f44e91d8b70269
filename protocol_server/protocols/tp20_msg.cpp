// TP2.0 message transfer: a request cut into data frames with sequence
// numbers and block-wise acknowledgements, repetitions of what the ECU did
// not acknowledge, reassembly (and joining) of the ECU's messages with our
// acknowledgements, and where the channel goes after each acknowledgement.
#include <cstring>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp20.h"

namespace {

constexpr uint8_t kOpMoreWithAck = 0;
constexpr uint8_t kOpLastWithAck = 1;
constexpr uint8_t kOpMoreNoAck = 2;
constexpr uint8_t kOpLastNoAck = 3;
constexpr uint16_t kFree = 0xFFFF;

int link(const PROT_CHANNEL* ch) { return ch->linkNumber; }
long lg(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }
const char* stateText(uint32_t state) { return state > TP20_END ? "(unknown)" : TP20_GetStateName(state); }
uint8_t at(const uint8_t* d, uint8_t n, uint8_t i) { return i < n ? d[i] : 0; }
uint8_t swapNibbles(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }
uint8_t snPlus(uint8_t sn, int k) { return static_cast<uint8_t>((sn + k) & 0x0F); }

// The response code of a negative response whose first frame is `d`: the
// byte at 2 + its length byte, when the frame holds it.
bool negativeCode(const uint8_t* d, uint8_t n, uint8_t* code) {
  if (n < 4 || d[3] != 0x7F) return false;
  const uint32_t position = 2u + d[2];
  if (position >= n) return false;
  *code = d[position];
  return true;
}

// Errors that arise while a request runs end the channel through a
// disconnect, where the fetch reports them.
void abortTransfer(PROT_CHANNEL* ch) {
  TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
  TP20_vSetState(ch, TP20_SEND_DC, 0);
}

// The request is out. A request that expects no response has ended its
// ComPrimitive with that; an answer the ECU sends all the same is taken
// whole in TP20_OPENED and dropped (the engine holds the next request for
// it). Otherwise the channel waits for the response.
// The messages the ECU sent while the request was on its way go to
// response matching in order, as if they came now: the first one the
// request takes is its result.
void handEarlyOn(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  while (!b->earlyWhole.empty()) {
    const std::vector<uint8_t> m = std::move(b->earlyWhole.front());
    b->earlyWhole.pop_front();
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 message of %u bytes that came while the request was on its way handed on",
               link(ch), unsigned(m.size()));
    std::memcpy(b->buffer, m.data(), m.size());
    b->index = static_cast<uint16_t>(m.size());
    if (PDU_HandleNegResp(ch, b->buffer, b->index) == 0 &&
        PDU_HandleExpectedResponses(ch, b->URID, b->buffer, b->index, &b->matchResult) != 0 &&
        b->error == TP20_IN_PROCESS) {
      b->error = TP20_READY;
      b->length = b->index;
      b->earlyWhole.clear();
      TP20_vHandleRC(ch);  // its frames are acknowledged already
      return;
    }
    b->index = 0;
  }
}

void requestOut(PROT_CHANNEL* ch, TP20_CONTROL* b, uint32_t time, int32_t wait) {
  PDU_HandleTPDataCon(ch, time);
  if (PDU_bResponseExpected(ch)) {
    TP20_vSetState(ch, TP20_WAIT_DATA_IND, wait);
    handEarlyOn(ch, b);
    return;
  }
  handEarlyOn(ch, b);  // an owed answer among them ends the engine's wait
  LOG_Printf(LOG_ubLogSwitch, "%d request out, no response expected: TP20_OPENED", link(ch));
  b->error = 0;
  TP20_vSetState(ch, TP20_OPENED, 0);
}

void freeAcknowledged(TP20_CONTROL* b, uint8_t n) {
  for (uint8_t k = b->oldestUnackedSn, i = 0; k != n && i < 16; k = snPlus(k, 1), ++i) {
    if (b->snIndex[k] != kFree) {
      b->snIndex[k] = kFree;
      b->oldestUnackedSn = snPlus(k, 1);
    }
  }
}

void ready(PROT_CHANNEL* ch, TP20_CONTROL* b, uint8_t n, uint32_t time) {
  const int l = link(ch);
  if (n == b->SN) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ubCanInd - TP20_WAIT_DATA_ACK recieved RR and SN OK", l);
    b->blockStartSn = b->SN;
    b->RC_S = 0;
    b->blockCounter = 0;
    b->BEC = 0;
    if (b->index < b->length) {
      LOG_Printf(LOG_ubLogSwitch, "%d ACK received - RR and SN OK - send further data", l);
      TP20_vSetState(ch, TP20_SEND_DATA, 0);
    } else {
      LOG_Printf(LOG_ubLogSwitch, "%d ACK received - RR and SN OK - waiting for response of ECU ", l);
      b->index = 0;
      requestOut(ch, b, time, -1);
    }
    return;
  }
  if (b->BEC >= b->cp.CPM_XQTP_MNTB) {
    b->error = TP20_ERR_ACK;
    b->errorFlag = 1;
    LOG_Printf(LOG_ubLogSwitch, " TP20_WAIT_DATA_ACK BEC > MNTB");
    abortTransfer(ch);
    return;
  }
  ++b->BEC;
  if (b->snIndex[n] == kFree) return;
  b->blockCounter = snPlus(n, -static_cast<int>(b->blockStartSn));
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DATA_ACK warn: not all blocks ACK exp SN: %x ack SN: %x", l, b->SN, n);
  b->index = b->snIndex[n];
  if (b->index >= b->length) {
    b->error = TP20_ERR_ACK;
    b->errorFlag = 1;
    LOG_Printf(LOG_ubLogSwitch, " TP20_WAIT_DATA_ACK index > length -> abort tx");
    abortTransfer(ch);
    return;
  }
  b->SN = snPlus(b->blockStartSn, b->blockCounter);
  TP20_vSetState(ch, TP20_SEND_DATA, 0);
}

void notReady(PROT_CHANNEL* ch, TP20_CONTROL* b, uint8_t n) {
  if (b->BEC >= b->cp.CPM_XQTP_MNTB) {
    b->error = TP20_ERR_ACK;
    b->errorFlag = 1;
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DATA_ACK BEC > MNTB", link(ch));
    abortTransfer(ch);
    return;
  }
  ++b->BEC;
  const uint16_t resumeAt = b->index;
  // The ECU has the whole request: what follows may be its answer.
  b->rnrAll = n == b->SN && resumeAt >= b->length ? 1 : 0;
  b->blockCounter = 0;
  b->index = 0;
  b->rnrFlag = 1;
  b->rnrSn = b->SN;
  if (n == b->SN) {
    LOG_Printf(LOG_ubLogSwitch, "%d ACK received - RNR and SN = x + 1 ", link(ch));
    // In the middle of a request the ECU has everything so far: go on from
    // there after the pause instead of starting the message again.
    if (resumeAt < b->length) b->index = resumeAt;
  } else if (b->snIndex[n] != kFree) {
    b->index = b->snIndex[n];
    b->SN = n;
  }
  TP20_vSetState(ch, TP20_SEND_DATA, static_cast<int32_t>(b->cp.CPM_XQTP_TWait));
}

// A frame of a message the ECU sends while our request is under way: kept
// in order, the message whole at its last frame (its filler cut off).
void takeEarly(TP20_CONTROL* b, const uint8_t* d, uint8_t n) {
  constexpr size_t kLongest = TP20_BUFFER_SIZE;
  if (n < 2) return;
  b->earlyRx.insert(b->earlyRx.end(), d + 1, d + n);
  const uint8_t op = d[0] >> 4;
  if (op != kOpLastWithAck && op != kOpLastNoAck) {
    if (b->earlyRx.size() > kLongest) b->earlyRx.clear();  // not one message of the ECU's
    return;
  }
  if (b->earlyRx.size() >= 2) {
    const size_t announced = ((size_t{b->earlyRx[0]} & 0x0F) << 8 | b->earlyRx[1]) + 2;
    if (b->earlyRx.size() >= announced && announced <= kLongest) {
      b->earlyRx.resize(announced);
      b->earlyWhole.push_back(std::move(b->earlyRx));
    }
  }
  b->earlyRx.clear();
}

void unexpected(PROT_CHANNEL* ch, TP20_CONTROL* b, uint8_t sn, const uint8_t* d, uint8_t n) {
  takeEarly(b, d, n);
  b->SNResp = snPlus(sn, 1);
  // A second unexpected frame that comes while the first one's
  // acknowledgement is still on its way returns to the same state: the
  // state of that moment is only the acknowledgement's own.
  const bool acknowledging = b->TpState == TP20_SEND_ACK || b->TpState == TP20_WAIT_ACK_CONF;
  if (!(b->unexpectedResponse && acknowledging)) b->prevTpState = b->TpState;
  TP20_vSetState(ch, TP20_SEND_ACK, static_cast<int32_t>(b->cp.CPM_XQTP_TAck));
  b->unexpectedResponse = 1;
}

// The message just completed did not fit the buffer or is not one whole
// message: nothing of it is handed on, the request fails with the length
// error.
void dropBroken(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
  b->overflow = 0;
  b->joinPending = 0;
  b->dropMarked = 0;
  b->index = 0;
  b->blockCounter = 0;
  b->error = TP20_ERR_LENGTH;
}

// What a message stores is its two length bytes and the length they
// announce (a joined one: that length without its service identifier); a
// last frame may carry up to six filler bytes. Anything else is not one
// message of the ECU: frames of it are missing, or frames of another one
// (the rest of an older answer) were taken for it.
uint32_t rxStored(const TP20_CONTROL* b) {
  return b->index >= b->rxMessageStart ? uint32_t{b->index} - b->rxMessageStart : 0;
}

bool lengthBroken(const TP20_CONTROL* b) {
  if (b->rxAnnounced == TP20_NO_LENGTH) return false;
  const uint32_t stored = rxStored(b);
  return stored < b->rxAnnounced || stored > uint32_t{b->rxAnnounced} + 6;
}

// The filler of a padded last frame is no part of the message: what is kept
// ends at the length its first frame announced. Returns the bytes cut off.
uint32_t dropFiller(TP20_CONTROL* b) {
  if (b->rxAnnounced == TP20_NO_LENGTH) return 0;
  const uint32_t filler = rxStored(b) - b->rxAnnounced;
  b->index = static_cast<uint16_t>(b->index - filler);
  return filler;
}

void lastFrame(PROT_CHANNEL* ch, TP20_CONTROL* b, const uint8_t* d, uint8_t n, uint8_t h) {
  b->newMessage = 1;
  b->rxInMessage = 0;
  if (b->overflow) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 response longer than %u bytes dropped", link(ch), TP20_BUFFER_SIZE);
    dropBroken(ch, b);
  } else if (lengthBroken(b)) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 response of %u bytes where its first frame announced %u dropped", link(ch),
               unsigned(rxStored(b)), unsigned(b->rxAnnounced));
    dropBroken(ch, b);
  } else {
    const uint32_t filler = dropFiller(b);
    const bool marked = b->dropMarked != 0;
    const bool dropped = marked || PDU_HandleNegResp(ch, b->buffer, b->index) != 0;
    LOG_Printf(LOG_ubLogSwitch, "ignoreSingleFrame %d", dropped ? 1 : 0);
    if (!dropped) {
      if (!b->joinPending) {
        if (PDU_HandleExpectedResponses(ch, b->URID, b->buffer, b->index, &b->matchResult) != 0) {
          b->error = TP20_READY;
          b->length = b->index;
        } else {
          // A message nobody expects is not glued in front of the next one.
          b->index = 0;
          b->blockCounter = 0;
        }
      } else {
        LOG_Printf(LOG_ubLogSwitch, "%d wait for next message to concatenate", link(ch));
        PDU_vRetriggerApplTimer(ch);
        b->blockCounter = 0;
      }
    } else {
      LOG_Printf(LOG_ubLogSwitch, "%d negativ response was ignored", link(ch));
      // This frame's bytes go; its filler is gone already.
      const uint32_t stored = n > h ? uint32_t{n} - h : 0;
      if (stored > filler) b->index = static_cast<uint16_t>(b->index - (stored - filler));
      if (!marked) b->joinPending = 0;
      --b->blockCounter;
      b->dropMarked = 0;
    }
  }
  b->rxAnnounced = TP20_NO_LENGTH;
  if ((d[0] >> 4) == kOpLastNoAck)
    TP20_vHandleRC(ch);
  else
    TP20_vSetState(ch, TP20_SEND_ACK, static_cast<int32_t>(b->cp.CPM_XQTP_TAck));
}

void firstFrame(PROT_CHANNEL* ch, TP20_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time, uint8_t* h) {
  const uint32_t messageLength = (uint32_t{d[1] & 0x0Fu} << 8) | d[2];
  if (!TP20_bLastDataFrame(d[0] >> 4)) PDU_vLayerEvent(ch, PDU_EVENT_BEGUN);
  PDU_vStartMsgIndication(ch, time, messageLength > 5 ? 1 : 0);
  const bool joined = b->joinPending != 0;
  if (joined) *h = 4;  // the joined message adds its payload without its service identifier
  b->joinPending = 0;
  if (d[1] & 0x80) {
    uint8_t code = 0;
    const bool negative = negativeCode(d, n, &code);
    const uint8_t r = PDU_ubCheckNrcHandling(ch, code);
    if (negative && (code == 0x78 || code == 0x23 || code == 0x21))
      b->joinPending = r != 0 ? 1 : 0;
    else
      b->joinPending = b->cp.CPM_XQTP_CollectMessages != 0 ? 1 : 0;
    if (r == 2) {
      if (negative && code == 0x78) {
        if (b->positiveCount != 0) b->dropMarked = 1;
      } else if (!(n >= 4 && d[3] == 0x7F)) {
        ++b->positiveCount;
      }
      b->joinPending = 1;
    }
  }
  b->rxMessageStart = b->index;
  b->rxAnnounced = static_cast<uint16_t>(joined ? (messageLength > 0 ? messageLength - 1 : 0) : messageLength + 2);
  b->headerCount = 2;
  b->header[0] = swapNibbles(d[1]);
  b->header[1] = swapNibbles(d[2]);
}

}  // namespace

uint8_t TP20_ubAppReq(PROT_CHANNEL* channel, const uint8_t* data, uint32_t length) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return 0;
  const int l = link(channel);
  if (b->TpState == TP20_OPENED && !b->rxInMessage) {
    if (length > TP20_MAX_REQUEST) {
      b->error = TP20_ERR_LENGTH;
      b->errorFlag = 1;
      LOG_Printf(LOG_ubLogSwitch, "%d Error: TP20_ubAppReq : PDU_XTRA_ERR_XQTP2_TP_INVALID_LENGTH", l);
      return 2;
    }
    b->buffer[0] = static_cast<uint8_t>(length >> 8);
    b->buffer[1] = static_cast<uint8_t>(length);
    if (length != 0 && data != nullptr) std::memcpy(b->buffer + 2, data, length);
    b->index = 0;
    b->positiveCount = 0;
    b->length = static_cast<uint16_t>(length + 2);
    b->blockCounter = 0;
    b->error = TP20_IN_PROCESS;
    b->responseTime = 0xFFFFFFFFu;
    b->joinPending = 0;
    b->newMessage = 1;
    b->dropMarked = 0;
    b->overflow = 0;
    b->rxInMessage = 0;
    b->rxAnnounced = TP20_NO_LENGTH;
    b->reqSent = 0;
    b->reqLastSent = 0;
    b->rnrAll = 0;
    TIMER_vStart(&b->stateTimer, 0);
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 state changes. %d:%s -> %d:%s (left waiting time: %ld)", l, b->TpState,
               stateText(b->TpState), TP20_SEND_DATA, stateText(TP20_SEND_DATA),
               lg(TIMER_ulGetRemaining(&b->stateTimer)));
    b->TpState = TP20_SEND_DATA;
    return 1;
  }
  if (b->rxInMessage && b->TpState == TP20_OPENED) {
    // The ECU is sending a message nobody waits for (the rest of a
    // cancelled request's answer, an answer to an ended request): a new
    // request waits until it is in or can no longer come (or the channel
    // is given up), so no old byte can become part of the new answer.
    if (!b->loggedDelay) {
      b->loggedDelay = 1;
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 send request (TP20_ubAppReq) held: a message of the ECU is under way", l);
    }
    return 0;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 send request (TP20_ubAppReq) failed due TpState %d:%s", l, b->TpState,
             stateText(b->TpState));
  if (b->TpState == TP20_CLOSED || b->TpState >= TP20_WAIT_DC_ECU) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 send request (TP20_ubAppReq) failed due closed Channel %d:%s", l, b->TpState,
               stateText(b->TpState));
    return 2;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 send request (TP20_ubAppReq) failed due TpState %d:%s", l, b->TpState,
             stateText(b->TpState));
  return 0;
}

void TP20_vSendData(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  const uint32_t left = b->index < b->length ? uint32_t{b->length} - b->index : 0;
  uint8_t n = static_cast<uint8_t>(left < 7 ? left : 7);
  if (!TP20_bMayTransmit(channel, static_cast<uint8_t>(n + 1))) {
    if (!b->loggedDelay) {
      b->loggedDelay = 1;
      LOG_Printf(LOG_ubLogSwitch, "%d Send_Data delayed because of waiting CT-Conf %d or wait of T3 %ldus State %d:%s",
                 link(channel), b->confPending, lg(TP20_ulT3RemainingUs(channel)), b->TpState, stateText(b->TpState));
    }
    return;
  }
  if (!TIMER_bIsExpired(&b->stateTimer)) return;
  b->rnrFlag = 0;
  b->savedIndex = b->index;
  if (b->blockCounter == 0) b->blockStartSn = b->SN;
  uint8_t op;
  if (left <= 7) {
    op = b->cp.CPM_XQTP_LastFrameNoAck != 0 ? kOpLastNoAck : kOpLastWithAck;
  } else {
    n = 7;
    if (b->blockCounter == b->blockSizeUsed) b->blockCounter = 0;
    op = static_cast<int>(b->blockCounter) < static_cast<int>(b->blockSizeUsed) - 1 ? kOpMoreNoAck : kOpMoreWithAck;
  }
  b->txFrame[0] = static_cast<uint8_t>((op << 4) | (b->SN & 0x0F));
  b->snIndex[b->SN & 0x0F] = b->index;
  b->reqSent = 1;
  if (op == kOpLastNoAck || op == kOpLastWithAck) b->reqLastSent = 1;
  if (n != 0) std::memcpy(b->txFrame + 1, b->buffer + b->index, n);
  TP20_vSetState(channel, TP20_WAIT_DATA_CONF, static_cast<int32_t>(b->cp.CPM_XQTP_TConf));
  TP20_vTransmit(channel, static_cast<uint8_t>(n + 1), TP20_TX_DATA);
}

void TP20_vDataConfirmed(PROT_CHANNEL* channel, uint8_t length, uint8_t op) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  // The request's last frame is on the bus: an answer may begin from now,
  // before the ECU's acknowledgement ends the request's transfer.
  if (op == kOpLastWithAck || op == kOpLastNoAck) PDU_vLayerEvent(channel, PDU_EVENT_CONFIRMED);
  ++b->blockCounter;
  if (length > 0) b->index = static_cast<uint16_t>(b->index + (length - 1));
  b->SN = snPlus(b->SN, 1);
  const int32_t ackWait = static_cast<int32_t>(b->t1Used + b->cp.CPM_XQTP_TE);
  if (op == kOpMoreNoAck) {
    TP20_vSetState(channel, TP20_SEND_DATA, 0);
  } else if (op == kOpLastNoAck) {
    b->index = 0;
    b->blockCounter = 0;
    // No acknowledgement will tell the engine that the request is out: its
    // confirmation does.
    requestOut(channel, b, TIMER_clock.now, ackWait);
  } else {
    TP20_vSetState(channel, TP20_WAIT_DATA_ACK, ackWait);
  }
}

void TP20_vAckReceived(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  const uint8_t op = data[0];
  if ((op & 0xD0) == 0x90) {
    const uint8_t n = op & 0x0F;
    freeAcknowledged(b, n);
    if ((op & 0xF0) == 0xB0)
      ready(channel, b, n, time);
    else
      notReady(channel, b, n);
    return;
  }
  if ((op & 0xA0) == 0xA0) return;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DATA_ACK not expected Answer %02x %02x %02x ...", link(channel), op,
             at(data, length, 1), at(data, length, 2));
  unexpected(channel, b, op & 0x0F, data, length);
}

void TP20_vUnexpectedLastFrame(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length) {
  (void)length;
  TP20_CONTROL* b = TP20_pBlock(channel);
  const uint8_t op = data[0];
  if ((op & 0xC0) != 0 || (op & 0x10) == 0) return;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_ubCanInd: unexpected Response with ACKReq from ECU received", link(channel));
  unexpected(channel, b, op & 0x0F, data, length);
}

bool TP20_bHoldAck(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  // The ECU may acknowledge our frame before its confirmation has reached us.
  const bool ours = b->prevTpState == TP20_WAIT_DATA_ACK || b->prevTpState == TP20_WAIT_DATA_CONF;
  if (length != 1 || (data[0] & 0xD0) != 0x90 || !b->unexpectedResponse || !ours) return false;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 acknowledgement %02x of the request kept while an unexpected message is acknowledged",
             link(channel), data[0]);
  b->heldAck = data[0];
  b->heldAckTime = time;
  return true;
}

void TP20_vDataReceived(PROT_CHANNEL* channel, const uint8_t* d, uint8_t n, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  const int l = link(channel);
  const uint8_t s = d[0] & 0x0F;
  uint8_t code = 0;
  if (negativeCode(d, n, &code) && code == 0x78 && s != b->SNResp) {
    LOG_Printf(LOG_ubLogSwitch, "%d Warning inconsitent SN (RC78) %x <-> Frame:0x%02x,0x%02x,0x%02x,0x%02x", l,
               b->SNResp, d[0], d[1], d[2], 0x7F);
    b->SNResp = s;
    LOG_Printf(LOG_ubLogSwitch, "%d inconsitent SN (RC78) corrected", l);
  }
  if (s != b->SNResp) {
    LOG_Printf(LOG_ubLogSwitch, "%d Warning inconsitent SN %x <-> Frame:0x%02x,0x%02x,0x%02x,0x%02x", l, b->SNResp,
               d[0], at(d, n, 1), at(d, n, 2), at(d, n, 3));
    return;
  }
  b->responseTime = time;
  uint8_t h = 1;
  // A frame after an acknowledgement in the middle of a message continues
  // that message; only the frame after a message's end starts one.
  if (b->blockCounter == 0 && b->newMessage && n >= 3) firstFrame(channel, b, d, n, time, &h);
  if (n > h) {
    const uint32_t count = n - h;
    if (b->overflow || uint32_t{b->index} + count > TP20_BUFFER_SIZE) {
      b->overflow = 1;
    } else {
      std::memcpy(b->buffer + b->index, d + h, count);
      b->index = static_cast<uint16_t>(b->index + count);
    }
  }
  ++b->blockCounter;
  b->SNResp = snPlus(b->SNResp, 1);
  const uint8_t op = d[0] >> 4;
  if (op == kOpLastWithAck || op == kOpLastNoAck) {
    lastFrame(channel, b, d, n, h);
    return;
  }
  b->rxInMessage = 1;
  if (op == kOpMoreNoAck) {
    TP20_vWaitNextFrame(channel, -1);
    return;
  }
  TP20_vSetState(channel, TP20_SEND_ACK, static_cast<int32_t>(b->cp.CPM_XQTP_TAck));
  b->blockCounter = 0;
  b->newMessage = 0;
  LOG_Printf(LOG_ubLogSwitch, "%d no EOM, send Ack and wait for next data ", l);
}

void TP20_vHandleRC(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  const int l = link(channel);
  if (b->error != TP20_IN_PROCESS) {
    // While the rest of an interrupted answer is dropped, its wait goes on.
    TP20_vSetState(channel, TP20_OPENED, b->rxInMessage ? TP20_lStallWait(b) : 0);
    LOG_Printf(LOG_ubLogSwitch, "%d ACK send, switch to TP20_OPENED", l);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d isRC21 %d isRC23 %d isRC78 %d", l, b->rc21Pending, b->rc23Pending, b->rc78Pending);
  if (b->rc21Pending || b->rc23Pending) {
    TP20_vSetState(channel, TP20_OPENED, -1);
    LOG_Printf(LOG_ubLogSwitch, "%d RC21/RC23 TP-Layer switched to open", l);
    b->rc21Pending = 0;
    b->rc23Pending = 0;
  } else if (b->rc78Pending) {
    TP20_vSetState(channel, TP20_WAIT_DATA_IND, -1);
    LOG_Printf(LOG_ubLogSwitch, "%d RC78 TP-Layer indication", l);
    b->rc78Pending = 0;
  } else if (b->unexpectedResponse) {
    b->unexpectedResponse = 0;
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_vCanCon end of handling unexpected response - return to normal operation", l);
    TP20_vSetState(channel, b->prevTpState, static_cast<int32_t>(b->cp.CPM_XQTP_TWait));
    if (b->heldDataConf != 0 && b->TpState == TP20_WAIT_DATA_CONF) {
      // Our frame's confirmation came while we acknowledged: it counts now.
      b->heldDataConf = 0;
      TP20_vDataConfirmed(channel, b->heldDataLength, b->heldDataOpcode);
    }
    b->heldDataConf = 0;
    if (b->heldAck != 0 && b->TpState == TP20_WAIT_DATA_ACK) {
      // The request's acknowledgement came meanwhile: it counts now.
      const uint8_t ack = b->heldAck;
      b->heldAck = 0;
      TP20_vAckReceived(channel, &ack, 1, b->heldAckTime);
    }
    b->heldAck = 0;
  } else {
    // Between messages the engine's application timer bounds the wait;
    // inside one the layer's own stall wait does.
    TP20_vWaitNextFrame(channel, -1);
    LOG_Printf(LOG_ubLogSwitch, "%d Wait for next Data - no timeout in TP", l);
  }
}

void TP20_vSetInProcess(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  b->length = 0;
  b->index = 0;
  // The next frame starts a new message.
  b->blockCounter = 0;
  b->newMessage = 1;
  b->rxInMessage = 0;
  b->error = TP20_IN_PROCESS;
  TP20_vSetState(channel, TP20_WAIT_DATA_IND, static_cast<int32_t>(b->cp.CPM_XQTP_TCT));
  const unsigned long hCop = channel->link != nullptr ? static_cast<unsigned long>(channel->link->hCop) : 0ul;
  LOG_Printf(LOG_ubLogSwitch, "%d 0x02%lx %lu TP20_vSetInProcess to receive further messages", link(channel), hCop,
             0ul);
}

int32_t TP20_lStallWait(const TP20_CONTROL* b) {
  const uint64_t once = uint64_t{b->t1Used} + b->cp.CPM_XQTP_TE;
  const uint64_t wait = once * (uint64_t{b->cp.CPM_XQTP_MNT} + 1);
  return wait > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(wait);
}

void TP20_vWaitNextFrame(PROT_CHANNEL* channel, int32_t idleTime) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  TP20_vSetState(channel, TP20_WAIT_DATA_IND, b->rxInMessage ? TP20_lStallWait(b) : idleTime);
}

void TP20_vMessageStalled(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 message incomplete: no data frame for %ld ms, SN_Resp %x", link(channel),
             static_cast<long>(TP20_lStallWait(b) / 10), b->SNResp);
  // The ECU's side of the channel is out of step with ours: close it, so
  // that nothing of this message can arrive as part of another.
  PDU_vLayerEvent(channel, PDU_EVENT_UNPLACED);
  b->rxInMessage = 0;
  b->index = 0;
  b->blockCounter = 0;
  b->error = TP20_ERR_NO_ACK;
  b->errorFlag = 1;
  abortTransfer(channel);
}

void TP20_vMessageWithoutRequest(PROT_CHANNEL* channel, const uint8_t* d, uint8_t n, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (!b->rxInMessage) {
    // A new message of the ECU's, in its own numbering.
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 message without a request %02x %02x %02x taken", link(channel), d[0],
               at(d, n, 1), at(d, n, 2));
    b->SNResp = d[0] & 0x0F;
    b->index = 0;
    b->blockCounter = 0;
    b->newMessage = 1;
    b->joinPending = 0;
    b->overflow = 0;
    b->rxAnnounced = TP20_NO_LENGTH;
    b->error = 0;
  }
  TP20_vDataReceived(channel, d, n, time);
}

bool TP20_bLastDataFrame(uint8_t op) { return op == kOpLastWithAck || op == kOpLastNoAck; }

void TP20_vFrameDuringNotReady(PROT_CHANNEL* channel, uint8_t sn, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d unexpected DT during RNR received - set State to Indication", link(channel));
  b->SNResp = sn;
  b->rnrFlag = 0;
  b->SN = b->rnrSn;
  LOG_Printf(LOG_ubLogSwitch, "%d SNResp set to %x", link(channel), b->SNResp);
  if (b->error == TP20_IN_PROCESS) {
    // The ECU answers: it has taken the request, which is out like one
    // the ECU acknowledged, and counts as sent once.
    requestOut(channel, b, time, -1);
    return;
  }
  TP20_vSetState(channel, TP20_WAIT_DATA_IND, 0);
}
