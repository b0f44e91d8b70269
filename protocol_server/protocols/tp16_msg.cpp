// TP1.6 message transfer: a request wrapped into a KWP2000 message with its
// checksum and sent in data frames with block-wise acknowledgements; the
// ECU's response frames checked, stored (joined when asked), matched and
// acknowledged; the sending direction handed back when more responses are
// due. Works on the states 19 to 26 and 30 to 33 of the TP1.6 block.
#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp16.h"

namespace {

constexpr int32_t kOverflow = 2104;  // the response does not fit the buffer

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }
void* vp(const void* p) { return const_cast<void*>(p); }

bool asksAck(uint8_t byte0) { return (byte0 >> 4) <= 1; }
bool isLast(uint8_t byte0) { return (byte0 & 0x10) != 0; }
// The wait for the ECU's next frame or message. An ECU that gave no T2
// is waited for as long as for an answer (TE + T1): nothing else would
// end the wait once its answer has begun (the engine's application timer
// stops at the first frame), nor a wait for a message that may be joined
// to a whole answer.
uint32_t waitT2(const TP16_CONTROL* b) {
  return b->t2Used == 0xFF ? TP16_ulDataWait(b) : b->cp.CPM_XQTP_TE + b->t2Used;
}

void send(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t length, uint8_t next) {
  TP16_vTransmit(ch, length);
  TP16_vSetState(b, next, b->cp.CPM_XQTP_TConf);
}

void sendAck(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t next, bool withDirectionChange) {
  b->txFrame[0] = static_cast<uint8_t>(0xB0 | (b->SN & 0x0F));
  if (withDirectionChange)
    LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_SEND_ACK_AND_DIR_CHANGE): 0x%02X", b->txFrame[0]);
  else
    LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_SEND_ACK): 0x%02X", b->txFrame[0]);
  send(ch, b, 1, next);
}

void giveUp(PROT_CHANNEL* ch, TP16_CONTROL* b, int32_t error) {
  b->error = error;
  b->internalDisconnect = 1;
  b->RC_S = 0;
  TP16_vDisConReq(ch);
}

// The exchange has no request left to wait for: the connection is open,
// and whatever the ECU sends now comes as a message without request.
void openWithoutExchange(TP16_CONTROL* b) {
  TP16_ClearParams(b);
  TP16_vSetState(b, TP16_OPENED, 0);
}

// The response code of a negative response in a first frame with target and
// source bytes, or 0.
uint8_t negativeCode(const TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  const uint32_t p = b->cp.CPM_XQTP_NrcPosition;
  if (n <= 4 || d[4] != 0x7F || p >= n) return 0;
  return d[p];
}

bool isPendingOrBusy(uint8_t code) { return code == 0x78 || code == 0x21 || code == 0x23; }

void sendDataFrame(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  const uint32_t left = b->length > b->index ? b->length - b->index : 0;
  uint32_t n = left;
  uint8_t opcode;
  if (n <= 7) {
    opcode = b->cp.CPM_XQTP_LastFrameNoAck != 0 ? 3 : 1;
  } else {
    n = 7;
    opcode = static_cast<int32_t>(b->blockCounter) < static_cast<int32_t>(b->blockSizeUsed) - 1 ? 2 : 0;
  }
  b->txFrame[0] = static_cast<uint8_t>((opcode << 4) | (b->SN & 0x0F));
  if (n > 0) std::memcpy(b->txFrame + 1, b->buffer + b->index, n);
  LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_SEND_DATA): 0x%02X 0x%02X ... (len: %d, Idx: %d)", b->txFrame[0],
             b->txFrame[1], static_cast<int>(n + 1), b->index);
  send(ch, b, static_cast<uint8_t>(n + 1), TP16_WAIT_DATA_CONF);
}

// Index of a frame to send again; never behind the message.
void goBackTo(TP16_CONTROL* b, uint8_t sn) {
  b->SN = sn & 0x0F;
  b->index = b->snIndex[b->SN] <= b->length ? b->snIndex[b->SN] : 0;
}

void waitDataAckTimeout(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  if (b->RC_S >= b->cp.CPM_XQTP_MNT) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_DATA_ACK --> APP_STATE_ERROR RC_S > MNT", vp(ch));
    giveUp(ch, b, TP16_E_REPEAT);
    return;
  }
  b->RC_S += 1;
  goBackTo(b, static_cast<uint8_t>(b->SN - 1));
  if (b->blockCounter > 0) b->blockCounter -= 1;
  TP16_vSetState(b, TP16_SEND_DATA, 0);
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_DATA_ACK++ RC_S=%d MNT=%ld", vp(ch), b->RC_S, long(b->cp.CPM_XQTP_MNT));
}

void waitDataIndTimeout(TP16_CONTROL* b) {
  LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_WAIT_DATA_IND) T2=%ld Timeout! RC_S=%d", long(b->t2Used), b->RC_S);
  LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_WAIT_DATA_IND) CanData[0]=%02x Timeout! RC_S=%d idx=%d",
             b->lastSentByte0, b->RC_S, b->index);
  if (b->error == 0) {
    TP16_vSetState(b, TP16_OPENED, 0);
    b->joinState = 0;
  } else if (b->index > 0 && b->error == TP16_E_IN_PROCESS && b->SN == 0) {
    b->length = b->index;
    b->error = TP16_E_RESULT;
  } else if (b->RC_S >= b->cp.CPM_XQTP_MNT) {
    b->error = TP16_E_REPEAT;
    b->RC_S = 0;
  } else if (b->lastSentByte0 < 0x90 && isLast(b->lastSentByte0)) {
    b->RC_S += 1;
    goBackTo(b, b->savedSN);
    b->blockCounter = 0;
    TP16_vSetState(b, TP16_SEND_DATA, 0);
  } else {
    TP16_vSetState(b, TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
    b->RC_S += 1;
  }
}

void resendRequested(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  LOG_Printf(LOG_ubLogSwitch, "ECU requested resend (SN-2): protChannel->SN = %d", b->SN);
  if (b->RC_S >= b->cp.CPM_XQTP_MNT) {
    LOG_Printf(LOG_ubLogSwitch, "%p ECU requested resend (SN-2) --> APP_STATE_ERROR RC_S > MNT", vp(ch));
    giveUp(ch, b, TP16_E_DATA_CONF);
    return;
  }
  b->RC_S += 1;
  goBackTo(b, static_cast<uint8_t>(b->SN - 2));
  b->blockCounter = b->blockCounter <= 1 ? 0 : static_cast<uint8_t>(b->blockCounter - 2);
  TP16_vSetState(b, TP16_SEND_DATA, 0);
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_DATA_ACK++ RC_S=%d MNT=%ld", vp(ch), b->RC_S, long(b->cp.CPM_XQTP_MNT));
}

// The request is out. A request that expects no response has ended its
// ComPrimitive with that: an answer the ECU sends all the same comes as a
// message without request, and the engine tells whose it is. Otherwise the
// layer waits for the response.
void requestOut(PROT_CHANNEL* ch, TP16_CONTROL* b, uint32_t time, uint32_t wait) {
  PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED);
  PDU_HandleTPDataCon(ch, time);
  if (PDU_bResponseExpected(ch)) {
    TP16_vSetState(b, TP16_WAIT_DATA_IND, wait);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%p request out, no response expected: the connection is open", vp(ch));
  openWithoutExchange(b);
}

void dataAck(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t d0, uint32_t time) {
  LOG_Printf(LOG_ubLogSwitch, "TP16_WAIT_DATA_ACK: protChannel->SN = %d", b->SN);
  if ((d0 & 0xF0) == 0xB0) {
    b->blockCounter = 0;
    const uint8_t m = d0 & 0x0F;
    if (m != b->SN) {
      goBackTo(b, m);
      TP16_vSetState(b, TP16_SEND_DATA, 0);
    } else if (isLast(b->lastSentByte0)) {
      b->index = 0;
      b->SN = 0;
      requestOut(ch, b, time, b->t4Used == 0xFF ? TP16_TIME_STOP : b->cp.CPM_XQTP_TE + b->t4Used);
    } else {
      b->savedSN = b->SN;
      b->snIndex[b->SN] = b->index;
      TP16_vSetState(b, TP16_SEND_DATA, 0);
    }
  } else if (d0 == 0x90) {
    TP16_vSetState(b, TP16_WAIT_DATA_ACK, TP16_ulDataWait(b));
  }
}

// The acknowledgement of a request's last frame that came after the
// request's ComPrimitive had ended (the exchange ended while it was due):
// the request is out all the same.
void lateAck(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t d0) {
  const uint8_t sent = b->lastSentByte0;
  if ((d0 & 0xF0) != 0xB0 || sent >= 0x20 || !isLast(sent)) return;
  b->lastSentByte0 = 0;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16 acknowledgement %02X of a request whose exchange has ended", vp(ch), d0);
  PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED);
}

// A data frame of the ECU's while no exchange runs: its keep-alive, or a
// message nobody's request waits for (a late answer, the rest of one, an
// answer to a request whose ComPrimitive has ended). Every frame is taken
// in the ECU's numbering, also those that ask for no acknowledgement, and
// acknowledged where it asks (an unacknowledged frame would cost the
// connection); a whole message goes to response matching as every answer
// does, and the engine tells whose it is.
void messageWithoutRequest(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time) {
  if ((d[0] & 0xC0) != 0) {
    lateAck(ch, b, d[0]);
    return;
  }
  if (b->error != 0) return;
  if (n == 1 && d[0] == 0x10) b->SN = 0;
  if ((d[0] & 0x0F) != b->SN && n > 1) {
    LOG_Printf(LOG_ubLogSwitch, "TP16 frame %02X of a message without request taken in the ECU's numbering", d[0]);
  }
  b->SN = ((d[0] & 0x0F) + 1) & 0x0F;
  const bool last = isLast(d[0]);
  if (b->rxInMessage == 0) {
    b->index = 0;
    if (!last) PDU_vLayerEvent(ch, PDU_EVENT_BEGUN);
  }
  b->rxInMessage = last ? 0 : 1;
  const uint32_t add = n > 1 ? n - 1u : 0u;
  if (b->index + add > TP16_BUFFER_SIZE) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 message without request longer than %u bytes dropped", vp(ch),
               TP16_BUFFER_SIZE);
    PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
    b->index = 0;
    b->rxInMessage = 0;
  } else if (add > 0) {
    std::memcpy(b->buffer + b->index, d + 1, add);
    b->index = static_cast<uint16_t>(b->index + add);
  }
  if (last && b->index > 0) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 message without request (%lu bytes) to response matching", vp(ch),
               ul(b->index));
    b->responseTime = time;
    PDU_HandleExpectedResponses(ch, b->URID, b->buffer, b->index, &b->matchResult);
    b->index = 0;
    b->length = 0;
  }
  if (asksAck(d[0])) {
    TP16_vSetState(b, TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
  } else if (!last) {
    TP16_vSetState(b, TP16_OPENED, waitT2(b));  // its next frame is awaited this long
  } else if (n > 1) {
    b->SN = 0;
    TP16_vSetState(b, TP16_SEND_DIR_CHANGE, 0);  // the sending direction back
  }
}

// The negative-response view the engine reads: two bytes in place of the
// transport's length bytes, then the message from its service identifier.
uint8_t handledByEngine(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  const uint32_t h = GetKW2000HeaderLength(b->buffer[0]);
  if (b->index <= h) return 0;
  uint8_t view[TP16_BUFFER_SIZE + 2];
  view[0] = 0;
  view[1] = 0;
  const uint32_t n = b->index - h;
  std::memcpy(view + 2, b->buffer + h, n);
  return PDU_HandleNegResp(ch, view, n + 2);
}

bool storeJoined(TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  const uint32_t h = GetKW2000HeaderLength(d[1]);
  if (n <= 1 || b->index == 0 || n <= h + 1) return true;
  const uint32_t add = n - h - 2;
  if (b->index - 1u + add > TP16_BUFFER_SIZE) return false;
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd segChecksum=%4X segIdx=%4X", b->segChecksum, b->segIndex);
  b->savedIndex = b->index;
  std::memcpy(b->buffer + TP16_BUFFER_SIZE, d + 1, h < TP16_HEADER_AREA ? h : TP16_HEADER_AREA);
  std::memmove(b->buffer + b->index - 1, d + h + 2, add);
  const uint16_t old = b->index;
  b->index = static_cast<uint16_t>(b->index + add - 1);
  b->segIndex = static_cast<uint16_t>(old - 1);
  b->joinedMessage = 1;
  b->joinMarker = 1;
  b->joinState = 0;
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= h + 1; ++i) sum += d[i];
  b->segChecksum = static_cast<uint8_t>(sum);
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd segChecksum=%4X segIdx=%4X", b->segChecksum, b->segIndex);
  return true;
}

// The last frame of a joined message: one checksum over the whole.
bool finishJoined(TP16_CONTROL* b) {
  if (b->cp.CPM_XQTP_ChecksumCheck != 0 && b->index >= 1) {
    LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd segChecksum=%d", b->segChecksum);
    uint32_t sum = b->segChecksum;
    for (uint32_t i = b->segIndex; i + 2 <= b->index; ++i) {
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd TxRxBuf[%d]=%2X", static_cast<int>(i), b->buffer[i]);
      sum += b->buffer[i];
    }
    b->segIndex = b->index;
    LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd segChecksum=%02X, segIdx=%04X Checksumbyte=%02X", sum & 0xFF,
               b->segIndex, b->buffer[b->index - 1]);
    if ((sum & 0xFF) != b->buffer[b->index - 1]) {
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd wrong Checksum");
      TP16_vSetState(b, TP16_OPENED, 0);
      b->error = TP16_E_CHECKSUM;
      return false;
    }
  }
  if (b->index >= 1) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < b->index; ++i) sum += b->buffer[i];
    b->buffer[b->index - 1] = static_cast<uint8_t>(sum);
  }
  b->joinedMessage = 0;
  return true;
}

void lastFrame(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  const uint8_t code = negativeCode(b, d, n);
  const bool pendingOrBusy = isPendingOrBusy(code);
  if (b->joinedMessage == 0) {
    const uint32_t h = GetKW2000HeaderLength(b->buffer[0]);
    if (h < 10 && h <= b->index) std::memcpy(b->buffer + TP16_BUFFER_SIZE, b->buffer, h < TP16_HEADER_AREA ? h : TP16_HEADER_AREA);
  }
  if (b->cp.CPM_XQTP_ChecksumCheck != 0 && b->joinedMessage == 0 && !pendingOrBusy) {
    LOG_Printf(LOG_ubLogSwitch, "Checksum not seqmented Index=%d ", b->index);
    if (!TP16_CheckSum(b->buffer, b->index)) {
      TP16_vSetState(b, TP16_OPENED, 0);
      b->error = TP16_E_CHECKSUM;
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd wrong checksum");
      return;
    }
  }
  const uint8_t concat = b->cp.CP_EnableConcatenation;
  LOG_Printf(LOG_ubLogSwitch, "\t\tReceivedData[0]=%2X, CP_EnableConcatenation=%d", d[0], concat);
  if (!asksAck(d[0]) && concat == 1) {
    uint32_t match = 0;
    const uint8_t r = PDU_HandleExpectedResponses(ch, b->URID, b->buffer, 0, &match);
    if (!(r == 2 || (pendingOrBusy && n >= 6))) {
      b->joinState = 1;
      b->SN = 0;
      b->blockCounter = 0;
      LOG_Printf(LOG_ubLogSwitch, "\t\tTP16_ubCanInd Fast DCC");
      TP16_vSetState(b, TP16_SEND_DIR_CHANGE, 0);
      if (ch->link != nullptr && PDU_bIsStopComm(ch->link) &&
          PDU_HandleExpectedResponses(ch, b->URID, b->buffer, b->index, &b->matchResult) != 0) {
        LOG_Printf(LOG_ubLogSwitch, "PDU_HandleExpectedResponses: Idx = %d, TxBuf = %02X %02X %02X %02X %02X %02X %02X %02X",
                   b->index, b->buffer[0], b->buffer[1], b->buffer[2], b->buffer[3], b->buffer[4], b->buffer[5],
                   b->buffer[6], b->buffer[7]);
        b->length = b->index;
        b->error = TP16_E_RESULT;
      }
      return;
    }
  }
  if (b->joinedMessage != 0 && !finishJoined(b)) return;
  b->lastFrameLength = n;
  b->joinMarker = 0;
  if (handledByEngine(ch, b) == 0) {
    LOG_Printf(LOG_ubLogSwitch, "PDU_HandleExpectedResponses: len=%d Idx = %d, TxRxBuf = %02X %02X %02X %02X %02X %02X %02X %02X",
               n, b->index, b->buffer[0], b->buffer[1], b->buffer[2], b->buffer[3], b->buffer[4], b->buffer[5],
               b->buffer[6], b->buffer[7]);
    const uint8_t r = PDU_HandleExpectedResponses(ch, b->URID, b->buffer, b->index, &b->matchResult);
    if (r != 0) {
      LOG_Printf(LOG_ubLogSwitch, "ReceivedData[0]=%2X CP_EnableConcatenation=%d", d[0], concat);
      if (asksAck(d[0]) || concat == 0 || r == 2) {
        b->error = TP16_E_RESULT;
        b->length = b->index;
      }
      if (r == 2 && !asksAck(d[0]) && concat != 0) TP16_vSetState(b, TP16_WAIT_DATA_IND, waitT2(b));
    } else {
      // A message that matched nothing must not become the front of the next one.
      b->index = 0;
    }
  } else {
    const uint32_t taken = n > 0 ? n - 1u : 0u;
    b->index = static_cast<uint16_t>(b->index >= taken ? b->index - taken : 0);
  }
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd EOM ReceivedData[0] = %2X", d[0]);
  if (asksAck(d[0])) {
    const bool more = ch->link != nullptr && PDU_bExpectMoreResponses(ch->link);
    TP16_vSetState(b, more ? TP16_SEND_ACK_AND_DIR_CHANGE : TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
  } else if (code == 0x78) {
    b->SN = 0;
    TP16_vSetState(b, TP16_SEND_DIR_CHANGE, 0);
  } else if (concat == 0) {
    b->SN = 0;
    // A response goes on after this one only while the ComPrimitive waits
    // for more (cyclic responses); otherwise the answer just given is the
    // last, and nothing of it may reach a later ComPrimitive.
    if (ch->link != nullptr && PDU_bExpectMoreResponses(ch->link)) b->joinedMessage = 1;
    TP16_vSetState(b, TP16_SEND_DIR_CHANGE, 0);
  }
}

void responseFrame(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time) {
  if (d[0] == (0x90 | b->SN)) {
    TP16_vSetState(b, TP16_WAIT_DATA_IND, TP16_ulDataWait(b));
    return;
  }
  if (n == 1 && (d[0] == 0x10 || d[0] == 0x30)) {
    // Only a response under way ends here. Before its first frame an empty
    // 10 is the ECU's keep-alive crossing the request: it is acknowledged
    // and the wait for the answer goes on.
    if (b->index > 0) {
      b->length = b->index;
      b->error = TP16_E_RESULT;
    }
    if (d[0] == 0x30) {
      TP16_vSetState(b, TP16_OPENED, 0);
    } else {
      b->SN = 1;
      b->keepAliveCrossed = b->index == 0 ? 1 : 0;
      TP16_vSetState(b, TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
    }
    return;
  }
  if ((d[0] & 0xC0) != 0) return;
  const uint8_t s = d[0] & 0x0F;
  // After its keep-alive the ECU numbers the answer on from SN 1, or, as
  // every message of its own after the tester's begins, from SN 0: with
  // nothing of the answer received, its first frame is taken either way.
  if (s == 0 && b->SN == 1 && b->keepAliveCrossed != 0 && b->index == 0) b->SN = 0;
  b->keepAliveCrossed = 0;
  if (s != b->SN) {
    LOG_Printf(LOG_ubLogSwitch, "invalid SN: %x,%x MNT=%ld\n", b->SN, s, long(b->cp.CPM_XQTP_MNT));
    if (b->RC_S >= b->cp.CPM_XQTP_MNT) {
      LOG_Printf(LOG_ubLogSwitch, "%p invalid SN --> APP_STATE_ERROR RC_S > MNT", vp(ch));
      giveUp(ch, b, TP16_E_REPEAT);
    } else {
      b->RC_S += 1;
      TP16_vSetState(b, TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
    }
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "Received Data = %02X %02X %02X %02X %02X %02X", d[0], n > 1 ? d[1] : 0,
             n > 2 ? d[2] : 0, n > 3 ? d[3] : 0, n > 4 ? d[4] : 0, n > 5 ? d[5] : 0);
  b->SN = (b->SN + 1) & 0x0F;
  b->responseTime = time;
  b->blockCounter += 1;
  b->txFrame[0] = static_cast<uint8_t>(0xB0 | b->SN);
  if (b->joinState == 10) {
    b->joinState = 1;
  } else if (b->joinState == 1 && negativeCode(b, d, n) == 0x78) {
    b->joinState = 10;
  }
  if (b->index == 0 && !isLast(d[0])) PDU_vStartMsgIndication(ch, time, 1);
  bool stored = true;
  if (b->joinState == 1) {
    stored = storeJoined(b, d, n);
  } else if (n > 1) {
    if (b->index + (n - 1u) > TP16_BUFFER_SIZE) {
      stored = false;
    } else {
      std::memcpy(b->buffer + b->index, d + 1, n - 1u);
      b->index = static_cast<uint16_t>(b->index + n - 1);
    }
  }
  if (!stored) {
    // The ECU sent more than a message can hold: the response is given up.
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_ubCanInd response longer than %u bytes", vp(ch), TP16_BUFFER_SIZE);
    PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
    b->index = 0;
    b->joinedMessage = 0;
    b->joinState = 0;
    b->error = kOverflow;
    TP16_vSetState(b, TP16_OPENED, 0);
    return;
  }
  if (!isLast(d[0])) {
    if (asksAck(d[0])) {
      TP16_vSetState(b, TP16_SEND_ACK, b->cp.CPM_XQTP_TAck);
      b->blockCounter = 0;
    } else {
      TP16_vSetState(b, TP16_WAIT_DATA_IND, waitT2(b));
    }
    return;
  }
  lastFrame(ch, b, d, n);
}

}  // namespace

bool TP16_CheckSum(const uint8_t* buffer, uint32_t length) {
  if (length < 2) return false;
  LOG_Printf(LOG_ubLogSwitch, "TP16_CheckSum %02X %02X %02X %02X %02X %02X len=%d", buffer[0], buffer[1],
             length > 2 ? buffer[2] : 0, length > 3 ? buffer[3] : 0, length > 4 ? buffer[4] : 0,
             length > 5 ? buffer[5] : 0, static_cast<int>(length));
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; ++i) sum += buffer[i];
  LOG_Printf(LOG_ubLogSwitch, "TP16_CheckSum sum=%04X", sum & 0xFFFF);
  LOG_Printf(LOG_ubLogSwitch, "TP16_CheckSum len-1=%02X", buffer[length - 1]);
  return buffer[length - 1] == static_cast<uint8_t>(sum);
}

uint8_t TP16_ubAppReq(PROT_CHANNEL* ch, const uint8_t* data, uint32_t n, uint32_t* leftTime) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (leftTime != nullptr) *leftTime = 0;
  if (b == nullptr) return 0;
  const comparam_P89& cp = b->cp;
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubAppReq (Len = %d)", static_cast<int>(n));
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubAppReq CP_HeaderFormatKW = %d", cp.CP_HeaderFormatKW);
  if (b->TpState != TP16_OPENED) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP16 send request (TP16_ubAppReq) failed due TpState '%d'",
               ch->linkNumber, b->TpState);
    return 0;
  }
  if (data == nullptr) n = 0;
  uint8_t header[4];
  uint32_t h = 0;
  uint32_t limit = 255;
  bool checksum = true;
  const uint8_t T = cp.CP_PhysReqTargetAddr;
  const uint8_t S = cp.CP_TesterSourceAddress;
  switch (cp.CP_HeaderFormatKW) {
    case 0: case 4: case 5:
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubAppReq (CP_PhysReqTargetAddr = %d)", T);
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubAppReq (CP_TesterSourceAddress = %d)", S);
      if (n <= 63) {
        header[0] = static_cast<uint8_t>(0x80 + n); header[1] = T; header[2] = S; h = 3;
      } else {
        header[0] = 0x80; header[1] = T; header[2] = S; header[3] = static_cast<uint8_t>(n); h = 4;
      }
      break;
    case 6: header[0] = 0x80; header[1] = T; header[2] = S; header[3] = static_cast<uint8_t>(n); h = 4; break;
    case 1: limit = 63; header[0] = static_cast<uint8_t>(n); h = 1; break;
    case 2:
      if (n <= 63) { header[0] = static_cast<uint8_t>(n); h = 1; }
      else { header[0] = 0; header[1] = static_cast<uint8_t>(n); h = 2; }
      break;
    case 3: header[0] = 0; header[1] = static_cast<uint8_t>(n); h = 2; break;
    case 8: limit = TP16_BUFFER_SIZE; checksum = false; break;  // the request brings its own checksum
    default: b->error = TP16_E_FAILED; break;
  }
  if (b->error < TP16_E_FAILED && n > limit) {
    b->error = TP16_E_TOO_LONG;
    return 2;
  }
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubAppReq AppState = %d", b->error);
  if (b->error >= TP16_E_FAILED) return 0;
  const uint32_t total = h + n + (checksum ? 1u : 0u);
  if (total == 0) return 2;
  std::memcpy(b->buffer, header, h);
  if (n > 0) std::memcpy(b->buffer + h, data, n);
  if (checksum) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < total; ++i) sum += b->buffer[i];
    b->buffer[total - 1] = static_cast<uint8_t>(sum);
  }
  b->length = static_cast<uint16_t>(total);
  b->index = 0;
  b->SN = 0;
  b->savedSN = 0;
  b->notReady = 0;
  b->RC_S = 0;
  for (int i = 0; i < 15; ++i) b->snIndex[i] = 0;
  b->blockCounter = 0;
  b->continuation = 0;
  b->keepAliveCrossed = 0;
  b->responseTime = 0xFFFFFFFFu;
  b->error = TP16_E_IN_PROCESS;
  TP16_vSetState(b, TP16_SEND_DATA, TP16_TIME_KEEP);
  if (leftTime != nullptr) *leftTime = TIMER_ulGetRemaining(&b->stateTimer);
  LOG_Printf(LOG_ubLogSwitch,
             "TP16_ubAppReq (Len = %d) TxRxBuf[0] = 0x%02X TxRxBuf[1] = 0x%02X TxRxBuf[2] = 0x%02X TxRxBuf[3] = 0x%02X "
             "TxRxBuf[4] = 0x%02X TxRxBuf[5] = 0x%02X TxRxBuf[6] = 0x%02X",
             static_cast<int>(total), b->buffer[0], b->buffer[1], b->buffer[2], b->buffer[3], b->buffer[4],
             b->buffer[5], b->buffer[6]);
  return 1;
}

void TP16_vSetInProcess(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  if (b->TpState >= TP16_SEND_ACK_AND_DIR_CHANGE && b->TpState <= TP16_SEND_DIR_CHANGE_AFTER_ACK) return;
  LOG_Printf(LOG_ubLogSwitch, "TP16_vSetInProcess");
  b->length = 0;
  b->index = 0;
  b->error = TP16_E_IN_PROCESS;
  TP16_vSetState(b, TP16_WAIT_DATA_IND, TP16_ulDataWait(b));
}

void TP16_vDataExpiry(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  switch (b->TpState) {
    case TP16_SEND_DATA: sendDataFrame(ch, b); break;
    case TP16_WAIT_DATA_CONF:
    case TP16_WAIT_ACK_CONF:
    case TP16_WAIT_ACK_DIR_CHANGE_CONF:
    case TP16_WAIT_DIR_CHANGE_CONF:
      TP16_vSetState(b, TP16_OPENED, 0);
      b->error = TP16_E_DATA_CONF;
      break;
    case TP16_WAIT_DATA_ACK: waitDataAckTimeout(ch, b); break;
    case TP16_WAIT_DATA_IND: waitDataIndTimeout(b); break;
    case TP16_SEND_ACK: sendAck(ch, b, TP16_WAIT_ACK_CONF, false); break;
    case TP16_SEND_DIR_CHANGE:
      b->txFrame[0] = 0x30;
      send(ch, b, 1, TP16_WAIT_ACK_CONF);
      break;
    case TP16_SEND_ACK_AND_DIR_CHANGE:
      sendAck(ch, b, TP16_WAIT_ACK_DIR_CHANGE_CONF, true);
      break;
    case TP16_SEND_DIR_CHANGE_AFTER_ACK:
      b->SN = 0;
      b->txFrame[0] = 0x30;
      send(ch, b, 1, TP16_WAIT_DIR_CHANGE_CONF);
      break;
    default: break;
  }
}

void TP16_vDataCon(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t length, uint32_t time) {
  switch (b->TpState) {
    case TP16_WAIT_DATA_CONF: {
      const uint8_t d0 = b->lastSentByte0;
      b->snIndex[b->SN] = b->index;
      b->blockCounter += 1;
      b->index = static_cast<uint16_t>(b->index + (length > 0 ? length - 1 : 0));
      const uint8_t frameSn = b->SN;
      b->SN = (b->SN + 1) & 0x0F;
      if (isLast(d0)) b->savedSN = frameSn;
      if (!asksAck(d0)) {
        if (isLast(d0)) {
          b->index = 0;
          b->blockCounter = 0;
          b->SN = 0;
          LOG_Printf(LOG_ubLogSwitch, "%p check  T1= %ld TN= %ld", vp(ch), long(b->cp.CPM_XQTP_T1), long(b->cp.CPM_XQTP_TE));
          requestOut(ch, b, time, TP16_ulDataWait(b));
        } else {
          TP16_vSetState(b, TP16_SEND_DATA, b->t3Used);
        }
      } else {
        TP16_vSetState(b, TP16_WAIT_DATA_ACK, TP16_ulDataWait(b));
      }
      break;
    }
    case TP16_WAIT_ACK_CONF:
      LOG_Printf(LOG_ubLogSwitch, "TP16_vCanCon TP16_WAIT_ACK_CONF AppState=%d isSegmentTransfer=%d", b->error,
                 b->joinedMessage);
      if (b->error == TP16_E_IN_PROCESS) {
        LOG_Printf(LOG_ubLogSwitch, "isRC21 %d isRC23 %d isRC78 %d", b->rc21Pending, b->rc23Pending, b->rc78Pending);
        if (b->rc21Pending != 0 || b->rc23Pending != 0) {
          TP16_vSetState(b, TP16_OPENED, b->t3Used);
          LOG_Printf(LOG_ubLogSwitch, "RC21/RC23 TP-Layer switched to open");
          b->rc21Pending = 0;
          b->rc23Pending = 0;
        } else if (b->rc78Pending != 0) {
          TP16_vSetState(b, TP16_WAIT_DATA_IND, TP16_TIME_STOP);
          LOG_Printf(LOG_ubLogSwitch, "RC78 TP-Layer indication");
          b->rc78Pending = 0;
        } else {
          TP16_vSetState(b, TP16_WAIT_DATA_IND, waitT2(b));
        }
      } else if (b->error == 0 && b->rxInMessage != 0) {
        TP16_vSetState(b, TP16_OPENED, waitT2(b));  // the rest of a message without request
      } else {
        TP16_vSetState(b, TP16_OPENED, b->t3Used);
      }
      break;
    case TP16_WAIT_ACK_DIR_CHANGE_CONF: TP16_vSetState(b, TP16_SEND_DIR_CHANGE_AFTER_ACK, b->t3Used); break;
    case TP16_OPENED:
      // The last frame of a request whose exchange ended while it was on
      // its way, asking for no acknowledgement: the request is out.
      if (length > 1 && (b->lastSentByte0 >> 4) == 3) {
        b->lastSentByte0 = 0;
        PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED);
      }
      break;
    case TP16_WAIT_DIR_CHANGE_CONF:
      // Without an exchange the ECU's next message comes as one without request.
      if (b->error == 0) TP16_vSetState(b, TP16_OPENED, b->t3Used);
      else TP16_vSetInProcess(ch);
      break;
    default: break;
  }
}

void TP16_vDataInd(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time) {
  switch (b->TpState) {
    case TP16_OPENED: messageWithoutRequest(ch, b, d, n, time); break;
    case TP16_SEND_DATA:
      if (d[0] == (0xB0 | ((b->SN - 2) & 0x0F))) resendRequested(ch, b);
      break;
    case TP16_WAIT_DATA_ACK: dataAck(ch, b, d[0], time); break;
    case TP16_WAIT_DATA_IND:
      responseFrame(ch, b, d, n, time);
      break;
    case TP16_SEND_ACK:
    case TP16_WAIT_ACK_CONF:
      if (b->error == 0) {
        // No exchange runs: the ECU goes on with its message without waiting
        // for our acknowledgement.
        if (b->rxInMessage != 0 && n > 1) messageWithoutRequest(ch, b, d, n, time);
        break;
      }
      // An ECU that sends its answer right behind its keep-alive, without
      // waiting for our acknowledgement of it: the answer begins.
      if (b->keepAliveCrossed != 0 && b->index == 0 && n > 1) responseFrame(ch, b, d, n, time);
      break;
    default: break;
  }
  (void)ul;
}

namespace {

// An exchange is under way: the request is out, or its answer is coming.
bool owesAnswer(const TP16_CONTROL* b) {
  if (b->error != TP16_E_IN_PROCESS) return false;
  switch (b->TpState) {
    case TP16_WAIT_DATA_ACK:
    case TP16_WAIT_DATA_IND:
    case TP16_SEND_ACK:
    case TP16_SEND_DIR_CHANGE:
    case TP16_WAIT_ACK_CONF:
    case TP16_SEND_ACK_AND_DIR_CHANGE:
    case TP16_WAIT_ACK_DIR_CHANGE_CONF:
    case TP16_SEND_DIR_CHANGE_AFTER_ACK:
    case TP16_WAIT_DIR_CHANGE_CONF: return true;
    default: return false;
  }
}

}  // namespace

bool TP16_bEndExchange(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  if (!owesAnswer(b)) return false;
  const uint8_t state = b->TpState;
  const uint16_t index = b->index;
  const uint8_t sn = b->SN;
  // A message under way: its frames are taken on, in the ECU's numbering.
  const bool inMessage = index > 0 && (state == TP16_WAIT_DATA_IND || state == TP16_SEND_ACK || state == TP16_WAIT_ACK_CONF);
  LOG_Printf(LOG_ubLogSwitch, "%p TP16 exchange ended in state %d: what the ECU sends now comes without request",
             vp(ch), state);
  TP16_ClearParams(b);
  b->SN = sn;
  if (inMessage) {
    // Its start is reported now: from here on its end, whole or not, is.
    b->index = index;
    b->rxInMessage = 1;
    PDU_vLayerEvent(ch, PDU_EVENT_BEGUN);
  }
  switch (state) {
    case TP16_WAIT_DATA_ACK: TP16_vSetState(b, TP16_OPENED, 0); break;  // its acknowledgement is the request out
    case TP16_WAIT_DATA_IND: TP16_vSetState(b, TP16_OPENED, inMessage ? waitT2(b) : 0); break;
    default: break;  // our acknowledgement or direction change goes out
  }
  return true;
}
