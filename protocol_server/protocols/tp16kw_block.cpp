// KW1281 on TP1.6 block exchange: a request becomes one KW1281 block in
// TP1.6 data frames; the ECU's blocks are checked (sequence number, block
// counter, end byte, title) and answered with TP1.6 acknowledgements and
// KW1281 ACK or NoAck blocks; leading ACK blocks are skipped, answer blocks
// joined, and blocks of an idle ECU collected.
#include <cstring>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/protocols/tp16kw.h"

namespace {

void blockWithoutRequestDone(PROT_CHANNEL* ch, TP16KW_CONTROL* b);
bool withoutRequest(const TP16KW_CONTROL* b);

bool asksAck(uint8_t byte0) { return (byte0 & 0x20) == 0; }
bool isLast(uint8_t byte0) { return (byte0 & 0x10) != 0; }
uint8_t singleFrameByte0(const TP16KW_CONTROL* b) { return b->q82.CPM_XQTP_LastFrameNoAck != 0 ? 0x30 : 0x10; }

void send(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t length, uint8_t next) {
  TP16KW_vTransmit(ch, length);
  TP16KW_vSetState(b, next, b->q82.CPM_XQTP_TConf);
}

void stopApplTimer(PROT_CHANNEL* ch) {
  if (ch->link != nullptr) TIMER_vClear(&ch->link->ruw_ApplTimer);
}

void sendNoAck(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t requested, uint8_t next) {
  stopApplTimer(ch);
  b->txFrame[0] = singleFrameByte0(b);
  b->txFrame[1] = 0x04;
  b->txFrame[2] = b->blockCounter;
  b->txFrame[3] = 0x0A;
  b->txFrame[4] = requested;
  b->txFrame[5] = 0x03;
  send(ch, b, 6, next);
  b->SN = b->q82.CPM_XQTP_LastFrameNoAck != 0 ? 0 : 1;
}

void sendAckBlock(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  b->req[0] = 0x03;
  b->req[1] = b->blockCounter;
  b->req[2] = 0x09;
  b->req[3] = 0x03;
  b->reqLength = 4;
  b->index = 0;
  b->txFrame[0] = singleFrameByte0(b);
  std::memcpy(b->txFrame + 1, b->req, 4);
  send(ch, b, 5, TP16KW_WAIT_ACK_BLOCK_CONF);
}

void sendRequestFrame(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  const uint32_t left = b->reqLength > b->index ? b->reqLength - b->index : 0;
  uint32_t n = left;
  uint8_t opcode;
  if (n <= 7) {
    opcode = b->q82.CPM_XQTP_LastFrameNoAck != 0 ? 3 : 1;
  } else {
    n = 7;
    opcode = static_cast<int32_t>(b->frameCount) < static_cast<int32_t>(b->blockSizeUsed) - 1 ? 2 : 0;
  }
  if (b->index == 0 && b->reqLength >= 3) {
    b->req[1] = b->blockCounter;
    b->lastSentTitle = b->req[2];
  }
  b->txFrame[0] = static_cast<uint8_t>((opcode << 4) | (b->SN & 0x0F));
  if (n > 0) std::memcpy(b->txFrame + 1, b->req + b->index, n);
  send(ch, b, static_cast<uint8_t>(n + 1), TP16KW_WAIT_DATA_CONF);
}

// Sends a NoAck block when the count allows, else ends with `error`.
void noAckOrLimit(TP16KW_CONTROL* b, uint8_t* count, uint8_t max, const char* name, int32_t error, uint8_t state,
                  bool afterAck) {
  if (*count >= max) {
    LOG_Printf(LOG_ubLogSwitch, "%s Count %d (Max)", name, *count);
    b->error = error;
    *count = 0;
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%s Count %d/%d", name, *count, max);
  TP16KW_vSetState(b, state, afterAck ? b->t3Used : 0);
}

void SendNoAck1(TP16KW_CONTROL* b, bool afterAck) {
  noAckOrLimit(b, &b->noAck1Count, b->k63.CPM_XQ1281_MaxNoAck1TG, "SendNoAck1", TP16KW_E_NOACK1_LIMIT,
               TP16KW_SEND_NOACK1, afterAck);
  b->noAck1Pending = 0;
}

void SendNoAckUB(TP16KW_CONTROL* b, bool afterAck) {
  noAckOrLimit(b, &b->noAckUBCount, b->k63.CPM_XQ1281_MaxNoAck1TG, "SendNoAckUB", TP16KW_E_NOACKUB_LIMIT,
               TP16KW_SEND_NOACK_UB, afterAck);
  b->noAckUBPending = 0;
}

void SendNoAckUBForBlockTitleError(TP16KW_CONTROL* b, bool afterAck) {
  noAckOrLimit(b, &b->noAckUBCount, b->k63.CPM_XQ1281_MaxNoAck1TG, "SendNoAckUBForBlockTitleError",
               TP16KW_E_TITLE_LIMIT, TP16KW_SEND_NOACK_UB, afterAck);
  b->titlePending = 0;
}

void TP16KW_vCollectIdleBlock(TP16KW_CONTROL* b) {
  if (b->collectLength == 0) return;
  if (uint32_t{b->collectLength} + b->idleLength >= TP16KW_IDLE_LIMIT) {
    LOG_Printf(LOG_ubLogSwitch, "Idle Buffer Overflow");
    b->error = TP16KW_E_IDLE_FULL;
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    return;
  }
  const uint16_t n = b->collectLength;
  std::memcpy(b->idle + b->idleLength, &n, sizeof n);
  std::memcpy(b->idle + b->idleLength + 2, b->msg, n);
  b->idleLength = static_cast<uint16_t>(b->idleLength + n + 2);
  b->collectLength = 0;
}

// What an exchange still has to do on the ECU's behalf: the NoAcks, the
// resend, the title error, the joining of blocks, the skip timer.
void clearPending(TP16KW_CONTROL* b) {
  b->counterError = 0;
  b->noAck1Pending = 0;
  b->noAckUBPending = 0;
  b->titlePending = 0;
  b->resendPending = 0;
  b->concatenation = 0;
  b->resultAfterAck = 0;
  b->ackAnswer = 0;
  b->skipRunning = 0;
  TIMER_vClear(&b->skipTimer);
}

// The counters and flags of one exchange, cleared before a request and
// before idle collection.
void clearExchange(TP16KW_CONTROL* b) {
  b->SN = 0;
  b->savedSN = 0;
  b->notReady = 0;
  b->RC_S = 0;
  b->RC_E = 0;
  b->pendingConnectError = 0;
  b->blockComplete = 0;
  b->ackBlock = 0;
  b->ecuNoAckCount = 0;
  b->noAck1Count = 0;
  b->noAckUBCount = 0;
  b->endOfComm = 0;
  b->dataSeen = 0;
  clearPending(b);
}

// The answer (or idle block) is complete and goes to the engine.
void answerComplete(TP16KW_CONTROL* b) {
  if (b->idleCollect != 0) TP16KW_vCollectIdleBlock(b);
  if (b->error < TP16KW_E_FAILED) {
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    b->error = TP16KW_E_RESULT;
  }
}

void endOfCommAnswer(TP16KW_CONTROL* b) {
  TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
  b->notReady = 0;
}

void resendLastRequest(TP16KW_CONTROL* b) {
  b->SN = b->savedSN & 0x0F;
  b->index = b->snIndex[b->SN] <= b->reqLength ? b->snIndex[b->SN] : 0;
  b->frameCount = 0;
  TP16KW_vSetState(b, TP16KW_SEND_DATA, b->t3Used);
}

// Steps of a complete answer block once its last frame arrived; false
// stops the reception here.
bool checkLastFrame(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f, uint8_t n) {
  if (IsNoAck1(f, n)) {
    if (b->endOfComm != 0) {
      endOfCommAnswer(b);
      return false;
    }
    LOG_Printf(LOG_ubLogSwitch, "   IsNoAck1");
    if (b->ecuNoAckCount >= b->k63.CPM_XQ1281_MaxNoAck1Ecu) {
      b->error = TP16KW_E_ECU_NOACK;
      b->ecuNoAckCount = 0;
      if (!asksAck(f[0])) {
        // The exchange ends; the connection and its identifiers stay.
        TP16KW_vSetState(b, TP16KW_OPENED, 0);
      } else {
        LOG_Printf(LOG_ubLogSwitch, "   With ACK request");
        TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
      }
      return false;
    }
    LOG_Printf(LOG_ubLogSwitch, "   Resend the last request");
    b->ecuNoAckCount += 1;
    if (asksAck(f[0])) {
      LOG_Printf(LOG_ubLogSwitch, "   With ACK request");
      TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
      b->resendPending = 1;
    } else {
      resendLastRequest(b);
    }
    return false;
  }
  b->blockComplete = 1;
  b->frameCount = 0;
  if (b->counterError != 0) {
    if (b->endOfComm != 0) {
      endOfCommAnswer(b);
    } else {
      LOG_Printf(LOG_ubLogSwitch, "   SendNoAckUB");
      if (!asksAck(f[0])) {
        SendNoAckUB(b, false);
      } else {
        b->noAckUBPending = 1;
        TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
      }
    }
    b->counterError = 0;
    return false;
  }
  if (f[n - 1] != 0x03) {
    if (b->endOfComm != 0) {
      endOfCommAnswer(b);
    } else {
      LOG_Printf(LOG_ubLogSwitch, "   SendNoAck1");
      if (!asksAck(f[0])) {
        SendNoAck1(b, false);
      } else {
        b->noAck1Pending = 1;
        TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
      }
    }
    return false;
  }
  if (n > 3 && b->lastRecvTitle == 0x0A) {
    if (b->noAckUBCount > 0) {
      b->error = TP16KW_E_TITLE_LIMIT;
      b->noAckUBCount = 0;
      if (!asksAck(f[0])) {
        TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
        return false;
      }
    }
    LOG_Printf(LOG_ubLogSwitch, "Negative Response");
    b->ackBlock = 0;
  } else if (b->ackBlock == 0 && b->k63.CPM_XQ1281_DisableBlockTitleCheck == 0 &&
             !CheckBlockTitle(b->lastSentTitle, b->lastRecvTitle)) {
    LOG_Printf(LOG_ubLogSwitch, "   BlockTitleError");
    if (!asksAck(f[0])) {
      SendNoAckUBForBlockTitleError(b, false);
    } else {
      b->titlePending = 1;
      TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
    }
    return false;
  }
  (void)ch;
  return true;
}

// Step 7 of a block's reception: an ACK block of the ECU. False stops.
bool ackBlockReceived(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f) {
  if (b->testerPresent == 0 && b->k63.CPM_XQ1281_SkipLeadingAckBlocks != 0 && b->dataSeen == 0) {
    LOG_Printf(LOG_ubLogSwitch, "   SkipLeadingAck starts");
    if (b->skipRunning == 0) TIMER_vStart(&b->skipTimer, b->k63.CPM_XQ1281_SkipAckCompletionTimeout / 100);
    b->skipRunning = 1;
    b->SN = (b->SN + 1) & 0x0F;
    b->blockCounter += 1;
    if (!asksAck(f[0])) TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, TP16KW_ulAckDelay(b));
    else TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
    return false;
  }
  LOG_Printf(LOG_ubLogSwitch, "   SkipLeadingAck stops");
  TIMER_vClear(&b->skipTimer);
  if (b->resultLength == 0 && !PDU_bIsApplTimerStarted(ch)) {
    if (b->lastSentTitle != 0x09) {
      if (!asksAck(f[0])) {
        SendNoAckUBForBlockTitleError(b, false);
      } else {
        b->titlePending = 1;
        TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
      }
      return true;
    }
    b->resultLength = 4;
    b->msg[2] = 0x09;
  }
  if (PDU_bIsApplTimerStarted(ch) && b->k63.CPM_XQ1281_DisableBlockTitleCheck == 0) b->ackAnswer = 1;
  b->error = TP16KW_E_RESULT;
  return true;
}

void notReadyAnswer(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  const uint8_t p = b->prevState;
  const bool duringInit = p == 7 || p == 8 || p == 9 || p == 13 || p == 14 || p == 15;
  const int32_t error = duringInit ? TP16KW_E_SETUP : TP16KW_E_ECU_NOACK;
  if (b->endOfComm != 0) {
    endOfCommAnswer(b);
  } else if (b->notReady <= 1) {
    LOG_Printf(LOG_ubLogSwitch, "------Receive ACK and ReceiverNotReady ,prev state=%d", p);
    TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
    b->notReady += 1;
  } else {
    b->error = error;
    b->notReady = 0;
    if (error == TP16KW_E_ECU_NOACK) TP16KW_vDisConReq(ch);
  }
}

// The first checks of every frame in state 23; false when the frame ends
// there (a disconnect, not ready, not a data frame, out of sequence).
bool blockFrameInSequence(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f) {
  if (f[0] == 0xA8) {
    TP16KW_vClose(ch, b, TP16KW_E_ECU_DC_ANSWER);
    return false;
  }
  if (f[0] == (0x90 | b->SN)) {
    notReadyAnswer(ch, b);
    return false;
  }
  if ((f[0] & 0xC0) != 0) return false;
  if ((f[0] & 0x0F) != b->SN) {
    if (b->endOfComm != 0) endOfCommAnswer(b);
    else LOG_Printf(LOG_ubLogSwitch, "   sequence number Error, got %d, expected %d", f[0] & 0x0F, b->SN);
    return false;
  }
  return true;
}

// Reception in state 23: the ECU's answer blocks.
void answerFrame(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f, uint8_t n, uint32_t time) {
  if (!blockFrameInSequence(ch, b, f)) return;
  b->responseTime = time;
  LOG_Printf(LOG_ubLogSwitch, "   Data received");
  if (b->error != TP16KW_E_BUSY && b->idleCollect == 0 && b->endOfComm == 0) {
    b->error = TP16KW_E_UNSOLICITED;
    return;
  }
  int32_t copyOffset = 1;
  int32_t copyLength = n - 1;
  b->ackBlock = n == 5 && isLast(f[0]) && f[1] == 0x03 && f[3] == 0x09 && f[4] == 0x03;
  const bool ackHandled = b->ackBlock && (b->k63.CPM_XQ1281_DisableBlockTitleCheck == 0 || b->lastSentTitle == 0x09) &&
                          b->endOfComm == 0;
  if (ackHandled && !ackBlockReceived(ch, b, f)) return;
  b->dataSeen = 1;
  b->skipRunning = 0;
  TIMER_vClear(&b->skipTimer);
  if (b->SN == 0 && b->frameCount == 0) {
    LOG_Printf(LOG_ubLogSwitch, "   FirstFrame");
    b->blockStart = b->collectLength;
    PDU_vRetriggerApplTimer(ch);
    if (b->k63.CPM_XQ1281_RemoveHeader != 0) {
      if (b->concatenation != 0) {
        LOG_Printf(LOG_ubLogSwitch, "   Remain data only");
        copyOffset = 4;
        copyLength -= 3;
      } else {
        LOG_Printf(LOG_ubLogSwitch, "   Remain BlockTitle and data");
        copyOffset = 3;
        copyLength -= 2;
      }
    }
    const uint8_t counter = n > 2 ? f[2] : 0;
    LOG_Printf(LOG_ubLogSwitch, "   KW1281-BlockCounter = 0x%02X (0x%02X)", b->blockCounter, counter);
    if (b->takeOver != 0) {
      b->blockCounter = counter;
      b->takeOver = 0;
    }
    // A first frame too short for counter and title is a counter error.
    if (counter != b->blockCounter || n < 4) {
      LOG_Printf(LOG_ubLogSwitch, "   BlockCounterError");
      b->counterError = 1;
    }
    b->blockCounter += 1;
    b->lastRecvTitle = n > 3 ? f[3] : 0;
  }
  b->SN = (b->SN + 1) & 0x0F;
  b->frameCount += 1;
  bool toMatch = false;
  if (isLast(f[0])) {
    LOG_Printf(LOG_ubLogSwitch, "   LastFrame");
    toMatch = b->concatenation == 0;
    if (b->k63.CPM_XQ1281_RemoveHeader != 0) {
      LOG_Printf(LOG_ubLogSwitch, "   Remove ETX");
      copyLength -= 1;
    }
    if (!checkLastFrame(ch, b, f, n)) {
      // A block that is refused or repeated is no part of the answer: what
      // its first frames brought goes again.
      b->collectLength = b->blockStart;
      b->resultLength = b->blockStart;
      return;
    }
  }
  if (copyLength < 0) copyLength = 0;
  if (!ackHandled) {
    LOG_Printf(LOG_ubLogSwitch, "   Copy bytes from CAN-Frame to Buffer: Index %d, Length %d, BufferIndex %d", copyOffset,
               copyLength, b->collectLength);
    TIMER_vClear(&b->skipTimer);
    if (b->collectLength + copyLength > static_cast<int32_t>(TP16KW_BUFFER_SIZE)) {
      // More answer blocks than the buffer holds: the answer is given up.
      LOG_Printf(LOG_ubLogSwitch, "   Answer longer than %u bytes", TP16KW_BUFFER_SIZE);
      b->collectLength = 0;
      b->resultLength = 0;
      b->error = TP16KW_E_IDLE_FULL;
      TP16KW_vSetState(b, TP16KW_OPENED, 0);
      return;
    }
    if (copyLength > 0) std::memcpy(b->msg + b->collectLength, f + copyOffset, static_cast<size_t>(copyLength));
    b->collectLength = static_cast<uint16_t>(b->collectLength + copyLength);
    b->resultLength = b->collectLength;
    if (toMatch && b->blockStart < b->collectLength &&
        PDU_HandleExpectedResponses(ch, 0, b->msg + b->blockStart, b->collectLength - b->blockStart,
                                    &b->acceptanceId) == 0) {
      b->collectLength = b->blockStart;
      b->resultLength = b->blockStart;
    }
  }
  LOG_Printf(LOG_ubLogSwitch, "   No error detected");
  if (asksAck(f[0])) {
    LOG_Printf(LOG_ubLogSwitch, "   With ACK request");
    TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "   Without ACK request");
  if (b->endOfComm != 0) {
    endOfCommAnswer(b);
    return;
  }
  if (!isLast(f[0])) {
    LOG_Printf(LOG_ubLogSwitch, "   Continue to wait next data");
    TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
    return;
  }
  if (b->ackBlock == 0 && b->q82.CP_EnableConcatenation != 0) {
    LOG_Printf(LOG_ubLogSwitch, "   Send ACK");
    b->concatenation = 1;
    TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, 0);
  } else if (PDU_bIsApplTimerStarted(ch) && b->ackBlock == 0) {
    PDU_vRetriggerApplTimer(ch);
    b->resultAfterAck = 1;
    TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, TP16KW_ulAckDelay(b));
  } else {
    LOG_Printf(LOG_ubLogSwitch, "   Stop receiving data and call AppInd");
    answerComplete(b);
  }
}

void ackConfirmed(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  if (withoutRequest(b)) {
    if (b->blockComplete != 0) blockWithoutRequestDone(ch, b);
    else TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
    return;
  }
  if (b->endOfComm != 0) {
    b->error = TP16KW_E_END_ANSWER;
    endOfCommAnswer(b);
    return;
  }
  if (b->error == TP16KW_E_BUSY) {
    if (b->resendPending != 0) {
      b->resendPending = 0;
      resendLastRequest(b);
    } else if (b->noAck1Pending != 0) {
      SendNoAck1(b, true);
    } else if (b->noAckUBPending != 0) {
      SendNoAckUB(b, true);
    } else if (b->titlePending != 0) {
      SendNoAckUBForBlockTitleError(b, true);
    } else if (b->skipRunning != 0) {
      TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, TP16KW_ulAckDelay(b));
    } else if (b->blockComplete != 0) {
      b->noAckUBCount = 0;
      if (b->ackBlock == 0 && b->q82.CP_EnableConcatenation != 0) {
        b->concatenation = 1;
        PDU_vRetriggerApplTimer(ch);
        TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, TP16KW_ulAckDelay(b));
      } else if (PDU_bIsApplTimerStarted(ch) && b->ackBlock == 0) {
        PDU_vRetriggerApplTimer(ch);
        b->resultAfterAck = 1;
        TP16KW_vSetState(b, TP16KW_SEND_ACK_BLOCK, TP16KW_ulAckDelay(b));
      } else {
        if (b->idleCollect != 0) b->SN = 0;
        answerComplete(b);
      }
      b->blockComplete = 0;
      b->ackBlock = 0;
    } else {
      TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
    }
    return;
  }
  if (b->error >= TP16KW_E_FAILED) {
    if (b->error == TP16KW_E_TITLE_LIMIT) TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
    else TP16KW_vSetState(b, TP16KW_OPENED, 0);  // the connection stays; the error goes out
    return;
  }
  if (b->idleCollect == 0) {
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    return;
  }
  b->SN = 0;
  TP16KW_vCollectIdleBlock(b);
  if (b->error >= TP16KW_E_FAILED) return;
  if (b->testerPresent != 0 && b->blockComplete != 0) {
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    b->blockComplete = 0;
  } else {
    TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
  }
}

// Confirmation of a NoAck block (states 25 and 27).
void noAckConfirmed(TP16KW_CONTROL* b, bool noAck1) {
  if (b->noAck1Count >= b->k63.CPM_XQ1281_MaxNoAck1TG) {
    if (noAck1) b->noAck1Count = 0;
    else b->noAckUBCount = 0;
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    b->error = TP16KW_E_NOACK1_LIMIT;
    return;
  }
  if (noAck1) b->noAck1Count += 1;
  else b->noAckUBCount += 1;
  b->index = 0;
  b->frameCount = 0;
  b->blockCounter += 1;
  TP16KW_vSetState(b, asksAck(b->lastSentByte0) ? TP16KW_WAIT_DATA_ACK : TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
}

uint8_t takeRequest(TP16KW_CONTROL* b, const uint8_t* data, uint32_t length, uint8_t testerPresent) {
  // No block is longer (a held request keeps only that much).
  if (length > TP16KW_MAX_BLOCK) {
    b->error = TP16KW_E_TOO_LONG;
    return 2;
  }
  // A request that already is a block (its length byte and end byte fit)
  // goes unchanged also with header generation.
  const bool wholeBlock = length >= 4 && data[0] == length - 1 && data[length - 1] == 0x03;
  if (b->k63.CPM_XQ1281_GenerateHeader == 1 && !wholeBlock) {
    if (length == 0 || length > 253) {
      b->error = TP16KW_E_TOO_LONG;
      return 2;
    }
    b->req[0] = static_cast<uint8_t>(length + 2);
    b->req[1] = b->blockCounter;
    std::memcpy(b->req + 2, data, length);
    b->req[length + 2] = 0x03;
    b->reqLength = static_cast<uint16_t>(length + 3);
  } else {
    if (length < 3) {
      b->error = TP16KW_E_TOO_LONG;
      return 2;
    }
    std::memcpy(b->req, data, length);
    b->reqLength = static_cast<uint16_t>(length);
  }
  clearExchange(b);
  b->testerPresent = testerPresent;
  if (testerPresent == 0) {
    // Answered from the blocks collected on idle, when there are any: with
    // none the request goes to the ECU.
    if (b->idleCollect != 0 && b->idleTitle == b->req[2] && b->idleLength > 0) {
      b->error = TP16KW_E_IDLE_RESULT;
      b->idleCollect = 0;
      b->resultLength = b->idleLength;
      b->collectLength = 0;
      b->blockStart = 0;
      TP16KW_vSetState(b, TP16KW_OPENED, 0);
      return 1;
    }
    b->idleCollect = 0;
    b->collectLength = 0;
    b->blockStart = 0;
    b->idleLength = 0;
    b->resultLength = 0;
  } else {
    // The answer to a tester present is judged on its own, never against
    // the result of the exchange before it, also while blocks are collected
    // on idle: the collected records lie in the idle buffer and stay there
    // for the request that fetches them.
    b->collectLength = 0;
    b->blockStart = 0;
    b->resultLength = 0;
  }
  b->error = TP16KW_E_BUSY;
  b->req[1] = b->blockCounter;
  b->index = 0;
  b->frameCount = 0;
  TP16KW_vSetState(b, TP16KW_SEND_DATA, 0);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_ubAppReq len=%d, Request: %02X %02X %02X %02X %02X", b->reqLength, b->req[0],
             b->req[1], b->req[2], b->req[3], b->reqLength > 4 ? b->req[4] : 0);
  return 1;
}

// The ECU's block is over (with our acknowledgement of it out, where it
// asked for one), or will not come: the connection is idle again. A whole
// block goes to response matching only now, so that the engine holds the
// next request until the connection can carry it.
void blockWithoutRequestDone(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  const bool whole = b->blockComplete != 0 && b->collectLength > 0;
  b->blockComplete = 0;
  b->frameCount = 0;
  b->SN = 0;
  b->error = 0;
  b->resultLength = 0;
  TP16KW_vSetState(b, TP16KW_OPENED, 0);
  if (whole) {
    LOG_Printf(LOG_ubLogSwitch, "   Block without request to response matching");
    PDU_HandleExpectedResponses(ch, 0, b->msg, b->collectLength, nullptr);
  }
  b->collectLength = 0;
}

// A frame of a block that no request waits for (its exchange ended with
// its ComPrimitive): the TP1.6 acknowledgement it asks for, the block
// counter taken over; the whole block goes to response matching as every
// answer does, and the engine tells whose it is.
void blockWithoutRequest(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f, uint8_t n) {
  if (!blockFrameInSequence(ch, b, f)) return;
  if (b->SN == 0 && b->frameCount == 0) {
    b->collectLength = 0;
    if (n > 2) {
      LOG_Printf(LOG_ubLogSwitch, "   KW1281-BlockCounter = 0x%02X (0x%02X) of a block without request",
                 b->blockCounter, f[2]);
      b->blockCounter = static_cast<uint8_t>(f[2] + 1);
    }
    if (!isLast(f[0])) PDU_vLayerEvent(ch, PDU_EVENT_BEGUN);
  }
  b->SN = (b->SN + 1) & 0x0F;
  b->frameCount += 1;
  const uint32_t add = n > 1 ? n - 1u : 0u;
  if (b->collectLength + add <= TP16KW_BUFFER_SIZE) {
    if (add > 0) std::memcpy(b->msg + b->collectLength, f + 1, add);
    b->collectLength = static_cast<uint16_t>(b->collectLength + add);
  }
  if (isLast(f[0])) b->blockComplete = 1;
  if (asksAck(f[0])) {
    TP16KW_vSetState(b, TP16KW_SEND_ACK, b->q82.CPM_XQTP_TAck);
  } else if (isLast(f[0])) {
    blockWithoutRequestDone(ch, b);
  } else {
    TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
  }
}

// No request waits for what the ECU sends in this exchange: the reset of
// its ComPrimitive left it without one.
bool withoutRequest(const TP16KW_CONTROL* b) { return b->error == 0 && b->idleCollect == 0 && b->endOfComm == 0; }

// Whether the ECU still owes a block to the exchange under way: a block of
// ours is partly or wholly out, or the ECU's block is due or under way.
bool owesBlock(const TP16KW_CONTROL* b) {
  if (b->endOfComm != 0) return false;
  switch (b->TpState) {
    case TP16KW_SEND_DATA: return b->index != 0 || b->SN != 0;  // else nothing of the block is out yet
    case TP16KW_WAIT_DATA_CONF:
    case TP16KW_WAIT_DATA_ACK:
    case TP16KW_WAIT_DATA_IND:
    case TP16KW_WAIT_NOACK_UB_CONF:
    case TP16KW_WAIT_NOACK1_CONF:
    case TP16KW_SEND_ACK:
    case TP16KW_WAIT_ACK_CONF:
    case TP16KW_WAIT_ACK_BLOCK_CONF: return true;
    default: return false;
  }
}

}  // namespace

bool CheckBlockTitle(uint8_t request, uint8_t response) {
  static const uint8_t kPairs[][2] = {
      {0x00, 0xF6}, {0x01, 0xFE}, {0x02, 0x09}, {0x02, 0xF5}, {0x03, 0xFD}, {0x04, 0xF5}, {0x04, 0xFD},
      {0x05, 0xFC}, {0x05, 0x09}, {0x06, 0x09}, {0x07, 0xFC}, {0x08, 0xFB}, {0x0C, 0xF9}, {0x10, 0xF6},
      {0x11, 0xF4}, {0x12, 0xF4}, {0x19, 0xEF}, {0x1A, 0xF9}, {0x1B, 0xFF}, {0x21, 0xE6}, {0x22, 0xE6},
      {0x27, 0xE8}, {0x28, 0xE7}, {0x29, 0xE7}, {0x29, 0x02}, {0x29, 0xF4}, {0x2A, 0xE6}, {0x2B, 0xEF},
      {0x2B, 0xFD}, {0x2B, 0x09}, {0x3D, 0x09}, {0x3D, 0xD7}, {0xD7, 0x3D},
  };
  for (const auto& pair : kPairs)
    if (pair[0] == request && pair[1] == response) return true;
  return false;
}

bool IsNoAck1(const uint8_t* f, uint8_t n) {
  LOG_Printf(LOG_ubLogSwitch, "IsNoAck1 Len %d, Data %02X %02X %02X %02X %02X %02X", n, f[0], n > 1 ? f[1] : 0,
             n > 2 ? f[2] : 0, n > 3 ? f[3] : 0, n > 4 ? f[4] : 0, n > 5 ? f[5] : 0);
  return n == 6 && (f[0] & 0x0F) == 0 && f[1] == 0x04 && f[3] == 0x0A && f[5] == 0x03 && f[2] != 0 &&
         f[4] == f[2] - 1;
}

uint8_t TP16KW_ubAppReq(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length, uint8_t testerPresent) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return 0;
  if (data == nullptr) length = 0;
  // Nothing of a block is under way when no request waits for the ECU's:
  // the connection is the tester's (the engine alone holds a request for
  // an answer still owed).
  if (b->TpState == TP16KW_WAIT_DATA_IND && b->frameCount == 0 && withoutRequest(b)) blockWithoutRequestDone(ch, b);
  if (b->TpState != TP16KW_OPENED && b->idleCollect == 0) return 0;
  return takeRequest(b, data, length, testerPresent);
}

void TP16KW_vSetInProcess(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  b->resultLength = 0;
  b->collectLength = 0;
  b->blockStart = 0;
  if (b->q82.CP_EnableConcatenation == 0) {
    b->error = TP16KW_E_BUSY;
    TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
  }
}

void TP16KW_vWaitNextBlock(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  clearExchange(b);
  b->idleLength = 0;
  b->testerPresent = 0;
  b->index = 0;
  b->collectLength = 0;
  b->blockStart = 0;
  b->frameCount = 0;
  b->idleCollect = 1;
  b->idleTitle = b->lastSentTitle;
  TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
}

uint32_t TP16KW_ulIdleRecords(const TP16KW_CONTROL* b) {
  uint32_t count = 0;
  for (uint32_t at = 0; at + 2 <= b->idleLength;) {
    uint16_t n = 0;
    std::memcpy(&n, b->idle + at, sizeof n);
    at += 2u + n;
    ++count;
  }
  return count;
}

uint32_t TP16KW_ulSelectIdleRecord(TP16KW_CONTROL* b, uint32_t i) {
  uint32_t at = 0;
  for (uint32_t k = 0; at + 2 <= b->idleLength; ++k) {
    uint16_t n = 0;
    std::memcpy(&n, b->idle + at, sizeof n);
    if (k == i) {
      if (n > TP16KW_BUFFER_SIZE || at + 2u + n > b->idleLength) return 0;
      std::memcpy(b->msg, b->idle + at + 2, n);
      return n;
    }
    at += 2u + n;
  }
  return 0;
}

void TP16KW_vBlockExpiry(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  switch (b->TpState) {
    case TP16KW_SEND_DATA: sendRequestFrame(ch, b); break;
    case TP16KW_WAIT_DATA_CONF:
    case TP16KW_WAIT_NOACK_UB_CONF:
    case TP16KW_WAIT_NOACK1_CONF:
    case TP16KW_WAIT_ACK_CONF:
    case TP16KW_WAIT_ACK_BLOCK_CONF:
      TP16KW_vSetState(b, TP16KW_OPENED, 0);
      b->error = TP16KW_E_DATA_CONF;
      break;
    case TP16KW_WAIT_DATA_ACK:
      if (b->RC_S < b->q82.CPM_XQTP_MNT) {
        b->RC_S += 1;
        b->SN = b->savedSN & 0x0F;
        b->index = b->snIndex[b->SN] <= b->reqLength ? b->snIndex[b->SN] : 0;
        b->frameCount = 0;
        if (b->blockCounter > 0) b->blockCounter -= 1;
        TP16KW_vSetState(b, TP16KW_SEND_DATA, 0);
      } else {
        b->error = TP16KW_E_NO_ANSWER;
        b->RC_S = 0;
        TP16KW_vSetState(b, TP16KW_OPENED, 0);
      }
      break;
    case TP16KW_WAIT_DATA_IND:
      if (b->frameCount > 0) PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);  // the rest of a block did not come
      if (withoutRequest(b)) {
        LOG_Printf(LOG_ubLogSwitch, "%p TP16KW no block of the ECU's without request", static_cast<void*>(ch));
        blockWithoutRequestDone(ch, b);
        break;
      }
      // Reported once: the wait ends with the error.
      b->error = TP16KW_E_NO_ANSWER;
      b->idleCollect = 0;
      TP16KW_vSetState(b, TP16KW_OPENED, 0);
      break;
    case TP16KW_SEND_NOACK_UB: sendNoAck(ch, b, b->blockCounter, TP16KW_WAIT_NOACK_UB_CONF); break;
    case TP16KW_SEND_NOACK1:
      sendNoAck(ch, b, static_cast<uint8_t>(b->blockCounter - 1), TP16KW_WAIT_NOACK1_CONF);
      break;
    case TP16KW_SEND_ACK:
      LOG_Printf(LOG_ubLogSwitch, "SendAck (SN=%d)", b->SN);
      b->txFrame[0] = static_cast<uint8_t>(0xB0 | (b->SN & 0x0F));
      send(ch, b, 1, TP16KW_WAIT_ACK_CONF);
      break;
    case TP16KW_SEND_ACK_BLOCK: sendAckBlock(ch, b); break;
    default: break;
  }
}

void TP16KW_vBlockCon(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t n) {
  switch (b->TpState) {
    case TP16KW_WAIT_DATA_CONF: {
      const uint8_t opcode = b->lastSentByte0 >> 4;
      b->snIndex[b->SN] = b->index;
      b->frameCount += 1;
      b->index = static_cast<uint16_t>(b->index + (n > 0 ? n - 1 : 0));
      b->SN = (b->SN + 1) & 0x0F;
      if (opcode == 3) {
        b->blockCounter += 1;
        b->index = 0;
        b->frameCount = 0;
        b->SN = 0;
        PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED);  // our block is out: the ECU's turn
        TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
      } else if (opcode == 2) {
        TP16KW_vSetState(b, TP16KW_SEND_DATA, b->t3Used);
      } else {
        if (opcode == 1) b->blockCounter += 1;
        TP16KW_vSetState(b, TP16KW_WAIT_DATA_ACK, TP16KW_ulDataWait(b));
      }
      break;
    }
    case TP16KW_WAIT_NOACK_UB_CONF: noAckConfirmed(b, false); break;
    case TP16KW_WAIT_NOACK1_CONF: noAckConfirmed(b, true); break;
    case TP16KW_WAIT_ACK_BLOCK_CONF:
      b->noAck1Count += 1;
      b->frameCount = 0;
      b->SN = 0;
      b->blockCounter += 1;
      if (!asksAck(b->lastSentByte0)) {
        TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
        if (b->resultAfterAck != 0) b->error = TP16KW_E_RESULT;
        b->resultAfterAck = 0;
      } else {
        b->SN = 1;
        TP16KW_vSetState(b, TP16KW_WAIT_DATA_ACK, TP16KW_ulDataWait(b));
      }
      break;
    case TP16KW_WAIT_ACK_CONF: ackConfirmed(ch, b); break;
    default: break;
  }
}

void TP16KW_vBlockInd(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* f, uint8_t n, uint32_t time) {
  switch (b->TpState) {
    case TP16KW_WAIT_DATA_ACK:
      if (f[0] == (0xB0 | b->SN)) {
        LOG_Printf(LOG_ubLogSwitch, "   Receive ACK and ReceiverReady");
        b->frameCount = 0;
        if ((b->lastSentByte0 >> 4) == 1) {
          LOG_Printf(LOG_ubLogSwitch, "   EndOfMessage");
          if (b->concatenation == 0) {
            b->collectLength = 0;
            b->blockStart = 0;
          }
          b->SN = 0;
          if (b->resultAfterAck != 0) b->error = TP16KW_E_RESULT;
          b->resultAfterAck = 0;
          PDU_vLayerEvent(ch, PDU_EVENT_CONFIRMED);  // our block is out: the ECU's turn
          TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND,
                           b->t4Used == 0xFF ? TP16KW_TIME_NEVER : b->q82.CPM_XQTP_TRespTolerance + b->t4Used);
          if (!withoutRequest(b)) PDU_vRetriggerApplTimer(ch);
        } else {
          b->savedSN = b->SN;
          b->snIndex[b->SN] = b->index;
          TP16KW_vSetState(b, TP16KW_SEND_DATA, 0);
        }
      } else if (f[0] == (0x90 | b->SN)) {
        LOG_Printf(LOG_ubLogSwitch, "   Receive ACK and ReceiverNotReady");
        TP16KW_vSetState(b, TP16KW_WAIT_DATA_ACK, TP16KW_ulDataWait(b));
      }
      break;
    case TP16KW_WAIT_DATA_IND:
      if (withoutRequest(b)) blockWithoutRequest(ch, b, f, n);
      else answerFrame(ch, b, f, n, time);
      break;
    default: break;
  }
}

bool TP16KW_bEndExchange(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  if (!owesBlock(b)) return false;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16KW exchange ended in state %d: it goes on without request",
             static_cast<void*>(ch), b->TpState);
  const uint8_t s = b->TpState;
  const bool receiving = s == TP16KW_WAIT_DATA_IND || s == TP16KW_SEND_ACK || s == TP16KW_WAIT_ACK_CONF;
  b->error = 0;
  b->testerPresent = 0;
  clearPending(b);
  // A block of the ECU's under way: its start is reported now, and from
  // here on its end, whole or not, is.
  if (receiving && b->frameCount > 0 && b->blockComplete == 0) PDU_vLayerEvent(ch, PDU_EVENT_BEGUN);
  return true;
}
