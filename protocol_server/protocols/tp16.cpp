// TP1.6: the control block, the connection set-up, the clear-down, reset
// and result fetch. The message transfer (states 19 to 26 and 30 to 33)
// lives in tp16_msg.cpp.
#include "protocol_server/protocols/tp16.h"

#include <cstring>
#include <new>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp_connection.h"

namespace {

// Registering, removing and queueing have to name the same channel type, or an identifier inserted
// here would not be found again on removal.
constexpr uint8_t kChannelType = 5;

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }
void* vp(const void* p) { return const_cast<void*>(p); }

// Relies on the numeric order of the states: the clear-down states lie between the two ranges and
// must not count as open. A new state has to be placed with this and the other range tests in
// mind.
bool isOpenState(uint8_t s) { return (s >= TP16_OPENED && s <= TP16_WAIT_ACK_CONF) || s >= TP16_SEND_ACK_AND_DIR_CHANGE; }
bool isDisconnecting(uint8_t s) { return s >= TP16_WAIT_DC_ECU && s <= TP16_WAIT_DC_CONF; }

// A frame that asks for an acknowledgement (opcodes 0 and 1).
bool asksAck(uint8_t byte0) { return (byte0 >> 4) <= 1; }
// Shifted into the high half of the first byte this gives 0x30 or 0x10. asksAck is false for the
// first and true for the second, which is how TP16_vCanCon later knows whether an acknowledgement
// is due.
uint8_t lastOpcode(const TP16_CONTROL* b) { return b->cp.CPM_XQTP_LastFrameNoAck != 0 ? 3 : 1; }

void release(PROT_CHANNEL* ch, TP16_CONTROL* b) { TPC_vUnlock(ch, &b->lockedId); }

// Ends a set-up without sending a disconnect frame. Registered receive identifiers are not touched
// here; the next set-up request clears them all before it inserts its own.
void closeWithError(PROT_CHANNEL* ch, TP16_CONTROL* b, int32_t error) {
  TP16_vSetState(b, TP16_CLOSED, 0);
  release(ch, b);
  b->error = error;
}

// The frame must be queued before the state changes, because TP16_vTransmit picks the set-up or
// the connection identifier from the current state. The confirmation then has TConf to arrive.
void send(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t length, uint8_t next) {
  TP16_vTransmit(ch, length);
  TP16_vSetState(b, next, b->cp.CPM_XQTP_TConf);
}

// The low half carries the number of the frame expected next, so with SN at 1 the byte is 0xB1.
void sendAck(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t next) {
  b->txFrame[0] = static_cast<uint8_t>(0xB0 | (b->SN & 0x0F));
  send(ch, b, 1, next);
}

void removeSetupId(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  if (b->CPM_XQTP_PhysRespIdSetup == TP16_ID_NONE) return;
  if (can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup))
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 Removed CAN-ID: %4lX for Setup", vp(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
}

void removeConnectionId(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  if (b->CPM_XQTP_PhysRespIdCon != TP16_ID_NONE) can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdCon);
}

void finalize(PROT_CHANNEL* ch) {
  if (ch->link != nullptr) PDU_vFinalizeCops(ch->link, ch);
}

// An error during set-up that ends the attempt through our own disconnect
// request; the flag keeps the clear-down from reporting success over it.
void internalDisconnect(PROT_CHANNEL* ch, TP16_CONTROL* b, int32_t error) {
  // Error and flag come before the request because TP16_vDisConReq may close the connection within
  // the call, as it does in TP16_WAIT_CA_IND, and TP16_vClearDownDone then looks at the flag to
  // leave this error standing.
  b->error = error;
  b->internalDisconnect = 1;
  TP16_vDisConReq(ch);
}

// Not-ready answers during set-up: two restart the wait, the third ends it.
void notReady(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  // No set-up step resets the counter on success, so the two tolerated answers are shared by all
  // waits of one set-up.
  if (b->notReady < 2) {
    b->notReady += 1;
    TP16_vSetState(b, b->TpState, TP16_ulDataWait(b));
    return;
  }
  b->notReady = 0;
  internalDisconnect(ch, b, TP16_E_SETUP);
}

// Takes the ECU's key bytes and builds the first six bytes of the set-up result in the buffer.
// Byte 4 stays 0 until invertedAddress fills it in. TP16_vOpened later sets the length to 7, of
// which TP16_ubAppInd reports 6.
void keyBytes(TP16_CONTROL* b, const uint8_t* d) {
  b->SN = (b->SN + 1) & 0x0F;
  b->keyByte1 = d[2];
  b->keyByte2 = d[3];
  const uint8_t cls = TP16_ubKeyWordClass(d[2], d[3]);
  b->keyRefused = cls != 2;
  if (cls == 2) {
    std::memset(b->buffer, 0, 6);
    b->buffer[0] = d[1];
    b->buffer[1] = b->cp.CPM_XQTP_5BaudAddress;
    b->buffer[2] = d[2];
    b->buffer[3] = d[3];
    b->buffer[5] = 2;
    // Marks the buffer as a set-up result, so that TP16_ubAppInd does not read a KW2000 header
    // length out of its first byte.
    b->resultHeader = 1;
  }
  // The acknowledgement goes out even for refused key bytes; TP16_vCanCon looks at keyRefused once
  // that frame is confirmed and disconnects then. Without an acknowledgement to send, the refusal
  // is acted on here.
  if (asksAck(d[0])) {
    TP16_vSetState(b, TP16_SEND_KEYBYTES_ACK, b->cp.CPM_XQTP_TAck);
  } else if (b->keyRefused) {
    b->error = TP16_E_UNEXPECTED;
    TP16_vSetState(b, TP16_SEND_DC, 0);
  } else {
    TP16_vSetState(b, TP16_SEND_KEYINV, b->t3Used);
  }
}

// Handles the answer to the set-up request, whose first byte has to be our tester address. A high
// half of 9 there means not ready; any other value ends the attempt with a disconnect frame.
// Frames under three bytes are ignored and the wait runs on.
void setupAnswer(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  if (n < 3) return;
  if (d[0] != b->cp.CPM_XQTP_TesterAddr) {
    if ((d[0] >> 4) == 0x9) {
      notReady(ch, b);
    } else {
      b->error = TP16_E_UNEXPECTED;
      TP16_vSetState(b, TP16_SEND_DC, 0);
    }
    return;
  }
  if (d[1] == 0xD0) {
    b->ecuIdByte = d[2];
    // In comfort mode the ECU's connection identifier is not known beforehand: it is the base of
    // the bus class plus the third byte of this answer.
    if (b->CPM_XQTP_ComfortDiag == 1) {
      const uint32_t base = TP16_ulComfortRespBase(b->cp.CPM_XQTP_BusTypeClass);
      if (base == 0) b->error = TP16_E_FAILED;
      else b->CPM_XQTP_PhysRespIdCon = base + d[2];
    }
    removeSetupId(ch, b);
    if (b->CPM_XQTP_PhysRespIdCon != TP16_ID_NONE &&
        can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdCon))
      LOG_Printf(LOG_ubLogSwitch, "%p TP16 Inserted CAN-ID: %4lX for Connection  ", vp(ch),
                 ul(b->CPM_XQTP_PhysRespIdCon));
    finalize(ch);
    TP16_vSetState(b, TP16_SEND_CS, b->cp.CPM_XQTP_TSendCs);
  } else if (d[1] == 0xD6 || d[1] == 0xD7 || d[1] == 0xD8) {
    // A refusal needs no further attempts: the timer is made due at once and the attempt counter
    // set to its limit, so the next TP16_vTask finds every attempt used up and closes with
    // TP16_E_SETUP.
    TP16_vSetState(b, b->TpState, 0);
    b->RC_E = b->cp.CPM_XQTP_MNTC;
    removeSetupId(ch, b);
  }
}

// Settles the block size and the times for this connection from the ECU's answer and our
// overrides. Frames that are neither not-ready nor a full 0xA1 answer of six bytes are ignored,
// and the wait goes on.
void parameterResponse(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  if ((d[0] >> 4) == 0x9) {
    notReady(ch, b);
    return;
  }
  if (d[0] != 0xA1 || n < 6) return;
  const comparam_P89& cp = b->cp;
  b->blockSizeUsed = cp.CPM_XQTP_BlockSizeOverride != 0 ? cp.CPM_XQTP_BlockSizeValue : d[1];
  // 0xFF is kept as it is and wins over the override; it must not go through the decoder, which
  // would turn it into an ordinary time.
  if (d[3] == 0xFF) b->t2Used = 0xFF;
  else b->t2Used = cp.CPM_XQTP_T2Override != 0 ? cp.CPM_XQTP_T2Value : TP_ulDecodeTime(d[3]);
  const uint32_t ecuT3 = TP_ulDecodeTime(d[4]);
  const uint32_t t3Value = cp.CPM_XQTP_T3Value;
  // Override 1 forces our value, 2 takes the longer of both, anything else follows the ECU. With
  // 50 of ours and 100 from the ECU, mode 2 gives 100 and mode 1 gives 50.
  if (cp.CPM_XQTP_T3Override == 1) b->t3Used = t3Value;
  else if (cp.CPM_XQTP_T3Override == 2) b->t3Used = t3Value > ecuT3 ? t3Value : ecuT3;
  else b->t3Used = ecuT3;
  if (d[5] == 0xFF) b->t4Used = 0xFF;
  else b->t4Used = cp.CPM_XQTP_T4Override != 0 ? cp.CPM_XQTP_T4Value : TP_ulDecodeTime(d[5]);
  TP16_vSetState(b, TP16_SEND_5BAUD, b->t3Used);
}

// An acknowledgement wait of the initialisation (states 9 and 15).
void initAck(TP16_CONTROL* b, uint8_t d0, uint8_t next, uint8_t repeat) {
  // SN was advanced when our frame was confirmed, so at SN 1 the byte 0xB1 accepts it, 0xB0 asks
  // for it again after T3, and 0x90 restarts the wait. The mask makes the number before 0 come out
  // as 15. A repetition asked for this way is not counted in RC_S.
  if (d0 == (0xB0 | b->SN)) {
    b->SN = 0;
    TP16_vSetState(b, next, TP16_ulWait(b));
  } else if (d0 == (0xB0 | ((b->SN - 1) & 0x0F))) {
    TP16_vSetState(b, repeat, b->t3Used);
  } else if (d0 == 0x90) {
    TP16_vSetState(b, b->TpState, TP16_ulWait(b));
  }
}

void invertedAddress(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n) {
  LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd TP16_WAIT_ADRINV_IND ReceivedData[0]= %2X, protChannel->SN = %d",
             d[0], b->SN);
  if ((d[0] >> 4) == 0x9) {
    notReady(ch, b);
    return;
  }
  // Completes the set-up result that keyBytes began; a frame of one byte leaves the 0 put there.
  if (n >= 2) b->buffer[4] = d[1];
  if (!asksAck(d[0])) {
    TP16_vOpened(ch);
    return;
  }
  // A longer frame that wants an acknowledgement is taken as the key bytes once more. keyBytes
  // clears the buffer when it accepts them, so the byte stored just above does not outlive it.
  if (n >= 4) {
    keyBytes(b, d);
    return;
  }
  b->SN = (b->SN + 1) & 0x0F;
  // The connection counts as open only after this acknowledgement is confirmed, which TP16_vCanCon
  // handles.
  TP16_vSetState(b, TP16_SEND_ADRINV_ACK, b->cp.CPM_XQTP_TAck);
}

// The ECU's disconnect frame.
void ecuDisconnect(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  // Three cases by state: the end of a clear-down we started, including one where both disconnect
  // frames crossed; an ECU giving up during the initialisation; and a connection lost. The state
  // is read here, so it may be set to closed only at the end.
  if (b->TpState == TP16_WAIT_DC_ECU || b->disconnectSent != 0) {
    TP16_vClearDownDone(b, true);  // the clear-down we asked for
  } else if (b->TpState >= TP16_WAIT_CA_IND && b->TpState <= TP16_WAIT_ADRINV_ACK_CONF) {
    b->error = TP16_E_ECU_DC_SETUP;
  } else {
    b->error = TP16_E_LOST;
  }
  removeConnectionId(ch, b);
  release(ch, b);
  LOG_Printf(LOG_ubLogSwitch, "%p Deleted CAN-ID (2) for Connection %4lX ", vp(ch), ul(b->CPM_XQTP_PhysRespIdCon));
  LOG_Printf(LOG_ubLogSwitch, "PDU_FinalizeTP16Cops");
  finalize(ch);
  TP16_vSetState(b, TP16_CLOSED, 0);
}

void sendSetupRequest(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  // Identifiers left from an earlier connection or attempt go first, so that only the set-up
  // answer can arrive in this phase.
  can_removeAllRxID(kChannelType, ch);
  LOG_Printf(LOG_ubLogSwitch, "%p Deleted all CAN-ID ", vp(ch));
  b->SN = 0;
  if (b->CPM_XQTP_PhysRespIdSetup != TP16_ID_NONE &&
      can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdSetup))
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 Inserted CAN-ID: %4lX for Setup", vp(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
  b->txFrame[0] = b->cp.CPM_XQTP_DestAddr;
  b->txFrame[1] = 0xC0;
  // Only the low byte of the connection identifier travels: 0x740 is sent as 0x40.
  b->txFrame[2] = static_cast<uint8_t>(b->CPM_XQTP_PhysReqIdCon);
  send(ch, b, 3, TP16_WAIT_CHS_CONF);
}

// Offers our block size and times. Overrides of block size, T1 and a forced T3 already show in the
// request; those of T2 and T4 take effect when parameterResponse evaluates the answer.
void sendParameterRequest(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  const comparam_P89& cp = b->cp;
  b->txFrame[0] = 0xA0;
  b->txFrame[1] = cp.CPM_XQTP_BlockSizeOverride != 0 ? cp.CPM_XQTP_BlockSizeValue : cp.CPM_XQTP_BlockSize;
  b->txFrame[2] = TP_ubEncodeTime(cp.CPM_XQTP_T1Override != 0 ? cp.CPM_XQTP_T1Value : cp.CPM_XQTP_T1);
  b->txFrame[3] = TP_ubEncodeTime(cp.CPM_XQTP_T2);
  b->txFrame[4] = TP_ubEncodeTime(cp.CPM_XQTP_T3Override == 1 ? cp.CPM_XQTP_T3Value : cp.CPM_XQTP_T3);
  b->txFrame[5] = TP_ubEncodeTime(cp.CPM_XQTP_T4);
  send(ch, b, 6, TP16_WAIT_CS_CONF);
}

// Repetition or failure of an unanswered initialisation frame.
void repeatOrFail(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t repeat, int32_t error) {
  // MNT counts repetitions, not transmissions: with MNT at 2 the frame goes out again twice, three
  // times in all, before the channel closes with the caller's error.
  if (b->RC_S < b->cp.CPM_XQTP_MNT) {
    TP16_vSetState(b, repeat, 0);
    b->RC_S += 1;
    return;
  }
  b->RC_S = 0;
  closeWithError(ch, b, error);
}

// Runs when the state timer has expired. In a SEND state that means the pause is over and the
// frame goes out now; in a WAIT state it means that the awaited confirmation or answer did not
// come in time. States not listed belong to the message transfer.
void expiry(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  const comparam_P89& cp = b->cp;
  switch (b->TpState) {
    case TP16_SEND_CHS: sendSetupRequest(ch, b); break;
    case TP16_WAIT_CHS_CONF:
    case TP16_WAIT_CS_CONF:
    case TP16_WAIT_5BAUD_CONF:
    case TP16_WAIT_KEYBYTES_ACK_CONF:
    case TP16_WAIT_KEYINV_CONF:
    // A frame that never got onto the bus is not repeated; the set-up ends here.
    case TP16_WAIT_ADRINV_ACK_CONF: closeWithError(ch, b, TP16_E_NOT_CONFIRMED); break;
    case TP16_WAIT_CHA_IND:
      LOG_Printf(LOG_ubLogSwitch, "%p RC_E=%d", vp(ch), b->RC_E);
      if (b->RC_E < cp.CPM_XQTP_MNTC) {
        TP16_vSetState(b, TP16_SEND_CHS, 0);
        b->RC_E += 1;
      } else {
        // Every attempt is used up: the channel closes instead of starting
        // the attempts again behind the engine's back.
        b->RC_E = 0;
        can_removeAllRxID(kChannelType, ch);
        closeWithError(ch, b, TP16_E_SETUP);
      }
      break;
    case TP16_SEND_CS: sendParameterRequest(ch, b); break;
    case TP16_WAIT_CA_IND:
      // RC_E is the counter the set-up request used, so attempts spent there are gone here. With
      // MNTC at 3 and one already used, the parameter request is repeated twice.
      if (b->RC_E < cp.CPM_XQTP_MNTC) {
        TP16_vSetState(b, TP16_SEND_CS, 0);
        b->RC_E += 1;
      } else {
        LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_CA_IND", vp(ch));
        TP16_vSetState(b, TP16_SEND_DC, 0);
        b->error = TP16_E_SETUP;
        // Keeps the clear-down from replacing TP16_E_SETUP when the disconnect frame is confirmed;
        // unconfirmed, the error becomes TP16_E_FAILED.
        b->internalDisconnect = 1;
        b->RC_E = 0;
      }
      break;
    case TP16_SEND_5BAUD:
      // A repetition must carry the same sequence number as the first transmission, so the count
      // starts from 0 each time.
      b->SN = 0;
      b->txFrame[0] = static_cast<uint8_t>(lastOpcode(b) << 4);
      b->txFrame[1] = cp.CPM_XQTP_5BaudAddress;
      send(ch, b, 2, TP16_WAIT_5BAUD_CONF);
      break;
    case TP16_WAIT_5BAUD_ACK: repeatOrFail(ch, b, TP16_SEND_5BAUD, TP16_E_REPEAT); break;
    case TP16_WAIT_KEYBYTES_IND: closeWithError(ch, b, TP16_E_SETUP); break;
    case TP16_SEND_KEYBYTES_ACK:
      LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_SEND_KEYBYTES_ACK): 0x%02X", 0xB0 | b->SN);
      sendAck(ch, b, TP16_WAIT_KEYBYTES_ACK_CONF);
      break;
    case TP16_SEND_KEYINV:
      b->SN = 0;
      b->txFrame[0] = static_cast<uint8_t>(lastOpcode(b) << 4);
      // The complement is computed as int, so it is cut back to one byte: 0x8F becomes 0x70.
      b->txFrame[1] = static_cast<uint8_t>(~b->keyByte2);
      LOG_Printf(LOG_ubLogSwitch, "TP16_vTask (TP16_SEND_KEYINV): 0x%02X 0x%02X", b->txFrame[0], b->txFrame[1]);
      send(ch, b, 2, TP16_WAIT_KEYINV_CONF);
      break;
    case TP16_WAIT_KEYINV_ACK: repeatOrFail(ch, b, TP16_SEND_KEYINV, TP16_E_REPEAT); break;
    // Without the inverted address the inverted key byte is sent again, since that is the frame
    // the ECU should have answered.
    case TP16_WAIT_ADRINV_IND: repeatOrFail(ch, b, TP16_SEND_KEYINV, TP16_E_SETUP); break;
    case TP16_SEND_ADRINV_ACK: sendAck(ch, b, TP16_WAIT_ADRINV_ACK_CONF); break;
    case TP16_WAIT_DC_ECU:
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_DC_ECU  -- No ECU DC received, now sending own DC", vp(ch));
      TP16_vSetState(b, TP16_SEND_DC, 0);
      break;
    case TP16_SEND_DC:
      b->txFrame[0] = 0xA8;
      b->length = 1;
      // From here on a disconnect frame from the ECU counts as the end of our own clear-down, not
      // as a lost connection.
      b->disconnectSent = 1;
      send(ch, b, 1, TP16_WAIT_DC_CONF);
      break;
    case TP16_WAIT_DC_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_WAIT_DC_CONF --> PDU_XTRA_ERR_XQTP2_TP_DISCONNECT_BUSERR", vp(ch));
      // The connection is given up even though the disconnect frame was not confirmed: identifier
      // and lock are returned as in a normal close, but the end is reported as a failure.
      TP16_vSetState(b, TP16_CLOSED, 0);
      removeConnectionId(ch, b);
      LOG_Printf(LOG_ubLogSwitch, "%p Deleted CAN-ID for Connection %4lX (1)", vp(ch), ul(b->CPM_XQTP_PhysRespIdCon));
      release(ch, b);
      finalize(ch);
      TP16_vClearDownDone(b, false);
      break;
    case TP16_CLOSED:
    case TP16_OPENED:
      if (b->rxInMessage != 0) {
        // The rest of a message without request did not come.
        PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
        b->rxInMessage = 0;
        b->index = 0;
      }
      break;
    default: TP16_vDataExpiry(ch, b); break;
  }
}

// A set-up whose StartComm has ended is not finished by the layer on its
// own: its answer would be nobody's, and the engine would hand it to the
// next ComPrimitive as that one's result. Once the ECU has answered the
// set-up request it holds a connection channel for us, which is cleared
// down; nothing of either end is reported.
void abandonSetup(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  TP16_ClearParams(b);
  // TP16_ClearParams does not cover this flag; left set, the clear-down would still report an end
  // to a ComPrimitive that is gone.
  b->reportClose = 0;
  if (b->TpState >= TP16_SEND_CS) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_ResetCom during the set-up: connection cleared down", vp(ch));
    TP16_vSetState(b, TP16_SEND_DC, 0);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_ResetCom during the set-up: set-up given up", vp(ch));
  can_removeAllRxID(kChannelType, ch);
  release(ch, b);
  // No timer is left running, so the channel stays quiet until the next connection request.
  TP16_vSetState(b, TP16_CLOSED, TP16_TIME_STOP);
}

}  // namespace

TP16_CONTROL* TP16_pBlock(PROT_CHANNEL* ch) {
  return ch != nullptr ? static_cast<TP16_CONTROL*>(ch->controlBlock) : nullptr;
}

// Two time-outs on the same base: this one adds TSetup and guards most set-up answers,
// TP16_ulDataWait adds T1 and also restarts the wait after a not-ready answer.
uint32_t TP16_ulWait(const TP16_CONTROL* b) { return b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_TSetup; }
uint32_t TP16_ulDataWait(const TP16_CONTROL* b) { return b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_T1; }

// Every change of state with a time goes through here. A time of 0 makes the state due at the next
// TP16_vTask, which is how a SEND state gets its frame out. Naming the current state again
// restarts its timer.
void TP16_vSetState(TP16_CONTROL* b, uint8_t state, uint32_t time) {
  if (b->TpState != state)
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 state changes. %d -> %d (time: %lu, %lu)", static_cast<void*>(b),
               b->TpState, state, time == TP16_TIME_STOP ? ul(0xFFFFFFFFu) : ul(time == TP16_TIME_KEEP ? 0 : time), 0ul);
  b->TpState = state;
  if (time == TP16_TIME_STOP) {
    TIMER_vClear(&b->stateTimer);
  } else if (time == TP16_TIME_KEEP) {
    // Keeping the time of a stopped timer would leave the new state without any expiry, so it is
    // made due at once instead.
    if (b->stateTimer.state == TIMER_STOPPED) TIMER_vStart(&b->stateTimer, 0);
  } else {
    TIMER_vStart(&b->stateTimer, time);
  }
}

void TP16_vTransmit(PROT_CHANNEL* ch, uint8_t length) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  const uint32_t id = b->TpState == TP16_SEND_CHS ? b->CPM_XQTP_PhysReqIdSetup : b->CPM_XQTP_PhysReqIdCon;
  // The confirmation carries no frame data to TP16_vCanCon, so the first byte is kept for it to
  // tell whether an acknowledgement follows.
  b->lastSentByte0 = b->txFrame[0];
  // A frame that could not be queued is only logged; for those sent through send() the
  // confirmation time-out then ends the wait.
  if (!TPC_bQueueFrame(ch, kChannelType, id, b->CPM_XQTP_PhysIdFormat == 2, b->txFrame, length))
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_vTransmit: frame %03lX not queued", vp(ch), ul(id));
  LogCANData("TP16_vTransmit", length, ch, b->txFrame);
}

void TP16_vOpened(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  TP16_vSetState(b, TP16_OPENED, b->t3Used);
  b->error = TP16_E_CONNECTED;
  b->disconnectSent = 0;
  // Six result bytes plus one, because TP16_ubAppInd takes one off for a checksum.
  b->length = 7;
}

// Decides who learns of the end of a connection. After an internal disconnect the earlier error
// stays, a StopComm gets a result or a failure, and otherwise nothing is reported. Both flags are
// used up, so a second call reports nothing.
void TP16_vClearDownDone(TP16_CONTROL* b, bool confirmed) {
  if (b->internalDisconnect != 0) {
    b->internalDisconnect = 0;
    if (confirmed) LOG_Printf(LOG_ubLogSwitch, "TP16 internal disconnect occurs");
    else b->error = TP16_E_FAILED;
  } else if (b->reportClose != 0) {
    // Length 1 is the mark for a clear-down without data; TP16_ubAppInd passes it on as 1 instead
    // of taking off a checksum byte.
    b->length = 1;
    b->error = confirmed ? TP16_E_RESULT : TP16_E_FAILED;
  } else {
    // The engine cleared the connection down after a failed request and
    // has reported that already: its end is nobody's answer (a request
    // queued behind the failed one must not take it for its own).
    b->length = 0;
    b->error = 0;
  }
  b->reportClose = 0;
}

// The orderly close, for a confirmed disconnect frame and for the states in which TP16_vDisConReq
// closes without sending one.
void TP16_vCloseConnection(PROT_CHANNEL* ch, TP16_CONTROL* b) {
  TP16_vClearDownDone(b, true);
  LOG_Printf(LOG_ubLogSwitch, "PDU_FinalizeTP16Cops");
  finalize(ch);
  removeConnectionId(ch, b);
  release(ch, b);
  LOG_Printf(LOG_ubLogSwitch, "%p Deleted CAN-ID (2) for Connection %4lX ", vp(ch), ul(b->CPM_XQTP_PhysRespIdCon));
  TP16_vSetState(b, TP16_CLOSED, 0);
}

// Returns 0 also when the channel already has a block, which is then left as it is, and -1 when
// there is no memory.
int32_t TP16_iCreate(PROT_CHANNEL* ch) {
  if (ch->controlBlock != nullptr) return 0;
  auto* b = new (std::nothrow) TP16_CONTROL();
  if (b == nullptr) return -1;
  comparam_vLoadDefaults(comparam_setP89, reinterpret_cast<uint8_t*>(&b->cp));
  b->error = 0;
  TP16_ClearParams(b);
  b->URID = TP16_URID_UNSET;
  // The new block is zeroed, but 0 is a valid CAN identifier, so the lock and both response
  // identifiers need the explicit none value.
  b->lockedId = TP16_ID_NONE;
  b->CPM_XQTP_PhysRespIdCon = TP16_ID_NONE;
  b->CPM_XQTP_PhysRespIdSetup = TP16_ID_NONE;
  b->blockSizeUsed = b->cp.CPM_XQTP_BlockSize;
  ch->controlBlock = b;
  return 0;
}

void TP16_vDestroy(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  // The identifier to unlock is stored in the block, so the lock has to go back before the block
  // is deleted.
  release(ch, b);
  delete b;
  ch->controlBlock = nullptr;
}

// Clears counters, flags and the pending result. State, timer, lock, identifiers and the agreed
// times are left alone, so callers must set those themselves where needed.
void TP16_ClearParams(TP16_CONTROL* b) {
  b->error = 0;
  b->notReady = 0;
  b->RC_E = 0;
  b->RC_S = 0;
  b->SN = 0;
  b->blockCounter = 0;
  b->index = 0;
  b->joinState = 0;
  b->joinedMessage = 0;
  b->continuation = 0;
  b->lastFrameLength = 0;
  b->disconnectSent = 0;
  b->skipNextReset = 0;
  b->internalDisconnect = 0;
  b->keepAliveCrossed = 0;
  b->rxInMessage = 0;
  b->joinMarker = 0;
}

void TP16_vInitCom(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  TIMER_vClear(&b->stateTimer);
  TP16_ClearParams(b);
  b->TpState = TP16_CLOSED;
  b->error = 0;
  b->rc21Pending = 0;
  b->rc23Pending = 0;
  b->rc78Pending = 0;
  // A lock still held from an earlier connection is given back, so that
  // the next connect can take it again.
  release(ch, b);
  b->joinMarker = 0;
}

void TP16_vSetComParams(PROT_CHANNEL* ch, const comparam_P89* set) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr || set == nullptr) return;
  std::memcpy(&b->cp, set, sizeof b->cp);
  // An open connection goes on with the block size agreed with the ECU; below that the new setting
  // applies straight away.
  if (b->TpState < TP16_OPENED) b->blockSizeUsed = b->cp.CPM_XQTP_BlockSize;
  LOG_Printf(LOG_ubLogSwitch, "TP16_vSetComParams");
}

// Takes the entry only at its exact length and only below TP16_OPENED: the transfer and the
// clear-down still send on and remove the identifiers in the block. Numbers are big-endian, four
// bytes each, at offsets 0, 8, 12, 16 and 20.
void TP16_SetURID(PROT_CHANNEL* ch, const uint8_t* e, uint32_t length) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  if (e == nullptr || length != TP16_URID_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID bad len, got %u, expected %u", length, TP16_URID_LENGTH);
    return;
  }
  if (b->TpState >= TP16_OPENED) {
    LOG_Printf(LOG_ubLogSwitch,
               "TP16_SetURID do not change URID params such as CPM_XQTP_PhysReqIdCon, because of active comm");
    return;
  }
  b->URID = TPC_ulReadBE32(e);
  b->uridOpaque[0] = e[4];
  b->uridOpaque[1] = e[5];
  b->CPM_XQTP_ComfortDiag = e[6];
  b->CPM_XQTP_PhysIdFormat = e[7];
  b->CPM_XQTP_PhysReqIdCon = TPC_ulReadBE32(e + 8);
  b->CPM_XQTP_PhysReqIdSetup = TPC_ulReadBE32(e + 12);
  b->CPM_XQTP_PhysRespIdCon = TPC_ulReadBE32(e + 16);
  b->CPM_XQTP_PhysRespIdSetup = TPC_ulReadBE32(e + 20);
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_ComfortDiag     for channel %p  = %04X", vp(ch),
             b->CPM_XQTP_ComfortDiag);
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_PhysIdFormat    for channel %p  = %04X", vp(ch),
             b->CPM_XQTP_PhysIdFormat);
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdCon    for channel %p  = %04lX", vp(ch),
             ul(b->CPM_XQTP_PhysReqIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdCon   for channel %p  = %04lX", vp(ch),
             ul(b->CPM_XQTP_PhysRespIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdSetup  for channel %p  = %04lX", vp(ch),
             ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdSetup for channel %p  = %04lX", vp(ch),
             ul(b->CPM_XQTP_PhysRespIdSetup));
}

// Writes the layout TP16_SetURID reads, but from the current values: in comfort mode the
// identifiers are those worked out for the connection, not those of the entry. A larger buffer is
// accepted; 0 means nothing was written.
uint32_t TP16_GetURID(PROT_CHANNEL* ch, uint8_t* out, uint32_t size) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr || out == nullptr) return 0;
  if (size < TP16_URID_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "TP16_GetURID bad len, got %u, expected %u", size, TP16_URID_LENGTH);
    return 0;
  }
  TPC_vWriteBE32(out, b->URID);
  out[4] = b->uridOpaque[0];
  out[5] = b->uridOpaque[1];
  out[6] = b->CPM_XQTP_ComfortDiag;
  out[7] = b->CPM_XQTP_PhysIdFormat;
  TPC_vWriteBE32(out + 8, b->CPM_XQTP_PhysReqIdCon);
  TPC_vWriteBE32(out + 12, b->CPM_XQTP_PhysReqIdSetup);
  TPC_vWriteBE32(out + 16, b->CPM_XQTP_PhysRespIdCon);
  TPC_vWriteBE32(out + 20, b->CPM_XQTP_PhysRespIdSetup);
  return TP16_URID_LENGTH;
}

uint8_t TP16_vConReq(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return 0;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_vConReq", vp(ch));
  // A connection that is already open is kept: the state becomes TP16_OPENED, due at once, and no
  // frame is sent. During a set-up or clear-down the request is rejected.
  if (isOpenState(b->TpState)) {
    TP16_vSetState(b, TP16_OPENED, 0);
    b->error = 0;
    return 1;
  }
  if (b->TpState != TP16_CLOSED) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_WARN: connection request rejected. (actual state: %d)", vp(ch), b->TpState);
    return 0;
  }
  const comparam_P89& cp = b->cp;
  // Comfort mode derives three of the identifiers from the addresses and the bus class; the fourth
  // comes with the ECU's answer. Otherwise those of the URID entry are used and the request
  // identifier has to be locked first.
  if (b->CPM_XQTP_ComfortDiag == 1) {
    TP16_IDS ids{};
    const uint8_t r = TP16_ubComfortIds(ch, cp.CPM_XQTP_BusTypeClass, cp.CPM_XQTP_DestAddr, cp.CPM_XQTP_TesterAddr, &ids);
    if (r == TP16_COMFORT_BAD_CLASS) {
      b->error = TP16_E_FAILED;
      return 0;
    }
    if (r == TP16_COMFORT_NO_ID) {
      b->error = TP16_E_COMFORT0 + cp.CPM_XQTP_BusTypeClass;
      return 0;
    }
    b->CPM_XQTP_PhysReqIdSetup = ids.reqSetup;
    b->CPM_XQTP_PhysRespIdSetup = ids.respSetup;
    b->CPM_XQTP_PhysReqIdCon = ids.reqCon;
  } else if (!TPC_bLock(ch, b->CPM_XQTP_PhysReqIdCon, &b->lockedId)) {
    b->error = TP16_E_FAILED;
    return 0;
  }
  // Recorded for both ways, since release() works from this field whichever branch was taken.
  b->lockedId = b->CPM_XQTP_PhysReqIdCon;
  LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_Comfortdiag:     %4X ", b->CPM_XQTP_ComfortDiag);
  if (b->CPM_XQTP_ComfortDiag == 1) {
    LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_TesterAddr:      %4X ", cp.CPM_XQTP_TesterAddr);
    LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_DestAddr:        %4X ", cp.CPM_XQTP_DestAddr);
    LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_BusTypeClass:    %4X ", cp.CPM_XQTP_BusTypeClass);
  }
  LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_PhysReqIdSetup:  %4lX ", ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_PhysRespIdSetup: %4lX ", ul(b->CPM_XQTP_PhysRespIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16 CPM_XQTP_PhysReqIdCon:    %4lX ", ul(b->CPM_XQTP_PhysReqIdCon));
  b->RC_E = 0;
  b->SN = 0;
  b->error = TP16_E_IN_PROCESS;
  b->disconnectSent = 0;
  b->internalDisconnect = 0;
  b->blockSizeUsed = cp.CPM_XQTP_BlockSize;
  // Starting values that hold until parameterResponse replaces them with the agreed ones.
  b->t2Used = 0xFF;
  b->t4Used = 0xFF;
  b->t3Used = cp.CPM_XQTP_T3;
  TP16_vSetState(b, TP16_SEND_CHS, 0);
  return 1;
}

uint8_t TP16_vDisConReq(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return 0;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_vDisConReq state %d", vp(ch), b->TpState);
  // Only a StopComm waits for the clear-down; the engine's own (after a
  // failed request) and the layer's own (after an error) have owners of
  // their own for what they report. A StopComm that comes while our
  // disconnect frame is on its way still gets its end.
  const bool forStopComm = ch->link != nullptr && ch->link->rub_CopType == PDU_COPT_STOPCOMM;
  const bool frameUnderWay = b->TpState == TP16_SEND_DC || b->TpState == TP16_WAIT_DC_CONF;
  b->reportClose = forStopComm || (frameUnderWay && b->reportClose != 0) ? 1 : 0;
  switch (b->TpState) {
    case TP16_CLOSED:
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_disconnect request / channel already closed, state=%d", vp(ch), b->TpState);
      finalize(ch);
      break;
    case TP16_WAIT_CHA_IND:
      // The ECU has not answered yet, so there is no connection to clear down and no disconnect
      // frame is sent.
      TP16_vSetState(b, TP16_CLOSED, b->t3Used);
      can_removeAllRxID(kChannelType, ch);
      release(ch, b);
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_disconnect request (CHA_IND) (actual state: %d)", vp(ch), b->TpState);
      break;
    case TP16_WAIT_CA_IND:
    case TP16_WAIT_DATA_ACK:
    case TP16_WAIT_DATA_IND:
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_disconnect request (actual state: %d)", vp(ch), b->TpState);
      // TP16_vCloseConnection leaves its outcome in the error field, and a reset of the closed
      // channel would clear it before it is fetched. The next TP16_ResetCom is therefore passed
      // over once.
      b->skipNextReset = 1;
      TP16_vCloseConnection(ch, b);
      break;
    case TP16_SEND_DC:
    case TP16_WAIT_DC_CONF:
      break;  // our disconnect frame is on its way
    default:
      // The ECU gets the chance to disconnect first; if it does not within this time, expiry()
      // sends our own frame. The log divides by 10 to show milliseconds: 5000 units are 500 ms.
      TP16_vSetState(b, TP16_WAIT_DC_ECU, b->cp.CPM_XQTP_TWaitEcuDc);
      LOG_Printf(LOG_ubLogSwitch, "%p TP16_disconnect request wait %lu ms for ECU DC", vp(ch),
                 ul(b->cp.CPM_XQTP_TWaitEcuDc / 10));
      break;
  }
  return 1;
}

// Brings the channel to rest after a ComPrimitive without dropping an open connection. The order
// of the tests matters: closed and set-up states are sorted out first, then a clear-down or an
// incoming message is left to finish, and only then is the running exchange ended.
void TP16_ResetCom(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  if (b->skipNextReset != 0) {
    b->skipNextReset = 0;
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_ResetCom old state: %d", vp(ch), b->TpState);
  if (b->TpState == TP16_CLOSED) {
    TP16_ClearParams(b);  // a closed channel stays closed
  } else if (b->TpState < TP16_OPENED) {
    abandonSetup(ch, b);
  } else if (isDisconnecting(b->TpState)) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_ResetCom impossible because of Disconnecting", vp(ch));
  } else if (b->TpState == TP16_OPENED && b->rxInMessage != 0) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16_ResetCom: the ECU's message under way is taken on", vp(ch));
  } else if (!TP16_bEndExchange(ch, b)) {
    // Open again with the T3 pause: a wait of the data phase still running
    // would hold the next request for what is left of it.
    TP16_ClearParams(b);
    TP16_vSetState(b, TP16_OPENED, b->t3Used);
  }
}

void TP16_vTask(PROT_CHANNEL* ch) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  // The clock is brought up to date before the timer is compared with it.
  TIMER_ulUpdateNow();
  if (!TIMER_bIsExpired(&b->stateTimer)) return;
  expiry(ch, b);
}

// Hands the pending outcome to the engine. Reading it clears it, so each outcome is delivered
// once; an exchange in process returns early and changes nothing.
int32_t TP16_ubAppInd(PROT_CHANNEL* ch, int32_t* resultLength, uint32_t* headerLength, uint32_t* responseTime) {
  *resultLength = 0;
  *headerLength = 0;
  *responseTime = 0xFFFFFFFFu;
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return 0;
  const int32_t e = b->error;
  if (e == TP16_E_IN_PROCESS) return e;
  // A result is held back while its acknowledgement or the change of direction is still to be
  // sent; the error field keeps it for a later call.
  if (e == TP16_E_RESULT && (b->TpState == TP16_SEND_ACK || b->TpState == TP16_SEND_DIR_CHANGE)) return TP16_E_IN_PROCESS;
  if (e == TP16_E_RESULT || e == TP16_E_CONNECTED) {
    *responseTime = b->responseTime;
    if (b->continuation != 0) {
      *resultLength = -3;
    } else if (b->length <= 1) {
      // Nothing but the clear-down's mark, or no data at all.
      *resultLength = b->length == 1 ? 1 : -3;
    } else {
      *resultLength = b->length - 1;  // the checksum byte stays behind
      if (b->resultHeader == 0) *headerLength = GetKW2000HeaderLength(b->buffer[0]);
    }
    b->resultHeader = 0;
  } else if (e == TP16_E_LOST) {
    LOG_Printf(LOG_ubLogSwitch,
               "TP16_ubAppInd: APP_STATE_DISCONNECT, request available for application? -> can_StopTxErrRetry ");
    can_StopTxErrRetry(ch);
    *resultLength = -2;
  } else if (e >= TP16_E_FAILED) {
    LOG_Printf(LOG_ubLogSwitch,
               "TP16_ubAppInd: APP_STATE_ERROR (%d), request available for application? -> can_StopTxErrRetry ", e);
    can_StopTxErrRetry(ch);
    *resultLength = -1;
  }
  // More of the same answer is to come, so the exchange goes back to in process instead of idle.
  // While continuation is set, a fetched result has -3 in place of a length.
  if (b->joinedMessage != 0) {
    b->error = TP16_E_IN_PROCESS;
    b->joinedMessage = 0;
    b->continuation = 1;
  } else {
    b->error = 0;
  }
  return e;
}

// Without force this acts only while the link is online or communicating. The connection
// identifier then stays registered if the channel is not closed and tester present handling is 1;
// the set-up identifier and the lock are given up in both cases.
void TP16_vRemoveRxIds(PROT_CHANNEL* ch, uint8_t force) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  FW_LINK* L = ch->link;
  const bool active = L != nullptr && (L->rub_Status == ONLINE || L->rub_Status == COMMUNICATION);
  if (!active && force == 0) return;
  const bool keepConnection = force == 0 && b->TpState != TP16_CLOSED && L != nullptr &&
                              L->application != nullptr && L->application->a101.CP_TesterPresentHandling == 1;
  if (!keepConnection && b->CPM_XQTP_PhysRespIdCon != TP16_ID_NONE) {
    can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdCon);
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 Remove CAN-ID : %4lX for Connection", vp(ch), ul(b->CPM_XQTP_PhysRespIdCon));
  }
  if (b->CPM_XQTP_PhysRespIdSetup != TP16_ID_NONE) {
    can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
    LOG_Printf(LOG_ubLogSwitch, "%p TP16 Remove CAN-ID : %4lX for Setup", vp(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
  }
  release(ch, b);
}

// Moves each state that waits for a confirmation to the one that waits for the ECU, so answer
// times start when the frame is really out. Confirmations in other states are ignored.
void TP16_vCanCon(PROT_CHANNEL* ch, uint8_t length, uint32_t time) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16_vCanCon Databyte[0]: %02x State %d", vp(ch), b->lastSentByte0, b->TpState);
  TIMER_ulUpdateNow();
  const bool ack = asksAck(b->lastSentByte0);
  switch (b->TpState) {
    case TP16_WAIT_CHS_CONF: TP16_vSetState(b, TP16_WAIT_CHA_IND, TP16_ulWait(b)); break;
    case TP16_WAIT_CS_CONF: TP16_vSetState(b, TP16_WAIT_CA_IND, TP16_ulWait(b)); break;
    case TP16_WAIT_5BAUD_CONF:
      // Advancing the number only now makes it the one the ECU's acknowledgement must carry: 0
      // becomes 1 and 0xB1 is expected. Without an acknowledgement the next wait is for the ECU's
      // own frame, counted from 0.
      b->SN = ack ? static_cast<uint8_t>((b->SN + 1) & 0x0F) : 0;
      TP16_vSetState(b, ack ? TP16_WAIT_5BAUD_ACK : TP16_WAIT_KEYBYTES_IND, TP16_ulWait(b));
      break;
    case TP16_WAIT_KEYBYTES_ACK_CONF:
      if (b->keyRefused) {
        b->error = TP16_E_KEYBYTES;
        TP16_vSetState(b, TP16_SEND_DC, 0);
      } else {
        TP16_vSetState(b, TP16_SEND_KEYINV, b->t3Used);
      }
      break;
    case TP16_WAIT_KEYINV_CONF:
      b->SN = ack ? static_cast<uint8_t>((b->SN + 1) & 0x0F) : 0;
      TP16_vSetState(b, ack ? TP16_WAIT_KEYINV_ACK : TP16_WAIT_ADRINV_IND, TP16_ulWait(b));
      break;
    case TP16_WAIT_ADRINV_ACK_CONF: TP16_vOpened(ch); break;
    case TP16_WAIT_DC_CONF: TP16_vCloseConnection(ch, b); break;
    case TP16_OPENED:
    case TP16_WAIT_DATA_CONF:
    case TP16_WAIT_ACK_CONF:
    case TP16_WAIT_ACK_DIR_CHANGE_CONF:
    case TP16_WAIT_DIR_CHANGE_CONF: TP16_vDataCon(ch, b, length, time); break;
    default: break;
  }
}

// Returns 0 only for a channel without a block; a frame that is dropped or does not fit the state
// still returns 1.
uint8_t TP16_ubCanInd(const uint8_t* d, PROT_CHANNEL* ch, uint8_t n, uint32_t time) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  if (b == nullptr) return 0;
  LogCANData("TP16_ubCanInd", n, ch, d);
  // The first byte is read below without another check, so an empty frame has to stop here.
  if (n == 0 || n > 8) return 1;
  b->lastFrameLength = n;
  const uint8_t s = b->TpState;
  // A disconnect can come at any point after the set-up request, so it is handled ahead of the
  // states and does not need a case in each.
  if (d[0] == 0xA8 && s >= TP16_WAIT_CHA_IND) {
    ecuDisconnect(ch, b);
    return 1;
  }
  switch (s) {
    case TP16_WAIT_CHA_IND: setupAnswer(ch, b, d, n); break;
    case TP16_WAIT_CA_IND: parameterResponse(ch, b, d, n); break;
    case TP16_WAIT_5BAUD_ACK:
      LOG_Printf(LOG_ubLogSwitch, "TP16_ubCanInd TP16_WAIT_5BAUD_ACK ReceivedData[0]= %2X, protChannel->SN = %d", d[0], b->SN);
      initAck(b, d[0], TP16_WAIT_KEYBYTES_IND, TP16_SEND_5BAUD);
      break;
    case TP16_WAIT_KEYBYTES_IND:
      // The mask lets through opcodes 0 to 3, the data frames, so acknowledgements and not-ready
      // answers are not taken for key bytes.
      if (n >= 4 && (d[0] & 0xC0) == 0) keyBytes(b, d);
      else if ((d[0] >> 4) == 0x9) notReady(ch, b);
      break;
    case TP16_WAIT_KEYINV_ACK: initAck(b, d[0], TP16_WAIT_ADRINV_IND, TP16_SEND_KEYINV); break;
    case TP16_WAIT_ADRINV_IND: invertedAddress(ch, b, d, n); break;
    case TP16_OPENED:
    case TP16_SEND_DATA:
    case TP16_WAIT_DATA_ACK:
    case TP16_WAIT_DATA_IND:
    case TP16_SEND_ACK:
    case TP16_WAIT_ACK_CONF: TP16_vDataInd(ch, b, d, n, time); break;
    default: break;
  }
  return 1;
}
