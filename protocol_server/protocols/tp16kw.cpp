// KW1281 on TP1.6: the control block, the connection set-up with the
// emulated 5-baud initialisation, the end of communication, reset and
// result fetch. The block exchange (states 20 to 31 and the answers in
// state 23) lives in tp16kw_block.cpp.
#include "protocol_server/protocols/tp16kw.h"

#include <cstring>
#include <new>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp_connection.h"

namespace {

// The same channel type goes into inserting, removing and queueing CAN identifiers. A differing
// value in one of these calls would address another type's entries and leave ours behind.
constexpr uint8_t kChannelType = 7;
// Fixed wait for the confirmation of the direction change frame, used there in place of
// CPM_XQTP_TConf.
constexpr uint32_t kDirectionChangeWait = 2000;

// The %lX conversions of the log expect unsigned long, which uint32_t need not be on every
// platform.
unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }
void* vp(const void* p) { return const_cast<void*>(p); }

// Bit 0x20 of the first byte is set when the sender wants no acknowledgement. 0x10 gives true,
// 0x30 gives false. The same test serves received frames and, through lastSentByte0, our own.
bool asksAck(uint8_t byte0) { return (byte0 & 0x20) == 0; }

// Common ending of the send states: the frame goes out and the machine waits CPM_XQTP_TConf for
// the CAN confirmation. If that does not come, expiry() handles the next state as a timeout.
void send(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t length, uint8_t next) {
  // Must run before the state change, because TP16KW_vTransmit() picks the setup or the connection
  // identifier from the state that is still current.
  TP16KW_vTransmit(ch, length);
  TP16KW_vSetState(b, next, b->q82.CPM_XQTP_TConf);
}

// The low nibble carries SN, which the receiving code has already advanced, so it names the next
// frame expected. After a first frame with SN 0 the acknowledgement is 0xB1.
void sendAck(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t next) {
  b->txFrame[0] = static_cast<uint8_t>(0xB0 | (b->SN & 0x0F));
  send(ch, b, 1, next);
}

// Parity 0 passes the address through with all 8 bits. Otherwise bit 7 is rebuilt from the 7
// address bits: 1 makes the number of ones odd, 2 makes it even. Address 0x17 has four ones, so
// parity 1 yields 0x97 and parity 2 leaves 0x17.
uint8_t parityAdjusted(uint8_t address, uint8_t parity) {
  if (parity == 0) return address;
  uint8_t a = address & 0x7F;
  int ones = 0;
  for (int i = 0; i < 7; ++i) ones += (a >> i) & 1;
  if ((parity == 1 && ones % 2 == 0) || (parity == 2 && ones % 2 == 1)) a |= 0x80;
  return a;
}

// Last step of the set-up for every initialisation mode. It goes to waiting for the ECU's data and
// not to TP16KW_OPENED, since the ECU speaks first after the key bytes. A fault noted by
// keyBytes() is turned into an error and a disconnect here.
void opened(TP16KW_CONTROL* b) {
  if (b->pendingConnectError != 0) {
    // Both faults can be noted together; the wrong synchronisation byte (0x100) then wins over the
    // wrong key bytes (0x1).
    b->error = (b->pendingConnectError & 0x100) != 0 ? TP16KW_E_SYNC : TP16KW_E_KEYBYTES;
    TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
    return;
  }
  // Both lengths cover the connect result that keyBytes() has already placed at the start of msg.
  b->collectLength = TP16KW_CONNECT_RESULT;
  b->resultLength = TP16KW_CONNECT_RESULT;
  b->lastSentTitle = 0;
  b->SN = 0;
  b->takeOver = 1;
  TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
}

// CP_5BaudMode decides which steps follow: 0 sends the inverted key byte and waits for the
// inverted address, 1 only sends the key byte, 2 only waits for the address, 3 needs neither. It
// is called at once, or after our acknowledgement is confirmed if the ECU asked for one.
void afterKeyBytes(TP16KW_CONTROL* b) {
  b->frameCount = 0;
  // With a noted fault the remaining handshake is pointless; opened() reports it and disconnects.
  if (b->pendingConnectError != 0) {
    opened(b);
    return;
  }
  switch (b->q82.CP_5BaudMode) {
    case 0:
    case 1: TP16KW_vSetState(b, TP16KW_SEND_KEYINV, b->t3Used); break;
    case 2:
      b->SN = 0;
      TP16KW_vSetState(b, TP16KW_WAIT_ADRINV_IND, TP16KW_ulSetupWait(b));
      break;
    case 3: opened(b); break;
    default: break;
  }
}

// Counterpart of afterKeyBytes() once the inverted key byte is confirmed: mode 0 still needs the
// ECU's inverted address, mode 1 is complete.
void afterKeyInv(TP16KW_CONTROL* b) {
  if (b->q82.CP_5BaudMode == 0) {
    b->SN = 0;
    TP16KW_vSetState(b, TP16KW_WAIT_ADRINV_IND, TP16KW_ulSetupWait(b));
  } else if (b->q82.CP_5BaudMode == 1) {
    opened(b);
  }
}

// Not-ready answers of the set-up: two restart the wait; the third ends.
bool notReadyAgain(TP16KW_CONTROL* b) {
  // notReady goes 0, 1, 2 over two answers, and the third finds 2 and fails. The counter is shared
  // by the stages of the set-up. On false the caller must end the connection itself, since only
  // the error is set here.
  if (b->notReady <= 1) {
    b->notReady += 1;
    // Setting the same state again serves to restart its timer, so the ECU gets a full new wait.
    TP16KW_vSetState(b, b->TpState, TP16KW_ulDataWait(b));
    return true;
  }
  b->notReady = 0;
  b->error = TP16KW_E_SETUP;
  return false;
}

// Handles the answer to the channel request. A positive one is addressed to our tester address,
// has 0xD0 as its second byte and names in the third the low byte of the identifier the ECU will
// use from now on.
void setupAnswer(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d, uint8_t n) {
  // The ECU has answered, so the retry counter starts afresh for the parameter exchange, which
  // counts in the same field.
  b->RC_E = 0;
  if (n >= 3 && d[1] == 0xD0 && d[0] == b->q82.CPM_XQTP_TesterAddr) {
    if (b->CPM_XQTP_ComfortDiag == 1) {
      const uint32_t base = TP16_ulComfortRespBase(b->q82.CPM_XQTP_BusTypeClass);
      if (base == 0) b->error = TP16KW_E_FAILED;
      else b->CPM_XQTP_PhysRespIdCon = base;
    }
    // The answer supplies only the low 8 bits; the upper ones come from the comfort base or the
    // URID entry. With 0x300 and an answer byte of 0x40 the identifier becomes 0x340.
    b->CPM_XQTP_PhysRespIdCon = (b->CPM_XQTP_PhysRespIdCon & ~0xFFu) | d[2];
    if (b->CPM_XQTP_PhysRespIdSetup != TP16_ID_NONE) {
      can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
      LOG_Printf(LOG_ubLogSwitch, "%p TP16KW Removed CAN-ID: %4lX for Setup", vp(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
    }
    if (b->CPM_XQTP_PhysRespIdCon != TP16_ID_NONE && can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdCon))
      LOG_Printf(LOG_ubLogSwitch, "%p TP16KW Inserted CAN-ID: %4lX for Connection  ", vp(ch),
                 ul(b->CPM_XQTP_PhysRespIdCon));
    b->finalize = 1;
    TP16KW_vSetState(b, TP16KW_SEND_CS, b->q82.CPM_XQTP_TSendCs);
    return;
  }
  if ((d[0] >> 4) == 0x9) {
    if (!notReadyAgain(b)) TP16KW_vClose(ch, b, TP16KW_E_SETUP);
  } else {
    // Any other answer closes without a frame to the ECU, since no channel has been agreed.
    TP16KW_vClose(ch, b, d[0] == 0xA8 ? TP16KW_E_ECU_DC_SETUP : TP16KW_E_UNEXPECTED);
  }
}

// Takes over the ECU's connection parameters, with the overrides from the ComParams applied. The
// results go into blockSizeUsed, t3Used and t4Used, so the configured values in q82 stay as they
// were for the next connection.
void parameterResponse(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d, uint8_t n) {
  const comparam_Q82& q = b->q82;
  if (d[0] == 0xA1 && n >= 6) {
    b->blockSizeUsed = q.CPM_XQTP_BlockSizeOverride != 0 ? q.CPM_XQTP_BlockSizeValue : d[1];
    const uint32_t ecuT3 = TP_ulDecodeTime(d[4]);
    // Override 1 forces our value, 2 takes the longer of ours and the ECU's, and anything else
    // takes the ECU's. With our 10 and the ECU's 5, override 2 gives 10; with an ECU value of 20
    // it gives 20.
    const uint32_t t3Value = q.CPM_XQTP_T3Value;
    if (q.CPM_XQTP_T3Override == 1) b->t3Used = t3Value;
    else if (q.CPM_XQTP_T3Override == 2) b->t3Used = t3Value > ecuT3 ? t3Value : ecuT3;
    else b->t3Used = ecuT3;
    // 0xFF is kept as a marker and not decoded as a time. It also takes precedence over a T4
    // override.
    if (d[5] == 0xFF) b->t4Used = 0xFF;
    else b->t4Used = q.CPM_XQTP_T4Override != 0 ? q.CPM_XQTP_T4Value : TP_ulDecodeTime(d[5]);
    TP16KW_vSetState(b, TP16KW_SEND_5BAUD, b->t3Used);
  } else if ((d[0] >> 4) == 0x9) {
    // In this state TP16KW_vDisConReq() chooses the plain TP1.6 disconnect; the set-up error
    // stored by notReadyAgain() stays in place meanwhile.
    if (!notReadyAgain(b)) TP16KW_vDisConReq(ch);
  } else if (d[0] == 0xA8) {
    // The ECU has gone: nothing more is sent to it.
    TP16KW_vClose(ch, b, TP16KW_E_ECU_DC_SETUP);
  } else {
    b->finalize = 1;
    b->error = TP16KW_E_SETUP;
  }
}

// Expects a data frame (top two bits clear) with the synchronisation byte in d[1] and the key
// bytes in d[2] and d[3].
void keyBytes(TP16KW_CONTROL* b, const uint8_t* d, uint8_t n) {
  if (n >= 4 && (d[0] & 0xC0) == 0) {
    // The sequence number has 4 bits, so 15 is followed by 0.
    b->SN = (b->SN + 1) & 0x0F;
    const uint8_t cls = TP16_ubKeyWordClass(d[2], d[3]);
    // Faults are only noted here, so that a frame asking for an acknowledgement gets it before the
    // disconnect. A synchronisation byte of 0x54 with the right key word class gives 0x100; wrong
    // in both respects gives 0x101.
    b->pendingConnectError = (cls != 1 ? 0x1u : 0u) | (d[1] != 0x55 ? 0x100u : 0u);
    // The connect result is built in msg: address in byte 0, key bytes in 3 and 4, the others
    // zero. Byte 4 is read again later, when the inverted key byte is sent, so msg must stay
    // untouched until then.
    std::memset(b->msg, 0, TP16KW_CONNECT_RESULT);
    b->msg[0] = b->q82.CP_5BaudAddressPhys;
    b->msg[3] = d[2];
    b->msg[4] = d[3];
    if (!asksAck(d[0])) afterKeyBytes(b);
    else TP16KW_vSetState(b, TP16KW_SEND_KEYBYTES_ACK, b->q82.CPM_XQTP_TAck);
    return;
  }
  if ((d[0] >> 4) == 0x9) {
    if (!notReadyAgain(b)) TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
    return;
  }
  // An unusable frame counts as a failed synchronisation. The error is set first and survives the
  // clear-down as the outcome.
  b->error = TP16KW_E_SYNC;
  TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
}

// Without an acknowledgement request the direction change frame is sent to hand over the right to
// send; otherwise our acknowledgement does that. The confirmation of either one leads to opened().
void addressInverted(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d) {
  if ((d[0] >> 4) == 0x9) {
    if (!notReadyAgain(b)) TP16KW_vDisConReq(ch);
    return;
  }
  if (!asksAck(d[0])) {
    TP16KW_vSetState(b, TP16KW_SEND_DIR_CHANGE, 0);
  } else {
    b->SN = (b->SN + 1) & 0x0F;
    TP16KW_vSetState(b, TP16KW_SEND_ADRINV_ACK, b->q82.CPM_XQTP_TAck);
  }
}

// Compares with the frame before the current one, because TP16KW_ubCanInd() stores a frame only
// after it has been handled. After TP16KW_vInitCom() the stored length is 0 and nothing matches.
bool repeatsLastFrame(const TP16KW_CONTROL* b, const uint8_t* d, uint8_t n) {
  return n == b->lastRxLength && std::memcmp(d, b->lastRxFrame, n) == 0;
}

// Reception in the states of the end of communication.
void endReception(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d, uint8_t n) {
  if (b->TpState == TP16KW_WAIT_END_COMM_ACK) {
    // With CPM_XQ1281_RespToStopComm set the ECU still sends a block in answer to the end of
    // communication, so reception starts over at SN 0 with an empty collection. Otherwise only its
    // disconnect is awaited.
    if (b->k63.CPM_XQ1281_RespToStopComm != 0) {
      // Remembered for the confirmation of our disconnect, which then closes with
      // TP16KW_E_END_ANSWER and does not wait for the ECU's own disconnect.
      b->endOfComm = 1;
      b->SN = 0;
      b->collectLength = 0;
      b->blockStart = 0;
      b->concatenation = 0;
      b->blockCounter += 1;
      TP16KW_vSetState(b, TP16KW_WAIT_DATA_IND, TP16KW_ulDataWait(b));
    } else {
      TP16KW_vSetState(b, TP16KW_WAIT_DC_IND, TP16KW_ulDataWait(b));
    }
    return;
  }
  // States 36 and 43: the ECU's disconnect frame ends the clear-down (or
  // the wait runs out). A frame the ECU sent just before, sent again, is
  // no failure of the close; any other frame is.
  if (d[0] != 0xA8) {
    if (repeatsLastFrame(b, d, n)) {
      LOG_Printf(LOG_ubLogSwitch, "TP16KW repeated frame %02X ignored while waiting for the disconnect (state %d)",
                 d[0], b->TpState);
      return;
    }
    TP16KW_vClose(ch, b, TP16KW_E_FAILED);
    return;
  }
  // Cannot wrap: empty frames are turned away in TP16KW_ubCanInd(), so n is at least 1.
  const uint8_t rest = static_cast<uint8_t>(n - 1);
  if (rest > 0) std::memcpy(b->msg, d + 1, rest);
  // Codes from TP16KW_E_FAILED upwards are failures, lower ones are progress or results. This
  // threshold is used throughout to decide whether a stored error must be kept.
  if (b->error >= TP16KW_E_FAILED) {
    // An error that made us disconnect stays the outcome.
    TP16KW_vClose(ch, b, b->error);
  } else {
    b->resultLength = 1;
    TP16KW_vClose(ch, b, TP16KW_E_RESULT);
  }
}

// States whose own handler interprets 0xA8. For the others reception() deals with the disconnect
// centrally, so a new state that needs its own treatment has to be entered here.
bool ownDisconnectHandling(uint8_t s) {
  return s == TP16KW_WAIT_CHA_IND || s == TP16KW_WAIT_CA_IND || s == TP16KW_WAIT_DATA_IND ||
         s == TP16KW_WAIT_DC_IND || s == TP16KW_WAIT_END_COMM_ACK || s == TP16KW_WAIT_DC_ECU;
}

// States in which we are closed or already sending our end of communication or disconnect. Closing
// here would replace the outcome of the clear-down in progress with TP16KW_E_ECU_DC.
bool ignoresDisconnect(uint8_t s) {
  return s == TP16KW_CLOSED || s == TP16KW_SEND_END_COMM || s == TP16KW_WAIT_END_COMM_CONF || s == TP16KW_SEND_DC ||
         s == TP16KW_WAIT_DC_CONF;
}

void sendSetupRequest(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  // A retry passes through here again, so the receive list is emptied before the setup identifier
  // is inserted.
  can_removeAllRxID(kChannelType, ch);
  LOG_Printf(LOG_ubLogSwitch, "%p Deleted all TP16KW CAN-ID ", vp(ch));
  b->SN = 0;
  if (b->CPM_XQTP_PhysRespIdSetup != TP16_ID_NONE && can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdSetup))
    LOG_Printf(LOG_ubLogSwitch, "%p TP16KW Inserted CAN-ID: %4lX for Setup", vp(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
  b->txFrame[0] = b->q82.CPM_XQTP_DestAddr;
  b->txFrame[1] = 0xC0;
  // The low byte of the identifier we will send on, the mirror image of the byte the ECU returns
  // in its answer. 0x740 is announced as 0x40.
  b->txFrame[2] = static_cast<uint8_t>(b->CPM_XQTP_PhysReqIdCon);
  send(ch, b, 3, TP16KW_WAIT_CHS_CONF);
}

void sendParameterRequest(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  const comparam_Q82& q = b->q82;
  b->txFrame[0] = 0xA0;
  b->txFrame[1] = q.CPM_XQTP_BlockSizeOverride != 0 ? q.CPM_XQTP_BlockSizeValue : q.CPM_XQTP_BlockSize;
  b->txFrame[2] = TP_ubEncodeTime(q.CPM_XQTP_T1Override != 0 ? q.CPM_XQTP_T1Value : q.CPM_XQTP_T1);
  b->txFrame[3] = TP_ubEncodeTime(q.CPM_XQTP_T2Override != 0 ? q.CPM_XQTP_T2Value : q.CPM_XQTP_T2);
  // Only override 1 announces our own value. Override 2 depends on the ECU's time, which is not
  // known until parameterResponse() compares the two.
  b->txFrame[4] = TP_ubEncodeTime(q.CPM_XQTP_T3Override == 1 ? q.CPM_XQTP_T3Value : q.CPM_XQTP_T3);
  b->txFrame[5] = TP_ubEncodeTime(q.CPM_XQTP_T4Override != 0 ? q.CPM_XQTP_T4Value : q.CPM_XQTP_T4);
  send(ch, b, 6, TP16KW_WAIT_CS_CONF);
}

// Runs when the state timer expires, which means two things: in a SEND state the delay is over and
// the frame goes out, in a WAIT state the expected event did not come. States not listed belong to
// the block exchange.
void expiry(PROT_CHANNEL* ch, TP16KW_CONTROL* b) {
  const comparam_Q82& q = b->q82;
  switch (b->TpState) {
    case TP16KW_SEND_CHS: sendSetupRequest(ch, b); break;
    case TP16KW_WAIT_CHS_CONF:
    case TP16KW_WAIT_CS_CONF:
    case TP16KW_WAIT_5BAUD_CONF: TP16KW_vClose(ch, b, TP16KW_E_NOT_CONFIRMED); break;
    case TP16KW_WAIT_CHA_IND:
      // CPM_XQTP_MNTC counts repetitions, not attempts: with 2, the request goes out three times
      // before the set-up fails. RC_E is cleared on giving up so that the next connection starts
      // from 0.
      if (b->RC_E < q.CPM_XQTP_MNTC) {
        TP16KW_vSetState(b, TP16KW_SEND_CHS, 0);
        b->RC_E += 1;
      } else {
        b->RC_E = 0;
        TP16KW_vClose(ch, b, TP16KW_E_SETUP);
      }
      break;
    case TP16KW_SEND_CS: sendParameterRequest(ch, b); break;
    case TP16KW_WAIT_CA_IND:
      // Same counting as for the channel request, but the ECU has accepted a channel by now, so
      // giving up sends a disconnect.
      if (b->RC_E < q.CPM_XQTP_MNTC) {
        TP16KW_vSetState(b, TP16KW_SEND_CS, 0);
        b->RC_E += 1;
      } else {
        TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
        b->error = TP16KW_E_SETUP;
        b->RC_E = 0;
      }
      break;
    case TP16KW_SEND_5BAUD:
      b->SN = 0;
      // 0x30 marks a data frame that asks for no acknowledgement; the ECU's reply to the address
      // is the key bytes themselves.
      b->txFrame[0] = 0x30;
      b->txFrame[1] = parityAdjusted(q.CP_5BaudAddressPhys, q.CPM_XQTP_5BaudAddressParity);
      send(ch, b, 2, TP16KW_WAIT_5BAUD_CONF);
      break;
    case TP16KW_WAIT_KEYBYTES_IND:
      // Here the address is sent again, up to CPM_XQTP_MNT repetitions counted in RC_S.
      if (b->RC_S < q.CPM_XQTP_MNT) {
        TP16KW_vSetState(b, TP16KW_SEND_5BAUD, 0);
        b->RC_S += 1;
      } else {
        b->error = TP16KW_E_NO_KEYBYTES;
        b->RC_S = 0;
        TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
      }
      break;
    case TP16KW_SEND_KEYBYTES_ACK: sendAck(ch, b, TP16KW_WAIT_KEYBYTES_ACK_CONF); break;
    case TP16KW_WAIT_KEYBYTES_ACK_CONF:
    case TP16KW_WAIT_KEYINV_CONF:
    case TP16KW_WAIT_ADRINV_ACK_CONF:
      b->error = TP16KW_E_NOT_CONFIRMED;
      TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
      break;
    case TP16KW_SEND_KEYINV:
      b->SN = 0;
      b->txFrame[0] = 0x30;
      // Complement of the second key byte, which keyBytes() kept in msg[4]: 0x8A is sent as 0x75.
      // The cast drops the upper bits that the promotion to int brings in.
      b->txFrame[1] = static_cast<uint8_t>(~b->msg[4]);
      send(ch, b, 2, TP16KW_WAIT_KEYINV_CONF);
      break;
    case TP16KW_WAIT_ADRINV_IND:
    case TP16KW_WAIT_DIR_CHANGE_CONF:
      b->error = TP16KW_E_SETUP;
      TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
      break;
    case TP16KW_SEND_ADRINV_ACK: sendAck(ch, b, TP16KW_WAIT_ADRINV_ACK_CONF); break;
    case TP16KW_SEND_DIR_CHANGE:
      b->txFrame[0] = 0x30;
      // Not done through send(), because this frame has its own fixed confirmation wait.
      TP16KW_vTransmit(ch, 1);
      TP16KW_vSetState(b, TP16KW_WAIT_DIR_CHANGE_CONF, kDirectionChangeWait);
      break;
    case TP16KW_SEND_END_COMM:
      // The KW1281 end block: length 3, block counter, title 0x06 and the end byte 0x03. With the
      // leading TP1.6 byte it makes a frame of 5 bytes.
      b->req[0] = 0x03;
      b->req[1] = b->blockCounter;
      b->req[2] = 0x06;
      b->req[3] = 0x03;
      b->reqLength = 4;
      // This choice decides the next step: after 0x10 confirmation() waits for the ECU's
      // acknowledgement, after 0x30 directly for its disconnect.
      b->txFrame[0] = q.CPM_XQTP_LastFrameNoAck != 0 ? 0x30 : 0x10;
      std::memcpy(b->txFrame + 1, b->req, 4);
      send(ch, b, 5, TP16KW_WAIT_END_COMM_CONF);
      break;
    case TP16KW_WAIT_END_COMM_CONF:
    case TP16KW_WAIT_DC_CONF: TP16KW_vClose(ch, b, TP16KW_E_END_NOT_CONFIRMED); break;
    case TP16KW_WAIT_DC_IND:
      b->error = TP16KW_E_NO_DC;
      TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
      break;
    case TP16KW_WAIT_END_COMM_ACK:
      // A repetition builds the end block again with the same block counter, since endReception()
      // advances the counter only after the ECU has reacted.
      if (b->RC_S < q.CPM_XQTP_MNT) {
        b->RC_S += 1;
        TP16KW_vSetState(b, TP16KW_SEND_END_COMM, 0);
      } else {
        b->RC_S = 0;
        TP16KW_vClose(ch, b, TP16KW_E_NO_ANSWER);
      }
      break;
    case TP16KW_SEND_DC:
      b->txFrame[0] = 0xA8;
      send(ch, b, 1, TP16KW_WAIT_DC_CONF);
      break;
    case TP16KW_WAIT_DC_ECU:
      // An error that led to the disconnect is more useful to the application than the missing
      // reply to it, so it is kept.
      TP16KW_vClose(ch, b, b->error >= TP16KW_E_FAILED ? b->error : TP16KW_E_NO_DC);
      break;
    // Both states are entered with a time of 0, so their timer does expire; there is nothing to do
    // then.
    case TP16KW_CLOSED:
    case TP16KW_OPENED: break;
    default: TP16KW_vBlockExpiry(ch, b); break;
  }
}

// Counterpart of expiry() for frames the CAN side has sent: it leaves the CONF states for the wait
// that follows. The state alone tells which frame is meant, so a send must be followed by its own
// CONF state.
void confirmation(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t length) {
  const bool ack = asksAck(b->lastSentByte0);
  switch (b->TpState) {
    case TP16KW_WAIT_CHS_CONF: TP16KW_vSetState(b, TP16KW_WAIT_CHA_IND, TP16KW_ulSetupWait(b)); break;
    case TP16KW_WAIT_CS_CONF: TP16KW_vSetState(b, TP16KW_WAIT_CA_IND, TP16KW_ulSetupWait(b)); break;
    case TP16KW_WAIT_5BAUD_CONF:
      b->SN = 0;
      TP16KW_vSetState(b, TP16KW_WAIT_KEYBYTES_IND, TP16KW_ulSetupWait(b));
      break;
    case TP16KW_WAIT_KEYBYTES_ACK_CONF: afterKeyBytes(b); break;
    case TP16KW_WAIT_KEYINV_CONF:
      b->takeOver = 1;
      b->concatenation = 0;
      afterKeyInv(b);
      break;
    case TP16KW_WAIT_ADRINV_ACK_CONF:
    case TP16KW_WAIT_DIR_CHANGE_CONF: opened(b); break;
    case TP16KW_WAIT_END_COMM_CONF:
      TP16KW_vSetState(b, ack ? TP16KW_WAIT_END_COMM_ACK : TP16KW_WAIT_DC_IND, TP16KW_ulDataWait(b));
      break;
    case TP16KW_WAIT_DC_CONF:
      // The ECU has already answered the end of communication, so its disconnect is not awaited.
      if (b->endOfComm != 0) TP16KW_vClose(ch, b, TP16KW_E_END_ANSWER);
      else TP16KW_vSetState(b, TP16KW_WAIT_DC_ECU, b->q82.CPM_XQTP_TDisconnect);
      break;
    default: TP16KW_vBlockCon(ch, b, length); break;
  }
}

// Expects at least one byte in d. The disconnect is sorted out before the dispatch, so handlers
// outside ownDisconnectHandling() do not see 0xA8.
void reception(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time) {
  const uint8_t s = b->TpState;
  if (d[0] == 0xA8 && !ownDisconnectHandling(s)) {
    if (!ignoresDisconnect(s)) TP16KW_vClose(ch, b, TP16KW_E_ECU_DC);
    return;
  }
  switch (s) {
    case TP16KW_WAIT_CHA_IND: setupAnswer(ch, b, d, n); break;
    case TP16KW_WAIT_CA_IND: parameterResponse(ch, b, d, n); break;
    case TP16KW_WAIT_KEYBYTES_IND: keyBytes(b, d, n); break;
    case TP16KW_WAIT_ADRINV_IND: addressInverted(ch, b, d); break;
    // Nothing was requested, so the frame is only reported; the connection stays open.
    case TP16KW_OPENED: b->error = TP16KW_E_UNSOLICITED; break;
    case TP16KW_WAIT_DC_IND:
    case TP16KW_WAIT_END_COMM_ACK:
    case TP16KW_WAIT_DC_ECU: endReception(ch, b, d, n); break;
    default: TP16KW_vBlockInd(ch, b, d, n, time); break;
  }
}

}  // namespace

// Gives nullptr for a missing channel and for one without a control block, so the public functions
// need just one check.
TP16KW_CONTROL* TP16KW_pBlock(PROT_CHANNEL* ch) {
  return ch != nullptr ? static_cast<TP16KW_CONTROL*>(ch->controlBlock) : nullptr;
}

uint32_t TP16KW_ulSetupWait(const TP16KW_CONTROL* b) { return b->q82.CPM_XQTP_TRespTolerance + b->q82.CPM_XQTP_TE; }
uint32_t TP16KW_ulDataWait(const TP16KW_CONTROL* b) { return b->q82.CPM_XQTP_TRespTolerance + b->q82.CPM_XQTP_T1; }
// The longer of the transport's T3 and the application's P3 minimum, so that both are kept. With
// t3Used 10 and CP_P3Min 25 the delay is 25.
uint32_t TP16KW_ulAckDelay(const TP16KW_CONTROL* b) {
  const uint32_t p3 = b->k63.CP_P3Min;
  return b->t3Used > p3 ? b->t3Used : p3;
}

// The one place where a state and its timer are set together. A time of 0 lets TP16KW_vTask() act
// on the new state without delay, TP16KW_TIME_NEVER leaves it waiting for an event. The previous
// timer is replaced in either case.
void TP16KW_vSetState(TP16KW_CONTROL* b, uint8_t state, uint32_t time) {
  LOG_Printf(LOG_ubLogSwitch, "TP16KW State changed: %d => %d", b->TpState, state);
  b->prevState = b->TpState;
  b->TpState = state;
  if (time == TP16KW_TIME_NEVER) TIMER_vClear(&b->stateTimer);
  else TIMER_vStart(&b->stateTimer, time);
}

// Sends txFrame, whose first length bytes the caller has filled. The rest is zeroed so that no
// bytes of an earlier frame remain.
void TP16KW_vTransmit(PROT_CHANNEL* ch, uint8_t length) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  const uint32_t id = b->TpState == TP16KW_SEND_CHS ? b->CPM_XQTP_PhysReqIdSetup : b->CPM_XQTP_PhysReqIdCon;
  // confirmation() needs this byte later to know whether the frame asked for an acknowledgement.
  b->lastSentByte0 = b->txFrame[0];
  for (uint8_t i = length; i < 8; ++i) b->txFrame[i] = 0;
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_vTransmit len=%d, Frame %03lX: %02X %02X %02X %02X %02X %02X %02X %02X", length,
             ul(id), b->txFrame[0], b->txFrame[1], b->txFrame[2], b->txFrame[3], b->txFrame[4], b->txFrame[5],
             b->txFrame[6], b->txFrame[7]);
  // A frame that could not be queued is only logged. No confirmation will follow, so the timeout
  // of the CONF state takes care of it.
  if (!TPC_bQueueFrame(ch, kChannelType, id, b->CPM_XQTP_PhysIdFormat == 2, b->txFrame, length))
    LOG_Printf(LOG_ubLogSwitch, "%p TP16KW_vTransmit: frame %03lX not queued", vp(ch), ul(id));
}

// Takes the identifiers out of reception and gives back the lock. The values in the control block
// stay, so the channel can connect again without a new URID entry.
void TP16KW_vDeleteCanIds(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  if (b->CPM_XQTP_PhysRespIdSetup != TP16_ID_NONE) can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
  if (b->CPM_XQTP_PhysRespIdCon != TP16_ID_NONE) can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdCon);
  TPC_vUnlock(ch, &b->lockedId);
  b->idleCollect = 0;
}

// Ends the connection locally, without a frame to the ECU; paths that must inform it go through
// TP16KW_SEND_DC first. The given error replaces the stored one, so callers that want to keep it
// pass b->error.
void TP16KW_vClose(PROT_CHANNEL* ch, TP16KW_CONTROL* b, int32_t error) {
  b->error = error;
  TP16KW_vSetState(b, TP16KW_CLOSED, 0);
  TP16KW_vDeleteCanIds(ch);
  b->finalize = 1;
}

// Resets ComParams and run-time state but not the URID and its identifiers. lockedId is
// overwritten without unlocking, so a lock still held has to be given back beforehand.
void TP16KW_vLoadDefaults(TP16KW_CONTROL* b) {
  comparam_vLoadDefaults(comparam_setQ82, reinterpret_cast<uint8_t*>(&b->q82));
  std::memset(&b->k63, 0, sizeof b->k63);
  b->error = 0;
  b->TpState = TP16KW_CLOSED;
  b->SN = 0;
  b->savedSN = 0;
  b->RC_E = 0;
  b->RC_S = 0;
  b->notReady = 0;
  b->noAck1Count = 0;
  b->noAckUBCount = 0;
  b->ecuNoAckCount = 0;
  b->frameCount = 0;
  b->index = 0;
  b->collectLength = 0;
  b->blockStart = 0;
  b->idleLength = 0;
  b->pendingConnectError = 0;
  b->blockComplete = 0;
  b->ackBlock = 0;
  b->testerPresent = 0;
  b->counterError = 0;
  b->noAck1Pending = 0;
  b->noAckUBPending = 0;
  b->titlePending = 0;
  b->resendPending = 0;
  b->idleCollect = 0;
  b->lockedId = TP16_ID_NONE;
  b->acceptanceId = 0xFFFFFFFFu;
  // Has to follow the loading of q82, from which it is taken.
  b->blockSizeUsed = b->q82.CPM_XQTP_BlockSize;
}

// An existing control block is used again, so repeated calls do not allocate twice. Returns -1 if
// there is no memory; the channel then stays without a block.
int32_t TP16KW_iCreate(PROT_CHANNEL* ch) {
  if (ch->controlBlock == nullptr) {
    auto* b = new (std::nothrow) TP16KW_CONTROL();
    if (b == nullptr) return -1;
    ch->controlBlock = b;
  }
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  TIMER_vClear(&b->stateTimer);
  TIMER_vClear(&b->skipTimer);
  TP16KW_vLoadDefaults(b);
  b->URID = TP16_URID_UNSET;
  b->uridGiven = 0;
  return 0;
}

void TP16KW_vDestroy(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  // Before the delete, because the locked identifier is stored in the block itself.
  TPC_vUnlock(ch, &b->lockedId);
  delete b;
  ch->controlBlock = nullptr;
}

// Prepares a new communication while keeping ComParams and URID, unlike TP16KW_vLoadDefaults().
// The block counter starts at 1.
void TP16KW_vInitCom(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  b->error = 0;
  TP16KW_vSetState(b, TP16KW_CLOSED, 0);
  TIMER_vClear(&b->skipTimer);
  b->SN = 0;
  b->RC_E = 0;
  b->RC_S = 0;
  b->notReady = 0;
  b->noAck1Count = 0;
  b->noAckUBCount = 0;
  b->ecuNoAckCount = 0;
  b->collectLength = 0;
  b->blockStart = 0;
  b->index = 0;
  b->frameCount = 0;
  b->savedSN = 0;
  b->concatenation = 0;
  b->resultAfterAck = 0;
  b->endOfComm = 0;
  b->dataSeen = 0;
  b->idleCollect = 0;
  b->ackAnswer = 0;
  b->counterError = 0;
  b->noAck1Pending = 0;
  b->noAckUBPending = 0;
  b->titlePending = 0;
  b->resendPending = 0;
  b->skipRunning = 0;
  b->blockCounter = 1;
  b->takeOver = 1;
  b->lastRxLength = 0;
  // A lock still held from an earlier connection is given back first.
  TPC_vUnlock(ch, &b->lockedId);
}

// Either pointer may be null, which leaves that set unchanged.
void TP16KW_vSetComParams(PROT_CHANNEL* ch, const comparam_Q82* transport, const comparam_K63* application) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  if (transport != nullptr) std::memcpy(&b->q82, transport, sizeof b->q82);
  if (application != nullptr) std::memcpy(&b->k63, application, sizeof b->k63);
  // From TP16KW_OPENED on the block size has been agreed with the ECU and must not change under a
  // running connection.
  if (b->TpState < TP16KW_OPENED) b->blockSizeUsed = b->q82.CPM_XQTP_BlockSize;
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CP_5BaudAddressPhys=%2X", b->q82.CP_5BaudAddressPhys);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CP_5BaudMode=%2X", b->q82.CP_5BaudMode);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CP_EnableConcatenation=%2X", b->q82.CP_EnableConcatenation);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CP_InitializationSettings=%2X",
             b->q82.CP_InitializationSettings);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_5BaudAddressParity=%2X",
             b->q82.CPM_XQTP_5BaudAddressParity);
}

// The entry is packed big-endian: URID at 0, two single bytes at 4 and 5, then four identifiers at
// 6, 10, 14 and 18, so it ends after 22 bytes. TP16KW_GetURID() writes the same layout; change
// both together.
void TP16KW_SetURID(PROT_CHANNEL* ch, const uint8_t* e, uint32_t length) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  if (e == nullptr || length != TP16KW_URID_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID bad len, got %u, expected %u", length, TP16KW_URID_LENGTH);
    return;
  }
  // Receive entries and the lock were made with the present identifiers and are released by the
  // same values, so these must not change while a connection is open.
  if (b->TpState >= TP16KW_OPENED) {
    LOG_Printf(LOG_ubLogSwitch,
               "TP16KW_SetURID do not change URID params such as CPM_XQTP_PhysReqIdCon, because of active comm");
    return;
  }
  b->URID = TPC_ulReadBE32(e);
  b->CPM_XQTP_ComfortDiag = e[4];
  b->CPM_XQTP_PhysIdFormat = e[5];
  b->CPM_XQTP_PhysReqIdCon = TPC_ulReadBE32(e + 6);
  b->CPM_XQTP_PhysReqIdSetup = TPC_ulReadBE32(e + 10);
  b->CPM_XQTP_PhysRespIdCon = TPC_ulReadBE32(e + 14);
  b->CPM_XQTP_PhysRespIdSetup = TPC_ulReadBE32(e + 18);
  b->uridGiven = 1;
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_ComfortDiag=%d", b->CPM_XQTP_ComfortDiag);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdCon=%2lX", ul(b->CPM_XQTP_PhysReqIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdCon=%2lX", ul(b->CPM_XQTP_PhysRespIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdSetup=%2lX", ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdSetup=%2lX",
             ul(b->CPM_XQTP_PhysRespIdSetup));
}

// Returns the number of bytes written, or 0 if nothing was. The identifiers are the current ones:
// after a set-up they include what comfort addressing and the ECU's answer put in.
uint32_t TP16KW_GetURID(uint8_t* out, uint32_t size, PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr || out == nullptr) return 0;
  if (size != TP16KW_URID_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID bad len, got %u, expected %u", size, TP16KW_URID_LENGTH);
    return 0;
  }
  TPC_vWriteBE32(out, b->URID);
  out[4] = b->CPM_XQTP_ComfortDiag;
  out[5] = b->CPM_XQTP_PhysIdFormat;
  TPC_vWriteBE32(out + 6, b->CPM_XQTP_PhysReqIdCon);
  TPC_vWriteBE32(out + 10, b->CPM_XQTP_PhysReqIdSetup);
  TPC_vWriteBE32(out + 14, b->CPM_XQTP_PhysRespIdCon);
  TPC_vWriteBE32(out + 18, b->CPM_XQTP_PhysRespIdSetup);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: uniqueResponseId         = %ld", long(static_cast<int32_t>(b->URID)));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_ComfortDiag     = %d", b->CPM_XQTP_ComfortDiag);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_PhysIdFormat    = %d", b->CPM_XQTP_PhysIdFormat);
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_PhysReqIdCon    = 0x%lx", ul(b->CPM_XQTP_PhysReqIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_PhysRespIdCon   = 0x%lx", ul(b->CPM_XQTP_PhysRespIdCon));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_PhysReqIdSetup  = 0x%lx", ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_GetURID: CPM_XQTP_PhysRespIdSetup = 0x%lx", ul(b->CPM_XQTP_PhysRespIdSetup));
  return TP16KW_URID_LENGTH;
}

// Only starts the set-up and returns 1; the outcome comes later through TP16KW_ubAppInd(). On 0
// the request was not accepted.
uint8_t TP16KW_vConReq(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return 0;
  LOG_Printf(LOG_ubLogSwitch, "%p TP16KW_vConReq", vp(ch));
  // Already connected: the channel returns to the open state and no new set-up is run.
  if (b->TpState >= TP16KW_OPENED && b->TpState <= TP16KW_WAIT_DIR_CHANGE_CONF) {
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    b->error = 0;
    return 1;
  }
  if (b->TpState != TP16KW_CLOSED) {
    LOG_Printf(LOG_ubLogSwitch, "%p TP16KW_WARN: connection request rejected. (actual state: %d)", vp(ch), b->TpState);
    return 0;
  }
  const comparam_Q82& q = b->q82;
  // Comfort addressing derives the identifiers from bus class and addresses. The response
  // identifier of the connection is not known yet; setupAnswer() builds it.
  if (b->CPM_XQTP_ComfortDiag == 1) {
    TP16_IDS ids{};
    const uint8_t r = TP16_ubComfortIds(ch, q.CPM_XQTP_BusTypeClass, q.CPM_XQTP_DestAddr, q.CPM_XQTP_TesterAddr, &ids);
    if (r == TP16_COMFORT_BAD_CLASS) {
      b->error = TP16KW_E_FAILED;
      return 0;
    }
    if (r == TP16_COMFORT_NO_ID) {
      // The bus class is added to the code, so the application can tell which class had no
      // identifier.
      b->error = TP16KW_E_COMFORT0 + q.CPM_XQTP_BusTypeClass;
      return 0;
    }
    b->CPM_XQTP_PhysReqIdSetup = ids.reqSetup;
    b->CPM_XQTP_PhysRespIdSetup = ids.respSetup;
    b->CPM_XQTP_PhysReqIdCon = ids.reqCon;
  } else if (!TPC_bLock(ch, b->CPM_XQTP_PhysReqIdCon, &b->lockedId)) {
    b->error = TP16KW_E_FAILED;
    return 0;
  }
  b->lockedId = b->CPM_XQTP_PhysReqIdCon;
  LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_Comfortdiag:     %4X ", b->CPM_XQTP_ComfortDiag);
  if (b->CPM_XQTP_ComfortDiag == 1) {
    LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_TesterAddr:      %4X ", q.CPM_XQTP_TesterAddr);
    LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_DestAddr:        %4X ", q.CPM_XQTP_DestAddr);
    LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_BusTypeClass:    %4X ", q.CPM_XQTP_BusTypeClass);
  }
  LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_PhysReqIdSetup:  %4lX ", ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_PhysRespIdSetup: %4lX ", ul(b->CPM_XQTP_PhysRespIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "TP16KW CPM_XQTP_PhysReqIdCon:    %4lX ", ul(b->CPM_XQTP_PhysReqIdCon));
  b->RC_E = 0;
  b->SN = 0;
  // Holds TP16KW_ubAppInd() at busy until the set-up stores its outcome over it.
  b->error = TP16KW_E_BUSY;
  // Starting values until parameterResponse() replaces them with the agreed ones; 0xFF is the same
  // T4 marker as there.
  b->t3Used = q.CPM_XQTP_T3;
  b->t4Used = 0xFF;
  b->blockSizeUsed = q.CPM_XQTP_BlockSize;
  TP16KW_vSetState(b, TP16KW_SEND_CHS, 0);
  return 1;
}

// Picks the clear-down by how far the connection has got, relying on the numeric order of the
// states. Returns 1 also when a clear-down is already running, which is left to continue.
uint8_t TP16KW_vDisConReq(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr || b->TpState == TP16KW_CLOSED) return 0;
  const uint8_t s = b->TpState;
  if (s <= TP16KW_WAIT_CHA_IND) {
    // No connection yet: nothing to tell the ECU.
    if (b->error < TP16KW_E_FAILED) b->resultLength = 1;
    TP16KW_vClose(ch, b, b->error >= TP16KW_E_FAILED ? b->error : TP16KW_E_RESULT);
  } else if (s < TP16KW_WAIT_KEYBYTES_IND) {
    // The parameter exchange: a TP1.6 disconnect, no KW1281 block.
    TP16KW_vSetState(b, TP16KW_SEND_DC, 0);
  } else if (s <= TP16KW_WAIT_DIR_CHANGE_CONF) {
    // The end block goes out after the configured wait, by way of expiry().
    TP16KW_vSetState(b, TP16KW_SEND_END_COMM, b->q82.CPM_XQTP_TWaitEndComm);
  }
  return 1;
}

// Brings an open connection back to its idle state without disconnecting, dropping partly
// collected data and counters. blockCounter is not reset, because the ECU goes on counting.
void TP16KW_ResetCom(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr || b->idleCollect != 0) return;
  if (b->TpState >= TP16KW_SEND_END_COMM) return;  // the clear-down goes on
  if (b->TpState == TP16KW_CLOSED) return;          // a closed channel stays closed
  if (b->TpState < TP16KW_OPENED) {
    // A set-up cut short: nothing is open to return to.
    TP16KW_vClose(ch, b, 0);
    return;
  }
  if (TP16KW_bEndExchange(ch, b)) return;
  b->error = 0;
  b->SN = 0;
  b->savedSN = 0;
  b->notReady = 0;
  b->RC_S = 0;
  b->RC_E = 0;
  b->testerPresent = 0;
  b->idleLength = 0;
  b->pendingConnectError = 0;
  b->blockComplete = 0;
  b->ackBlock = 0;
  b->index = 0;
  b->collectLength = 0;
  b->blockStart = 0;
  b->frameCount = 0;
  b->noAck1Count = 0;
  b->noAckUBCount = 0;
  b->ecuNoAckCount = 0;
  b->counterError = 0;
  b->noAck1Pending = 0;
  b->noAckUBPending = 0;
  b->titlePending = 0;
  b->resendPending = 0;
  b->ackAnswer = 0;
  // Written directly, so the timer is not touched; should it still expire, expiry() does nothing
  // in this state.
  b->TpState = TP16KW_OPENED;
}

// Drives the protocol and has to be called cyclically: without it no SEND state sends and no
// timeout is noticed.
void TP16KW_vTask(PROT_CHANNEL* ch) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  // Has priority over the state timer. The return keeps expiry() from acting in the same call on
  // the state just replaced.
  if (b->skipRunning != 0 && TIMER_bIsExpired(&b->skipTimer)) {
    b->skipRunning = 0;
    TIMER_vClear(&b->skipTimer);
    TP16KW_vSetState(b, TP16KW_OPENED, 0);
    b->error = TP16KW_E_SKIP_TIMEOUT;
    return;
  }
  if (TIMER_bIsExpired(&b->stateTimer)) expiry(ch, b);
}

// Hands an outcome to the application once: the error is cleared on the way out, so the next call
// returns 0 until something new is stored. Busy is returned without clearing it. A result length
// of -1 marks a failure.
int32_t TP16KW_ubAppInd(PROT_CHANNEL* ch, int32_t* resultLength, uint32_t* headerLength, uint32_t* responseTime) {
  *resultLength = 0;
  *headerLength = 0;
  *responseTime = 0xFFFFFFFFu;
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return 0;
  const int32_t e = b->error;
  if (e == TP16KW_E_BUSY) return e;
  const uint8_t s = b->TpState;
  const bool finishing = s == TP16KW_SEND_ACK || s == TP16KW_WAIT_ACK_CONF || s >= TP16KW_SEND_DC;
  // A result or failure is held back while our acknowledgement or the clear-down is still under
  // way. The error stays stored and is delivered by a later call.
  if ((e == TP16KW_E_RESULT || e == TP16KW_E_END_ANSWER || e >= TP16KW_E_FAILED) && finishing) return TP16KW_E_BUSY;
  if (e == TP16KW_E_RESULT || e == TP16KW_E_END_ANSWER || e == TP16KW_E_IDLE_RESULT) {
    *responseTime = b->responseTime;
    int32_t r = b->resultLength;
    // An empty result is reported as length 1, except while the application timer runs and
    // ackAnswer is not set, when it stays 0.
    if (r == 0) r = (PDU_bIsApplTimerStarted(ch) && b->ackAnswer == 0) ? 0 : 1;
    *resultLength = r;
    LOG_Printf(LOG_ubLogSwitch,
               "TP16KW_ubAppInd Length = %ld, HeaderLength = %d, BufferLength = %d Buffer: %02X %02X %02X %02X %02X "
               "%02X %02X %02X",
               long(r), 0, b->resultLength, b->msg[0], b->msg[1], b->msg[2], b->msg[3], b->msg[4], b->msg[5],
               b->msg[6], b->msg[7]);
  } else if (e >= TP16KW_E_FAILED) {
    LOG_Printf(LOG_ubLogSwitch, "TP16KW_ubAppInd Error = %d", e);
    can_StopTxErrRetry(ch);
    *resultLength = -1;
  }
  b->resultAfterAck = 0;
  b->error = 0;
  return e;
}

// Without force this needs an active link and a channel not yet open; force overrides both
// conditions.
void TP16KW_vRemoveRxIds(PROT_CHANNEL* ch, uint8_t force) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  FW_LINK* L = ch->link;
  const bool active = L != nullptr && (L->rub_Status == ONLINE || L->rub_Status == COMMUNICATION);
  if ((active || force != 0) && (b->TpState < TP16KW_OPENED || force != 0)) {
    // Comes first because TP16KW_vLoadDefaults() wipes lockedId, after which the lock could no
    // longer be given back.
    TP16KW_vDeleteCanIds(ch);
    TP16KW_vLoadDefaults(b);
  }
}

void TP16KW_vCanCon(PROT_CHANNEL* ch, uint8_t length, uint32_t) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return;
  LOG_Printf(LOG_ubLogSwitch, "TP16KW_vCanCon state=%d SN=%d", b->TpState, b->SN);
  confirmation(ch, b, length);
}

// Returns 1 when the channel has a control block, even if the frame was ignored.
uint8_t TP16KW_ubCanInd(const uint8_t* d, PROT_CHANNEL* ch, uint8_t n, uint32_t time) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  if (b == nullptr) return 0;
  // The handlers work on a zeroed copy of 8 bytes, so a short frame has defined contents behind
  // its end and a longer length is cut to 8.
  uint8_t f[8] = {};
  if (n > 8) n = 8;
  if (n > 0) std::memcpy(f, d, n);
  LOG_Printf(LOG_ubLogSwitch,
             "TP16KW_ubCanInd AppState=%d TpState=%d SN=%d Length=%d ReceivedData: %02X %02X %02X %02X %02X %02X %02X %02X",
             b->error, b->TpState, b->SN, n, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
  // The handlers read the first byte without a check, so an empty frame must stop here.
  if (n == 0) return 1;
  reception(ch, b, f, n, time);
  // Stored only after handling; done earlier, repeatsLastFrame() would compare the frame with
  // itself and take each one for a repetition.
  std::memcpy(b->lastRxFrame, f, n);
  b->lastRxLength = n;
  return 1;
}
