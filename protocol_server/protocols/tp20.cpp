// TP2.0 channel handling: control block, URID entry, set-up and parameter
// exchange, channel test, pacing by the ECU's T3, clear-down, reset and the
// result fetch. The data transfer itself is in tp20_msg.cpp.
#include "protocol_server/protocols/tp20.h"

#include <cstring>
#include <new>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/tp_connection.h"

namespace {

constexpr uint8_t kChannelType = 2;  // LINK_TYPE_TP20: confirmations and receive entries
// The two set-up codes stand in byte 1 of their frames, behind an address byte, while the codes
// from 0xA0 on stand in byte 0. A comparison must look at the right byte.
constexpr uint8_t kOpSetupRequest = 0xC0;
constexpr uint8_t kOpSetupPositive = 0xD0;
constexpr uint8_t kOpParamRequest = 0xA0;
constexpr uint8_t kOpParamResponse = 0xA1;
constexpr uint8_t kOpChannelTest = 0xA3;
constexpr uint8_t kOpDisconnect = 0xA8;
// Comfort diagnosis picks its receive identifier from 0x300 to 0x307, the first one that can be
// locked.
constexpr uint32_t kComfortFirst = 0x300;
constexpr uint32_t kComfortCount = 8;
constexpr uint8_t kMaxBlockSize = 15;  // acknowledgements name 16 sequence numbers

int link(const PROT_CHANNEL* ch) { return ch->linkNumber; }
// The detour over int32_t makes 0xFFFFFFFF print as -1 whether long has 32 or 64 bits.
long lg(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }
unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

// TP20_GetStateName answers an out-of-range number with the name of the closed state, which would
// mislead in a log, so such numbers are caught here first.
const char* stateText(uint32_t state) { return state > TP20_END ? "(unknown)" : TP20_GetStateName(state); }

bool connected(uint8_t mode) { return mode == 1 || mode == 2; }

// The T3 timer runs from the confirmation time, not from `now`.
void startAt(TIMER* timer, uint32_t at, uint32_t duration) {
  timer->start = at;
  timer->end = at + duration * 100u;
  timer->state = TIMER_RUNNING;
}

enum class Delayed { Chs, Cs, Ack, Dc };

// Logs a held-back frame once, not on each pass of the task. The mark is cleared by
// TP20_vTransmit, so the next frame that has to wait is logged again.
void logDelay(PROT_CHANNEL* ch, TP20_CONTROL* b, Delayed which) {
  if (b->loggedDelay) return;
  b->loggedDelay = 1;
  const int n = link(ch);
  const int pending = b->confPending;
  const long t3 = lg(TP20_ulT3RemainingUs(ch));
  const int s = b->TpState;
  const char* name = stateText(b->TpState);
  switch (which) {
    case Delayed::Chs:
      LOG_Printf(LOG_ubLogSwitch, "%d Send_CHS delayed because of waiting CT-Conf %d or wait of T3 %ldus State %d:%s", n,
                 pending, t3, s, name);
      break;
    case Delayed::Cs:
      LOG_Printf(LOG_ubLogSwitch, "%d Send_CS delayed because of waiting CT-Conf %d or wait of T3 %ldus State %d:%s", n,
                 pending, t3, s, name);
      break;
    case Delayed::Ack:
      LOG_Printf(LOG_ubLogSwitch, "%d Send_ACK delayed because of waiting CT-Conf %d or wait of T3 %ldus State %d%s", n,
                 pending, t3, s, name);
      break;
    case Delayed::Dc:
      LOG_Printf(LOG_ubLogSwitch, "%d Send_DC delayed because of waiting CT-Conf %d or wait of T3 %ldus State %d(%s)", n,
                 pending, t3, s, name);
      break;
  }
}

// ---- sending ---------------------------------------------------------------------

void sendSetupRequest(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
  can_removeAllRxID(kChannelType, ch);
  LOG_Printf(LOG_ubLogSwitch, "%d Deleted all CAN-ID ", link(ch));
  b->SN = 0;
  b->savedIndex = 0;
  b->blockStartSn = 0;
  b->rnrSn = 0;
  b->SNResp = 0;
  b->ecuDisconnected = 0;
  b->lossBehindResult = 0;
  uint8_t* f = b->txFrame;
  f[0] = b->cp.CPM_XQTP_DestAddr;
  f[1] = kOpSetupRequest;
  // With CPM_XQTP_InfoTransmit set, our sending identifier is marked invalid in the request, which
  // leaves its choice to the ECU. In either case setupAnswer takes over the identifier that the
  // answer names.
  if (b->cp.CPM_XQTP_InfoTransmit != 0) {
    f[2] = 0x00;
    f[3] = TPC_ID_INVALID;
  } else {
    TPC_vIdToBytes(b->CPM_XQTP_PhysReqIdCon, f + 2);
  }
  TPC_vIdToBytes(b->CPM_XQTP_PhysRespIdCon, f + 4);
  if (b->cp.CPM_XQTP_InfoReceive == 1) f[5] = static_cast<uint8_t>(f[5] | TPC_ID_INVALID);
  f[6] = b->cp.CPM_XQTP_ApplicationType;
  // The identifier is registered before the request is queued, otherwise a quick answer could
  // arrive while nobody listens for it.
  if (b->CPM_XQTP_PhysRespIdSetup != TP20_NO_ID) {
    can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdSetup);
    LOG_Printf(LOG_ubLogSwitch, "%d Inserted CAN-ID for Setup %4lx ", link(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
  }
  // The state is set before the frame is handed over, since TP20_vCanCon acts on the set-up
  // confirmation only in TP20_WAIT_CHS_CONF. The other senders below keep the same order.
  TP20_vSetState(ch, TP20_WAIT_CHS_CONF, static_cast<int32_t>(b->cp.CPM_XQTP_TConf));
  TP20_vTransmit(ch, 7, TP20_TX_SETUP);
}

// Fills the six bytes shared by the parameter request and our answer to a channel test. It
// announces the configured values, not the ones agreed in parameterResponse; bytes 3 and 5 are
// constant.
void putParams(TP20_CONTROL* b, uint8_t opcode) {
  uint8_t* f = b->txFrame;
  f[0] = opcode;
  f[1] = b->cp.CPM_XQTP_BlockSize;
  f[2] = TP_ubEncodeTime(b->cp.CPM_XQTP_T1);
  f[3] = 0xFF;
  f[4] = TP_ubEncodeTime(b->cp.CPM_XQTP_T3);
  f[5] = 0xFF;
}

bool stateTimerExpired(TP20_CONTROL* b) { return TIMER_bIsExpired(&b->stateTimer); }

// A frame has to pass two gates: TP20_bMayTransmit (no confirmation open, T3 over) and the state
// timer, which in the SEND states works as a delay before sending. A set-up answer enters
// TP20_SEND_CS with CPM_XQTP_TSendCs, for instance, and the parameter request waits that long.
// Data frames are left to TP20_vSendData.
void sendByState(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  switch (b->TpState) {
    case TP20_SEND_CHS:
      if (!TP20_bMayTransmit(ch, 7)) {
        logDelay(ch, b, Delayed::Chs);
      } else if (stateTimerExpired(b)) {
        sendSetupRequest(ch, b);
      }
      break;
    case TP20_SEND_CS:
      if (!TP20_bMayTransmit(ch, 6)) {
        logDelay(ch, b, Delayed::Cs);
      } else if (stateTimerExpired(b)) {
        putParams(b, kOpParamRequest);
        TP20_vSetState(ch, TP20_WAIT_CS_CONF, static_cast<int32_t>(b->cp.CPM_XQTP_TConf));
        TP20_vTransmit(ch, 6, TP20_TX_PARAMS);
      }
      break;
    case TP20_SEND_DATA:
      TP20_vSendData(ch);
      break;
    case TP20_SEND_ACK:
      if (!TP20_bMayTransmit(ch, 1)) {
        logDelay(ch, b, Delayed::Ack);
      } else if (stateTimerExpired(b)) {
        // The acknowledgement carries SNResp in its low four bits: with SNResp at 5 the byte is
        // 0xB5.
        b->txFrame[0] = static_cast<uint8_t>(0xB0 + (b->SNResp & 0x0F));
        TP20_vSetState(ch, TP20_WAIT_ACK_CONF, static_cast<int32_t>(b->cp.CPM_XQTP_TConf));
        TP20_vTransmit(ch, 1, TP20_TX_ACK);
      }
      break;
    case TP20_SEND_DC:
      if (!TP20_bMayTransmit(ch, 1)) {
        logDelay(ch, b, Delayed::Dc);
      } else if (stateTimerExpired(b)) {
        TP20_vSetState(ch, TP20_WAIT_DC_CONF, static_cast<int32_t>(b->cp.CPM_XQTP_TConf));
        b->txFrame[0] = kOpDisconnect;
        TP20_vTransmit(ch, 1, TP20_TX_DC);
      }
      break;
    default:
      break;
  }
}

// The channel test goes before the connection's own frames. While a test or an answer to one is
// due or awaits its confirmation, sendByState is not reached, so a steady flow of data cannot keep
// the test from the single transmit slot. In the remaining test states the normal frames go out.
void sendByCtState(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  switch (b->TpCtState) {
    case TP20_CT_REQUIRED:
      if (!TP20_bMayTransmit(ch, 1)) {
        if (!b->loggedDelay) {
          b->loggedDelay = 1;
          LOG_Printf(LOG_ubLogSwitch, "%d Send_CT delayed, because of waiting CT-Conf %d or wait of T3 %ldus",
                     link(ch), b->confPending, lg(TP20_ulT3RemainingUs(ch)));
        }
        // Returning here without a look at sendByState reserves the next free moment for the
        // channel test.
        return;
      }
      b->txFrame[0] = kOpChannelTest;
      TP20_vSetCtState(ch, TP20_CT_CONF, b->cp.CPM_XQTP_TConf);
      TP20_vTransmit(ch, 1, TP20_TX_CT);
      return;
    case TP20_CT_SEND_CA:
      if (!TP20_bMayTransmit(ch, 6)) {
        if (!b->loggedDelay) {
          b->loggedDelay = 1;
          LOG_Printf(LOG_ubLogSwitch, "%d Send_CA delayed, because of waiting CT-Conf %d or wait of T3us %ld",
                     link(ch), b->confPending, lg(TP20_ulT3RemainingUs(ch)));
        }
        return;
      }
      putParams(b, kOpParamResponse);
      TP20_vSetCtState(ch, TP20_CT_CA_CONF, b->cp.CPM_XQTP_TConf);
      LOG_Printf(LOG_ubLogSwitch, "%d CT received, CA resended - state: %d:%s", link(ch), b->TpState,
                 stateText(b->TpState));
      TP20_vTransmit(ch, 6, TP20_TX_CA);
      return;
    case TP20_CT_CONF:
    case TP20_CT_CA_CONF:
      return;
    default:
      sendByState(ch, b);
      return;
  }
}

// ---- periodic step: timers ------------------------------------------------------------

void channelTestExpiry(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  if (!TIMER_bIsExpired(&b->ctTimer) || b->TpState < TP20_OPENED) {
    b->loggedCtExpiry = 0;
    return;
  }
  if (!b->loggedCtExpiry) {
    b->loggedCtExpiry = 1;
    LOG_Printf(LOG_ubLogSwitch, "%d CT timer expired, TpCtState=%d:%s , remaining T3 = %ldus", link(ch), b->TpCtState,
               TP20_GetCtStateName(b->TpCtState), lg(TP20_ulT3RemainingUs(ch)));
  }
  switch (b->TpCtState) {
    case TP20_CT_SEND:
      TP20_vSetCtState(ch, TP20_CT_REQUIRED, 0);
      break;
    case TP20_CT_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%p   * *  *  * * W A R N I N G  vTask --> No CT Conformation received!!  *",
                 static_cast<void*>(ch));
      // A missing confirmation is treated as if the frame had gone out: the wait for the answer
      // begins, and the transmit slot is released, or nothing could be sent any more.
      TP20_vSetCtState(ch, TP20_CT_IND, b->cp.CPM_XQTP_TCT);
      b->confPending = 0;
      break;
    case TP20_CT_IND:
      // RC_CT counts repeats, not tests. With CPM_XQTP_MNCT at 3, the first three expiries raise
      // it to 1, 2 and 3 and each start another test; the fourth finds 3 < 3 false and gives the
      // channel up, after four tests. A parameter response from the ECU sets it back to 0.
      if (b->RC_CT < b->cp.CPM_XQTP_MNCT) {
        ++b->RC_CT;
        TP20_vSetCtState(ch, TP20_CT_SEND, 0);
        LOG_Printf(LOG_ubLogSwitch, "%d TP20_vTask --> TP20_CT_IND // RC_CT++ = %d MNCT = %d", link(ch), b->RC_CT,
                   b->cp.CPM_XQTP_MNCT);
      } else {
        LOG_Printf(LOG_ubLogSwitch, "%d TP20_vTask --> TP20_CT_IND // PDU_XTRA_ERR_XQTP2_TP_DISCONNECT_INDICATION",
                   link(ch));
        // The state before the break is kept because TP20_ubAppInd reports by it: out of
        // TP20_OPENED the loss is a disconnect indication, out of a request under way it is that
        // request's failure.
        b->prevTpState = b->TpState;
        b->error = TP20_ERR_CHANNEL_TEST;
        b->errorFlag = 1;
        TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
        TP20_vSetState(ch, TP20_SEND_DC, 0);
        b->RC_CT = 0;
      }
      break;
    case TP20_CT_PASSIV:
      // In passive mode the ECU's tests restart this timer by way of our answers. When none has
      // come for that long, the tester starts a test itself.
      TP20_vSetCtState(ch, TP20_CT_SEND, 0);
      break;
    case TP20_CT_CA_CONF:
      // A lost confirmation of our answer must not hold the only transmit
      // slot for good.
      b->confPending = 0;
      // Continues as TP20_vCanCon would have done on the confirmation, so a lost one does not
      // change who tests the channel.
      if (connected(b->cp.CPM_XQTP_ConnectionTestMode))
        TP20_vSetCtState(ch, TP20_CT_PASSIV, b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_TCT);
      else
        TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
      break;
    default:
      break;
  }
}

// The waiting states give a missing confirmation up by their own time-outs;
// a frame that lost its confirmation after the layer moved on (an ECU's
// frame took it from the wait to another state) is given up here, so that
// nothing is held back for a confirmation that will never come.
void confirmationTimeout(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  if (!b->confPending || !TIMER_bIsExpired(&b->confTimer)) return;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 no confirmation of the frame in flight within TConf, state %d:%s: given up",
             link(ch), b->TpState, stateText(b->TpState));
  b->confPending = 0;
  b->txKind = TP20_TX_NONE;
}

// Runs on each pass for as long as the state timer stands expired, not once per expiry. A case
// must therefore move to another state or restart the timer, or be harmless when repeated, as
// TP20_OPENED without a message under way is.
void stateTimeout(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  const comparam_T72& cp = b->cp;
  switch (b->TpState) {
    case TP20_WAIT_CHS_CONF:
      // The set-up identifier is given back here; sendSetupRequest registers it anew if the wait
      // that follows ends in another attempt.
      if (b->CPM_XQTP_PhysRespIdSetup != TP20_NO_ID) can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
      LOG_Printf(LOG_ubLogSwitch, "%d   * *  *  * * W A R N I N G  vTask --> No CHS Conformation received!! ", link(ch));
      TP20_vSetState(ch, TP20_WAIT_CHA_IND, static_cast<int32_t>(cp.CPM_XQTP_TE + cp.CPM_XQTP_TSetup));
      b->confPending = 0;
      break;
    case TP20_WAIT_CHA_IND:
      // CPM_XQTP_MNTC counts repeats: with 2, the expiries at RC_E 0 and 1 send again and the
      // third one fails, after three requests.
      if (b->RC_E < cp.CPM_XQTP_MNTC) {
        TP20_vSetState(ch, TP20_SEND_CHS, 0);
        ++b->RC_E;
        LOG_Printf(LOG_ubLogSwitch, "%d vTask TP20_WAIT_CHA_IND++", link(ch));
        break;
      }
      // Codes from 5 upward are the failures that TP20_ubAppInd ends a request with. One that is
      // there already tells more than a missing answer and is kept.
      if (b->error < 5) {
        LOG_Printf(LOG_ubLogSwitch, "%d vTask TP20_WAIT_CHA_IND ERROR", link(ch));
        b->error = TP20_ERR_NO_SETUP_ANSWER;
      } else {
        LOG_Printf(LOG_ubLogSwitch, "%d vTask Error: %d", link(ch), static_cast<int>(b->error));
      }
      b->errorFlag = 1;
      b->RC_E = 0;
      // The failed set-up goes to TP20_END directly, without a disconnect, since the ECU has
      // opened no channel. A failed parameter exchange further down takes the way over
      // TP20_SEND_DC, because there the ECU has answered the set-up.
      TP20_vSetState(ch, TP20_END, 0);
      break;
    case TP20_WAIT_CS_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%d   * *  *  * * W A R N I N G  vTask --> No CS Conformation received!!", link(ch));
      TP20_vSetState(ch, TP20_WAIT_CA_IND, static_cast<int32_t>(cp.CPM_XQTP_TE + cp.CPM_XQTP_TSetup));
      b->confPending = 0;
      break;
    case TP20_WAIT_CA_IND:
      if (b->RC_E < cp.CPM_XQTP_MNTC) {
        TP20_vSetState(ch, TP20_SEND_CS, 0);
        ++b->RC_E;
        LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_CA_IND++ RC_E: %d MNTC %d", link(ch), b->RC_E, cp.CPM_XQTP_MNTC);
        break;
      }
      LOG_Printf(LOG_ubLogSwitch, "%d vTask TP20_WAIT_CA_IND ERROR", link(ch));
      b->errorFlag = 1;
      TP20_vSetState(ch, TP20_SEND_DC, 0);
      b->error = TP20_ERR_NO_SETUP_ANSWER;
      b->RC_E = 0;
      break;
    case TP20_WAIT_DATA_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%d   * *  *  * * W A R N I N G  vTask --> No DATA Conformation received!!",
                 link(ch));
      // The wait for the acknowledgement is the same T1 the ECU is granted otherwise, lengthened
      // by CPM_XQTP_TE; if the frame did not go out after all, the repeat below sends it again.
      TP20_vSetState(ch, TP20_WAIT_DATA_ACK, static_cast<int32_t>(b->t1Used + cp.CPM_XQTP_TE));
      b->confPending = 0;
      break;
    case TP20_WAIT_DATA_ACK:
      if (b->RC_S < cp.CPM_XQTP_MNT) {
        TP20_vSetState(ch, TP20_SEND_DATA, 0);
        ++b->RC_S;
        // Takes the last step back so that TP20_vSendData builds the same frame once more: the
        // number returns by one modulo 16 (0 becomes 15), the block count by one, and the read
        // position to where that frame began. The three must go back together, or number and
        // content would no longer match.
        b->SN = static_cast<uint8_t>((b->SN - 1) & 0x0F);
        --b->blockCounter;
        b->index = b->savedIndex;
        LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DATA_ACK++ SN:=%d RC_S=%d MNT=%d", link(ch), b->SN, b->RC_S,
                   cp.CPM_XQTP_MNT);
        break;
      }
      TP20_vSetState(ch, TP20_SEND_DC, 0);
      TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DATA_ACK --> APP_STATE_ERROR RC_S  > MNT (%d > %d)", link(ch), b->RC_S,
                 cp.CPM_XQTP_MNT);
      b->error = TP20_ERR_NO_ACK;
      b->errorFlag = 1;
      b->RC_S = 0;
      break;
    case TP20_WAIT_DATA_IND:
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_vTask TP20_WAIT_DATA_IND SN_Req =  '%x'", link(ch), b->SN);
      // A message that has begun cannot be dropped silently, as the ECU may still send its rest;
      // TP20_vMessageStalled deals with it. With nothing begun, the channel simply returns to
      // idle.
      if (b->rxInMessage)
        TP20_vMessageStalled(ch);
      else
        TP20_vSetState(ch, TP20_OPENED, 0);
      break;
    case TP20_OPENED:
      // The timer matters in TP20_OPENED only while a message is being taken in without a request.
      // The event is raised first, because giving the channel up clears rxInMessage and puts the
      // link on its way to closing.
      if (b->rxInMessage) {
        PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
        TP20_vGiveChannelUp(ch, "rest of a message without request not received");
      }
      break;
    case TP20_WAIT_ACK_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%p   * *  *  * * W A R N I N G  vTask --> No ACK Conformation received!!",
                 static_cast<void*>(ch));
      // Goes on as if the acknowledgement had been sent. Only the confirmation is known to be
      // missing, not the frame.
      TP20_vWaitNextFrame(ch, static_cast<int32_t>(cp.CPM_XQTP_TConf));
      b->confPending = 0;
      break;
    case TP20_WAIT_DC_ECU:
      // The ECU had its time to disconnect first; now the tester does it. ecuDisconnected is
      // cleared so that only a disconnect seen from here on shortens the waits that follow.
      TP20_vSetState(ch, TP20_SEND_DC, 0);
      b->ecuDisconnected = 0;
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_DC_ECU  -- No ECU DC received, now sending own DC", link(ch));
      break;
    case TP20_WAIT_DC_CONF:
      LOG_Printf(LOG_ubLogSwitch, "%d   * *  *  * * W A R N I N G  vTask --> No DC Conformation received!!", link(ch));
      if (b->error < 5) b->error = TP20_ERR_DC_NOT_CONFIRMED;
      TP20_vSetState(ch, TP20_WAIT_DC_IND, 0);
      b->confPending = 0;
      break;
    case TP20_WAIT_DC_IND:
      // Silence after our own disconnect becomes an error only if no earlier failure of 5 or more
      // is waiting to be reported, which would otherwise be overwritten.
      if (!b->ecuDisconnected && b->error < 5) {
        b->error = TP20_ERR_NO_ECU_DC;
        b->length = 1;
        LOG_Printf(LOG_ubLogSwitch, "%d Warning  vTask --> No DC from ECU after own DC received", link(ch));
      }
      TP20_vSetState(ch, TP20_END, 0);
      break;
    // TP20_END is a short stop in which TP20_ubAppInd can hand out a failure with length -1 or -2.
    // It lasts until the task next finds the timer expired, so the fetch has to come between two
    // passes.
    case TP20_END:
      // The ECU's own disconnect completes a clear-down; after a connection
      // it broke off, the error has been reported already and must not be
      // followed by a success.
      if (b->ecuDisconnected && !b->errorFlag) {
        b->length = 1;
        b->error = TP20_READY;
      }
      b->ecuDisconnected = 0;
      if (ch->link != nullptr) PDU_vFinalizeCops(ch->link, ch);
      // Unlocks and unregisters the receive identifier before the state becomes TP20_CLOSED, where
      // a new connect would lock one again.
      TP20_vDeleteCanIds(ch);
      TP20_vSetState(ch, TP20_CLOSED, 0);
      break;
    default:
      break;
  }
}

// ---- receiving -------------------------------------------------------------------------

void setupAnswer(PROT_CHANNEL* ch, TP20_CONTROL* b, const uint8_t* d, uint8_t n) {
  if (n < 7) return;  // too short to carry the identifiers it must
  // The set-up identifier may carry answers meant for another tester; the address tells them
  // apart.
  if (d[0] != b->cp.CPM_XQTP_TesterAddr) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_CHA_IND SourceAddress missmatch %02x", link(ch), d[6]);
    return;
  }
  const uint32_t rx = TPC_ulIdFromBytes(d[2], d[3]);
  if (d[1] == kOpSetupPositive && d[6] == b->cp.CPM_XQTP_ApplicationType) {
    // The identifier we are to send on must be a valid one.
    if (rx != b->CPM_XQTP_PhysRespIdCon || (d[5] & TPC_ID_INVALID) != 0) {
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_CHA_IND CPM_XQTP_PhysRespIdCon missmatch(id: 0x%02lx unexpected)",
                 link(ch), ul(rx));
      return;
    }
    b->CPM_XQTP_PhysReqIdCon = TPC_ulIdFromBytes(d[4], d[5]);
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 PhysReqIdCon set to: %4lx", link(ch), ul(b->CPM_XQTP_PhysReqIdCon));
    // The set-up entry goes before the connection entry is added. Should both identifiers be
    // equal, the other order could take the new registration away again.
    if (b->CPM_XQTP_PhysRespIdSetup != TP20_NO_ID) {
      can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 Removed CAN-ID for Setup %4lx ", link(ch), ul(b->CPM_XQTP_PhysRespIdSetup));
    }
    if (b->CPM_XQTP_PhysRespIdCon != TP20_NO_ID) {
      can_insertRxID(kChannelType, ch, b->CPM_XQTP_PhysRespIdCon);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 Inserted CAN-ID for Connection %4lx ", link(ch),
                 ul(b->CPM_XQTP_PhysRespIdCon));
    }
    TP20_vSetState(ch, TP20_SEND_CS, static_cast<int32_t>(b->cp.CPM_XQTP_TSendCs));
    // The parameter exchange shares this counter with the set-up. Without the reset, repeats spent
    // on the set-up would be missing there.
    b->RC_E = 0;
    if (ch->link != nullptr) PDU_vFinalizeCops(ch->link, ch);
    return;
  }
  // A refusal does not end the set-up here. It lets the state timer expire and sets RC_E to its
  // limit, so that the next pass of the task takes the give-up branch of TP20_WAIT_CHA_IND, keeps
  // this error and closes.
  if (d[1] == 0xD6 || d[1] == 0xD7 || d[1] == 0xD8) {
    if (rx == b->CPM_XQTP_PhysRespIdCon) {
      TIMER_vStart(&b->stateTimer, 0);
      b->RC_E = b->cp.CPM_XQTP_MNTC;
      b->error = TP20_ERR_REFUSED;
      LOG_Printf(LOG_ubLogSwitch, " %d TP20_WAIT_CHA_IND No free Resource or Application-Type not supported", link(ch));
    } else {
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_CHA_IND CPM_XQTP_PhysRespIdCon missmatch(id: 0x%02lx unexpected)",
                 link(ch), ul(rx));
    }
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_WAIT_CHA_IND bad CHS_APPL_TYPE: 0x%02x)", link(ch), d[1]);
}

// Settles block size, T1 and T3 for the connection from the ECU's offer and the override settings,
// then opens the channel. A frame that is too short or has another code is ignored and the wait
// continues.
void parameterResponse(PROT_CHANNEL* ch, TP20_CONTROL* b, const uint8_t* d, uint8_t n) {
  if (n < 6 || d[0] != kOpParamResponse) return;
  const comparam_T72& cp = b->cp;
  // Only the low four bits of the ECU's byte count, which cannot exceed 15. The override value is
  // not masked, so the limit on the next line matters for it: 20 becomes 15.
  uint8_t bs = cp.CPM_XQTP_BlockSizeOverride == 1 ? cp.CPM_XQTP_BlockSizeValue : static_cast<uint8_t>(d[1] & 0x0F);
  b->blockSizeUsed = bs > kMaxBlockSize ? kMaxBlockSize : bs;
  const uint32_t ecuT1 = TP_ulDecodeTime(d[2]);
  b->t1Used = cp.CPM_XQTP_T1Override == 1 ? cp.CPM_XQTP_T1Value : ecuT1;
  LOG_Printf(LOG_ubLogSwitch, "%d T1EcuOverrideHandling : %d OverrideVal: %ld ECU %ld Used %ld", link(ch),
             cp.CPM_XQTP_T1Override, lg(cp.CPM_XQTP_T1Value), lg(ecuT1), lg(b->t1Used));
  const uint32_t ecuT3 = TP_ulDecodeTime(d[4]);
  // Mode 1 takes the configured pause, mode 2 the longer of the two, any other mode the ECU's.
  // With 100 configured and 50 from the ECU, mode 2 gives 100; with 200 from the ECU it gives 200.
  if (cp.CPM_XQTP_T3Override == 1)
    b->t3Used = cp.CPM_XQTP_T3Value;
  else if (cp.CPM_XQTP_T3Override == 2)
    b->t3Used = cp.CPM_XQTP_T3Value > ecuT3 ? cp.CPM_XQTP_T3Value : ecuT3;
  else
    b->t3Used = ecuT3;
  LOG_Printf(LOG_ubLogSwitch, "%d T3EcuOverrideHandling : %d OverrideVal: %ld ECU %ld Used %ld", link(ch),
             cp.CPM_XQTP_T3Override, lg(cp.CPM_XQTP_T3Value), lg(ecuT3), lg(b->t3Used));
  for (uint16_t& e : b->snIndex) e = 0xFFFF;
  // 15 is the number before 0 in the count modulo 16, and 0 is where sendSetupRequest put SN.
  b->oldestUnackedSn = 15;
  TP20_vSetState(ch, TP20_OPENED, static_cast<int32_t>(cp.CPM_XQTP_T3));
  // TP20_READY with length 1 is what completes the connect: the next fetch sees a positive result.
  b->error = TP20_READY;
  b->length = 1;
  // Mode 1 tests at the configured interval from now on, mode 2 first leaves the testing to the
  // ECU. In other modes the tester starts no tests and only answers them.
  if (cp.CPM_XQTP_ConnectionTestMode == 1)
    TP20_vSetCtState(ch, TP20_CT_SEND, cp.CPM_XQTP_TCT);
  else if (cp.CPM_XQTP_ConnectionTestMode == 2)
    TP20_vSetCtState(ch, TP20_CT_PASSIV, cp.CPM_XQTP_TCT);
}

// What a disconnect means depends on the state: a loss during set-up or traffic, the expected
// partner of our own clear-down, or nothing at all. The branches follow the order of the state
// enumerators, so their numbering must not be changed without looking here.
void ecuDisconnect(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  // The rest of a message under way will not come on this channel.
  if (b->rxInMessage) PDU_vLayerEvent(ch, PDU_EVENT_UNPLACED);
  b->rxInMessage = 0;
  const uint8_t s = b->TpState;
  if (s >= TP20_WAIT_CHA_IND && s <= TP20_WAIT_ACK_CONF) {
    b->ecuDisconnected = 1;
    b->errorFlag = 1;
    // prevTpState decides how the loss is told. With a request under way it is the current state,
    // so that TP20_ubAppInd can end the request with an error; on an idle channel it is
    // TP20_OPENED, which gives a disconnect indication.
    if (b->error == TP20_IN_PROCESS) {
      // A set-up or a request under way ends with the disconnect.
      b->prevTpState = s;
      b->error = TP20_ERR_ECU_DISCONNECT;
    } else {
      // Nothing waits on the channel any more (an ECU clears it right
      // behind its answer, before our acknowledgement): the answer is the
      // request's, and the link learns of the loss after it.
      b->prevTpState = TP20_OPENED;
      // An unfetched answer must not be overwritten. The flag makes TP20_ubAppInd deliver it first
      // and put the disconnect error in its place, so the client sees two events in the right
      // order.
      if (b->error == TP20_READY)
        b->lossBehindResult = 1;
      else
        b->error = TP20_ERR_ECU_DISCONNECT;
    }
    TP20_vSetState(ch, TP20_SEND_DC, 0);
  } else if (s == TP20_WAIT_DC_ECU) {
    b->ecuDisconnected = 1;
    TP20_vSetState(ch, TP20_SEND_DC, 0);
    LOG_Printf(LOG_ubLogSwitch, "%d premature DC from ECU received", link(ch));
  } else if (s <= TP20_WAIT_CHS_CONF) {
    // No channel exists yet: a disconnect on the set-up identifier cannot
    // be ours and must not complete a connect.
  } else if (b->errorFlag) {
    b->errorFlag = 0;
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 internal disconnect occurs", link(ch));
    TP20_vSetState(ch, TP20_WAIT_DC_IND, 0);
  } else {
    b->length = 1;
    b->error = TP20_READY;
    TP20_vSetState(ch, TP20_END, 0);
  }
}

// Data frames have the two top bits clear, 0x00 to 0x3F. Acknowledgements from 0xB0 and the
// control codes from 0xA0 fall outside, so 0x2A is data and 0xB5 is not.
bool isDataFrame(uint8_t byte0) { return (byte0 & 0xC0) == 0; }

}  // namespace

// ---- names, states, timers ------------------------------------------------------------------

const char* TP20_GetStateName(uint32_t state) {
  static const char* const kNames[] = {
      "TP20_CLOSED",        "TP20_SEND_CHS",     "TP20_WAIT_CHS_CONF", "TP20_WAIT_CHA_IND", "TP20_SEND_CS",
      "TP20_WAIT_CS_CONF",  "TP20_WAIT_CA_IND",  "TP20_OPENED",        "TP20_SEND_DATA",    "TP20_WAIT_DATA_CONF",
      "TP20_WAIT_DATA_ACK", "TP20_WAIT_DATA_IND", "TP20_SEND_ACK",     "TP20_WAIT_ACK_CONF", "TP20_WAIT_DC_ECU",
      "TP20_SEND_DC",       "TP20_WAIT_DC_CONF", "TP20_WAIT_DC_IND",   "TP20_END"};
  return state >= 1 && state <= TP20_END ? kNames[state] : kNames[0];
}

const char* TP20_GetCtStateName(uint32_t state) {
  static const char* const kNames[] = {"TP20_CT_IDLE", "TP20_CT_SEND",   "TP20_CT_REQUIRED", "TP20_CT_CONF",
                                       "TP20_CT_IND",  "TP20_CT_PASSIV", "TP20_CT_SEND_CA",  "TP20_CT_CA_CONF"};
  return state <= TP20_CT_CA_CONF ? kNames[state] : "(unknown)";
}

// Gives null for a missing channel and for a channel without a block. Functions that use the
// result unchecked, such as TP20_vSetState, rely on their callers having tested it.
TP20_CONTROL* TP20_pBlock(PROT_CHANNEL* channel) {
  return channel != nullptr ? static_cast<TP20_CONTROL*>(channel->controlBlock) : nullptr;
}

// The single way to change state together with its timer. A negative time stops the timer, so the
// state lasts until an event ends it; 0 expires at once, so the task acts on the state at its next
// look. Entering the same state again restarts the timer but logs nothing.
void TP20_vSetState(PROT_CHANNEL* channel, uint8_t state, int32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b->TpState != state)
    LOG_Printf(LOG_ubLogSwitch, "%d TP20 state changes. %d:%s -> %d:%s (time: %ld)", link(channel), b->TpState,
               stateText(b->TpState), state, stateText(state), static_cast<long>(time));
  b->TpState = state;
  if (time < 0)
    TIMER_vClear(&b->stateTimer);
  else
    TIMER_vStart(&b->stateTimer, static_cast<uint32_t>(time));
  b->loggedStateTimeout = 0;
}

// Unlike the connection state, a test state has its timer started in each case; a time of 0 means
// due at once and there is no value for waiting without end.
void TP20_vSetCtState(PROT_CHANNEL* channel, uint8_t state, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b->TpCtState != state)
    LOG_Printf(LOG_ubLogSwitch, "%d TP20CT state changes. %d:%s -> %d:%s (time: %ld)", link(channel), b->TpCtState,
               TP20_GetCtStateName(b->TpCtState), state, TP20_GetCtStateName(state), lg(time));
  b->TpCtState = state;
  TIMER_vStart(&b->ctTimer, time);
  b->loggedCtExpiry = 0;
}

uint32_t TP20_ulT3RemainingUs(PROT_CHANNEL* channel) { return TIMER_ulGetRemainingUs(&TP20_pBlock(channel)->t3Timer); }

// An open confirmation blocks sending completely, since txFrame holds one frame only. The pause T3
// is less strict: a frame may be queued early, when the rest of the pause is no longer than its
// time on the bus plus 73 us. With a frame time of 230 us, sending is allowed from 303 us before
// the end.
bool TP20_bMayTransmit(PROT_CHANNEL* channel, uint8_t length) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b->confPending) return false;
  if (b->t3Timer.state == TIMER_STOPPED || TIMER_bIsExpired(&b->t3Timer)) return true;
  const CAN_CONTROLLER* controller = can_pChannelController(channel);
  // Until bus parameters are applied the device runs at its connect rate.
  uint32_t baud = controller != nullptr ? controller->currentBaudrate : 0;
  if (baud == 0) baud = CAN_CONNECT_BAUDRATE;
  return TIMER_ulGetRemainingUs(&b->t3Timer) <= TPC_ulFrameTimeUs(length, baud) + 73;
}

// The caller fills txFrame and sets the state first. The frame has to stay unchanged until its
// confirmation, because TP20_bConfirms compares against it and TP20_vCanCon reads its first byte
// again.
void TP20_vTransmit(PROT_CHANNEL* channel, uint8_t length, uint8_t kind) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  // The bookkeeping is complete before the frame is queued, so a confirmation that follows at once
  // finds it. The timer bounds the wait in case none comes.
  b->confPending = 1;
  TIMER_vStart(&b->confTimer, b->cp.CPM_XQTP_TConf);
  b->loggedDelay = 0;
  b->txKind = kind;
  b->txLength = length;
  // Only the set-up request uses the set-up identifier; the later frames go to the identifier that
  // the ECU's answer named.
  const uint32_t id = kind == TP20_TX_SETUP ? b->CPM_XQTP_PhysReqIdSetup : b->CPM_XQTP_PhysReqIdCon;
  LogCANData("TP20_vTransmit", length, channel, b->txFrame);
  TPC_bQueueFrame(channel, kChannelType, id, false, b->txFrame, length);
}

// ---- engine operations --------------------------------------------------------------------------

namespace {
void clearConnVars(TP20_CONTROL* b) {
  b->error = 0;
  b->BEC = 0;
  b->index = 0;
  b->length = 0;
  b->joinPending = 0;
  b->errorFlag = 0;
  b->RC_CT = 0;
  b->RC_E = 0;
  b->RC_S = 0;
  b->rc21Pending = 0;
  b->rc23Pending = 0;
  b->rc78Pending = 0;
  b->lockedId = TP20_NO_ID;
}
}  // namespace

// Leaves an existing block as it is and returns 0; -1 means no memory, with the channel unchanged.
// The receive identifiers start as TP20_NO_ID so that a clean-up before the first URID entry has
// nothing to unregister.
int32_t TP20_iCreate(PROT_CHANNEL* channel) {
  if (channel->controlBlock != nullptr) return 0;
  auto* b = new (std::nothrow) TP20_CONTROL();
  if (b == nullptr) return -1;
  channel->controlBlock = b;
  TIMER_vClear(&b->stateTimer);
  TIMER_vClear(&b->ctTimer);
  TIMER_vClear(&b->t3Timer);
  TIMER_vClear(&b->confTimer);
  clearConnVars(b);
  b->URID = TP20_URID_UNSET;
  b->CPM_XQTP_PhysRespIdCon = TP20_NO_ID;
  b->CPM_XQTP_PhysRespIdSetup = TP20_NO_ID;
  b->responseTime = 0xFFFFFFFFu;
  return 0;
}

// Forgets the message and request bookkeeping but leaves states, timers, sequence numbers and
// identifiers alone, so it can be used on an open channel. A caller that wants to keep part of a
// message must save it first, as resetOpenChannel does.
void TP20_InitParams(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  b->error = 0;
  b->BEC = 0;
  b->index = 0;
  b->length = 0;
  b->joinPending = 0;
  b->newMessage = 1;
  b->errorFlag = 0;
  b->RC_CT = 0;
  b->RC_E = 0;
  b->RC_S = 0;
  b->rc21Pending = 0;
  b->rc23Pending = 0;
  b->rc78Pending = 0;
  b->unexpectedResponse = 0;
  b->rnrFlag = 0;
  b->rnrSn = 0;
  b->dropMarked = 0;
  b->overflow = 0;
  b->rxInMessage = 0;
  b->rxAnnounced = TP20_NO_LENGTH;
  b->drainLost = 0;
  b->lossBehindResult = 0;
  b->reqSent = 0;
  b->reqLastSent = 0;
  b->rnrAll = 0;
  b->heldAck = 0;
  b->heldDataConf = 0;
  b->earlyRx.clear();
  b->earlyWhole.clear();
  LOG_Printf(LOG_ubLogSwitch, "TP20_InitParams Protchannel: %p", static_cast<void*>(channel));
}

// The full restart: besides the message bookkeeping it forces both state machines to their start
// without any frame to the ECU. It suits a channel that is closed; one that is open is ended with
// TP20_vDisConReq.
void TP20_InitCom(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  TIMER_vClear(&b->stateTimer);
  TIMER_vClear(&b->ctTimer);
  TIMER_vClear(&b->t3Timer);
  TP20_InitParams(channel);
  b->TpState = TP20_CLOSED;
  b->prevTpState = TP20_CLOSED;
  b->TpCtState = TP20_CT_IDLE;
  TIMER_vStart(&b->stateTimer, 0);
  TIMER_vStart(&b->ctTimer, 0);
  TIMER_vStart(&b->t3Timer, 0);
  TIMER_vClear(&b->confTimer);
  b->confPending = 0;
  // No pause applies until the ECU has named its T3 in the parameter exchange.
  b->t3Used = 0;
  TP20_vDeleteCanIds(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_InitCom protChannel %p", link(channel), static_cast<void*>(channel));
}

// Keeps a copy, so later changes to the caller's set have no effect until it is passed again.
// TP20_vConReq may change fields of this copy for comfort diagnosis.
void TP20_vSetComParams(PROT_CHANNEL* channel, const comparam_T72* params) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr || params == nullptr) return;
  b->cp = *params;
  b->cpApplied = 1;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_vSetComParams ", link(channel));
}


void TP20_SetURID(PROT_CHANNEL* channel, const uint8_t* entry, uint32_t length) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  if (length != TP20_URID_ENTRY_LENGTH || entry == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID bad len, got %u, expected %u", link(channel), length,
               TP20_URID_ENTRY_LENGTH);
    return;
  }
  // From TP20_OPENED on, the clear-down included, the identifiers are in use for sending and for
  // unregistering. Changed now, the frames would go astray and the old receive entry could not be
  // found again.
  if (b->TpState >= TP20_OPENED) {
    LOG_Printf(LOG_ubLogSwitch,
               "%d TP20_SetURID do not change URID params such as CPM_XQTP_PhysReqIdCon, because of active comm",
               link(channel));
    return;
  }
  // The entry is packed big-endian: four bytes URID, two single bytes, then four identifiers of
  // four bytes at 6, 10, 14 and 18, which makes 22 bytes. TP20_GetURID writes the same layout, so
  // both must change together.
  b->URID = TPC_ulReadBE32(entry);
  b->CPM_XQTP_ComfortDiag = entry[4];
  b->CPM_XQTP_PhysIdFormat = entry[5];
  b->CPM_XQTP_PhysReqIdCon = TPC_ulReadBE32(entry + 6);
  b->CPM_XQTP_PhysReqIdSetup = TPC_ulReadBE32(entry + 10);
  b->CPM_XQTP_PhysRespIdCon = TPC_ulReadBE32(entry + 14);
  b->CPM_XQTP_PhysRespIdSetup = TPC_ulReadBE32(entry + 18);
  const int n = link(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_ComfortDiag     %04x", n, b->CPM_XQTP_ComfortDiag);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_PhysIdFormat    %04x", n, b->CPM_XQTP_PhysIdFormat);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdCon    %04lx", n,
             ul(b->CPM_XQTP_PhysReqIdCon));
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdCon   %04lx", n,
             ul(b->CPM_XQTP_PhysRespIdCon));
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_PhysReqIdSetup  %04lx", n,
             ul(b->CPM_XQTP_PhysReqIdSetup));
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_SetURID_TABLE_ENTRY CPM_XQTP_PhysRespIdSetup %04lx", n,
             ul(b->CPM_XQTP_PhysRespIdSetup));
}

// Returns the values in force, not the entry as it was given: after a set-up the identifiers may
// come from the ECU or from comfort diagnosis. A room that is too small gives 0 and writes
// nothing; a larger one is filled only up to the entry length.
uint32_t TP20_GetURID(PROT_CHANNEL* channel, uint8_t* buffer, uint32_t size) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return 0;
  if (size < TP20_URID_ENTRY_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_GetURID bad len, got %u, expected %u", link(channel), size,
               TP20_URID_ENTRY_LENGTH);
    return 0;
  }
  TPC_vWriteBE32(buffer, b->URID);
  buffer[4] = b->CPM_XQTP_ComfortDiag;
  buffer[5] = b->CPM_XQTP_PhysIdFormat;
  TPC_vWriteBE32(buffer + 6, b->CPM_XQTP_PhysReqIdCon);
  TPC_vWriteBE32(buffer + 10, b->CPM_XQTP_PhysReqIdSetup);
  TPC_vWriteBE32(buffer + 14, b->CPM_XQTP_PhysRespIdCon);
  TPC_vWriteBE32(buffer + 18, b->CPM_XQTP_PhysRespIdSetup);
  return TP20_URID_ENTRY_LENGTH;
}

namespace {
// Reserves the receive identifier before anything is sent. Comfort diagnosis takes the first free
// one of its range and overwrites the client's value with it, while otherwise exactly the given
// identifier must be free. The two failures leave different error codes.
bool lockReceiveId(PROT_CHANNEL* ch, TP20_CONTROL* b) {
  if (b->CPM_XQTP_ComfortDiag == 1) {
    uint32_t candidates[kComfortCount];
    for (uint32_t i = 0; i < kComfortCount; ++i) candidates[i] = kComfortFirst + i;
    uint32_t locked = TP20_NO_ID;
    if (ch->controllerNumber > 2 && ch->controllerNumber != CAN_BOTH_CONTROLLERS) {
      // no lock table for this controller
    } else if (TPC_bLockFirstFree(ch, candidates, kComfortCount, &locked)) {
      b->CPM_XQTP_PhysRespIdCon = locked;
      b->lockedId = locked;
      LOG_Printf(LOG_ubLogSwitch, "LockedCanID %lx ", ul(locked));
      return true;
    }
    b->error = TP20_ERR_NO_COMFORT_ID;
    LOG_Printf(LOG_ubLogSwitch, "LockedCanID failure  %x", TP20_ERR_NO_COMFORT_ID);
    return false;
  }
  if (TPC_bLock(ch, b->CPM_XQTP_PhysRespIdCon, &b->lockedId)) {
    LOG_Printf(LOG_ubLogSwitch, "LockedCanID %lx ", ul(b->lockedId));
    return true;
  }
  b->error = TP20_ERR_ID_LOCKED;
  return false;
}
}  // namespace

// Only prepares the connection: from TP20_CLOSED it locks the identifier, fills in the set-up
// values and enters TP20_SEND_CHS. The task sends the request on a later pass, and the outcome
// arrives through TP20_ubAppInd. A return of 0 means not accepted.
uint8_t TP20_vConReq(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return 0;
  const int n = link(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_vConReq Channel %d", n, static_cast<int>(channel->index));
  if (b->TpState == TP20_CLOSED) {
    if (!lockReceiveId(channel, b)) {
      // No channel exists, so no disconnect is sent. The expired wait state leads the failed
      // attempt over TP20_END back to TP20_CLOSED by the ordinary way.
      TP20_vSetState(channel, TP20_WAIT_DC_IND, 0);
      return 0;
    }
    // Comfort diagnosis derives the set-up identifiers from the addresses: tester address 0x00
    // sends on 0x200, and ECU address 0x1F answers on 0x21F. It also lets the ECU choose our
    // sending identifier through CPM_XQTP_InfoTransmit. These values replace the ones configured
    // by the client.
    if (b->CPM_XQTP_ComfortDiag == 1) {
      b->CPM_XQTP_PhysReqIdSetup = 0x200u + b->cp.CPM_XQTP_TesterAddr;
      b->CPM_XQTP_PhysRespIdSetup = 0x200u + b->cp.CPM_XQTP_DestAddr;
      b->cp.CPM_XQTP_ApplicationType = 1;
      b->cp.CPM_XQTP_InfoTransmit = 1;
      b->cp.CPM_XQTP_InfoReceive = 0;
      b->CPM_XQTP_PhysIdFormat = 0;
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_ComfortDiag     = %04X", n, b->CPM_XQTP_ComfortDiag);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_PhysReqIdSetup  = %04lX", n, ul(b->CPM_XQTP_PhysReqIdSetup));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_PhysRespIdSetup = %04lX", n,
                 ul(b->CPM_XQTP_PhysRespIdSetup));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_PhysReqIdCon    = %04lX", n, ul(b->CPM_XQTP_PhysReqIdCon));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_PhysIdFormat    = %04X", n, b->CPM_XQTP_PhysIdFormat);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_InfoTransmit    = %04X", n, b->cp.CPM_XQTP_InfoTransmit);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 comfdiag CPM_XQTP_InfoReceive     = %04X", n, b->cp.CPM_XQTP_InfoReceive);
    } else {
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 CPM_XQTP_ComfortDiag     = %04X", n, b->CPM_XQTP_ComfortDiag);
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 CPM_XQTP_PhysReqIdSetup  = %04lX", n, ul(b->CPM_XQTP_PhysReqIdSetup));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 CPM_XQTP_PhysRespIdSetup = %04lX", n, ul(b->CPM_XQTP_PhysRespIdSetup));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 CPM_XQTP_PhysRespIdCon   = %04lX", n, ul(b->CPM_XQTP_PhysRespIdCon));
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 CPM_XQTP_PhysReqIdCon    = %04lX", n, ul(b->CPM_XQTP_PhysReqIdCon));
    }
    b->lockedId = b->CPM_XQTP_PhysRespIdCon;
    // Marks the connect as running. ecuDisconnect tells by this value whether a request is hit by
    // a disconnect, and TP20_ubAppInd reports nothing until it changes.
    b->error = TP20_IN_PROCESS;
    // A new channel carries nothing of a message the old one was taking in.
    b->rxInMessage = 0;
    TP20_vSetState(channel, TP20_SEND_CHS, 0);
    b->errorFlag = 0;
    b->RC_CT = 0;
    b->RC_E = 0;
    b->RC_S = 0;
    return 1;
  }
  // A channel that is already up is kept and no second set-up goes out. A set-up still running or
  // a clear-down is refused below.
  if (b->TpState >= TP20_OPENED && b->TpState <= TP20_WAIT_ACK_CONF) {
    TP20_vSetState(channel, TP20_OPENED, 0);
    b->error = 0;
    return 1;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_WARN: connection request rejected. (actual state: %d:%s)", n, b->TpState,
             stateText(b->TpState));
  return 0;
}

// Returns 1 in each case, also for a missing block or a closed channel, so the return value does
// not say that the channel is down; the state does.
uint8_t TP20_vDisConReq(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return 1;
  const int n = link(channel);
  const uint8_t s = b->TpState;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_vDisConReq state %d:%s", n, s, stateText(s));
  if (s >= TP20_WAIT_DC_ECU && s <= TP20_WAIT_DC_IND) {
    // A clear-down already runs; a second request must not send a second
    // disconnect.
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_disconnect request state: %d:%s", n, s, stateText(s));
    return 1;
  }
  // The test is stopped before the clear-down begins, otherwise it would take the transmit slot
  // ahead of the disconnect frame.
  TP20_vSetCtState(channel, TP20_CT_IDLE, 0);
  if (s == TP20_CLOSED) {
    // In these three states the tester is waiting for the ECU and disconnects straight away. In
    // the other states up to the end the ECU first gets CPM_XQTP_TWaitEcuDc to disconnect by
    // itself. That time counts 0.1 ms, hence the division by 10 in the log: 1000 means 100 ms.
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_disconnect request / channel already closed)", n);
  } else if (s == TP20_WAIT_CA_IND || s == TP20_WAIT_DATA_ACK || s == TP20_WAIT_DATA_IND) {
    TP20_vSetState(channel, TP20_SEND_DC, 0);
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_disconnect request (actual state: %d:%s)", n, s, stateText(s));
  } else if (s < TP20_END) {
    TP20_vSetState(channel, TP20_WAIT_DC_ECU, static_cast<int32_t>(b->cp.CPM_XQTP_TWaitEcuDc));
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_disconnect request wait %ld ms for ECU DC", n, lg(b->cp.CPM_XQTP_TWaitEcuDc / 10));
  } else {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_disconnect request state: %d:%s", n, s, stateText(s));
  }
  return 1;
}

namespace {

// A set-up whose StartComm has ended is not finished by the layer on its
// own: nobody would own the channel. Where the ECU has opened its side
// already, the channel is cleared down; nothing of it is reported.
void abandonSetup(PROT_CHANNEL* ch, TP20_CONTROL* b, uint8_t s) {
  // Has to come before errorFlag is set further down, because it clears that flag.
  TP20_InitParams(ch);
  TP20_vSetCtState(ch, TP20_CT_IDLE, 0);
  if (s >= TP20_SEND_CS) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ResetCom during the parameter exchange: channel cleared down", link(ch));
    b->errorFlag = 1;  // the ECU's disconnect ends it, never as a success
    TP20_vSetState(ch, TP20_SEND_DC, 0);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_ResetCom during the set-up: set-up given up", link(ch));
  // TP20_vDeleteCanIds frees the connection identifier only, so the set-up identifier is
  // unregistered separately here.
  if (b->CPM_XQTP_PhysRespIdSetup != TP20_NO_ID) can_removeRxID(ch, kChannelType, b->CPM_XQTP_PhysRespIdSetup);
  TP20_vDeleteCanIds(ch);
  TP20_vSetState(ch, TP20_CLOSED, -1);
}

// True when the request under way, its ComPrimitive ending in state `s`,
// leaves a message the ECU has only in part (it would take the next
// request's frames as its rest). Anything else it leaves (an answer the
// ECU still owes) is taken whole in TP20_OPENED and dropped; the engine
// keeps the wait for it.
bool requestCut(const TP20_CONTROL* b, uint8_t s) {
  switch (s) {
    // With no frame sent yet the ECU knows nothing of the request, and it can be dropped without
    // harm. The same holds where rnrAll is set.
    case TP20_SEND_DATA: return b->reqSent && !b->rnrAll;
    case TP20_WAIT_DATA_CONF:
    case TP20_WAIT_DATA_ACK: return !b->reqLastSent;
    default: return false;
  }
}

// In one of the acknowledgement states our acknowledgement of a whole
// message is due; a request interrupted by an unexpected message may be
// cut all the same.
bool ackStateCut(const TP20_CONTROL* b) { return b->unexpectedResponse && requestCut(b, b->prevTpState); }

// Ends the request but keeps the channel where that is possible. The order is fixed: judge the
// situation and save the message state, clear, then either give the channel up or put back what
// belongs to a message still coming in.
void resetOpenChannel(PROT_CHANNEL* ch, TP20_CONTROL* b, uint8_t s) {
  const bool interrupted = b->rxInMessage != 0;
  // An acknowledgement within an unfinished message belongs to the taking in of that message, so
  // it is not counted as due here.
  const bool ackDue = !interrupted && (s == TP20_SEND_ACK || s == TP20_WAIT_ACK_CONF);
  const bool cut = !interrupted && (ackDue ? ackStateCut(b) : requestCut(b, s));
  // The last frame in flight goes out: the ECU expects the one after it.
  const bool lastInFlight = s == TP20_WAIT_DATA_CONF && b->reqLastSent;
  // The message the ECU is in the middle of goes on into the buffer.
  const uint16_t index = b->index, start = b->rxMessageStart, announced = b->rxAnnounced, blocks = b->blockCounter;
  const uint8_t fresh = b->newMessage, overflow = b->overflow;
  TP20_InitParams(ch);
  // The confirmation would normally move the number on, but the state is left before it comes.
  // After frame 15 the next request therefore starts at 0.
  if (lastInFlight) b->SN = static_cast<uint8_t>((b->SN + 1) & 0x0F);
  b->blockCounter = 0;
  if (cut) {
    TP20_vGiveChannelUp(ch, "request cut off in the middle by the end of its ComPrimitive");
    return;
  }
  // Our acknowledgement of a whole message still goes out.
  if (!ackDue) TP20_vSetState(ch, TP20_OPENED, -1);
  if (interrupted) {
    // The ECU is in the middle of an answer nobody waits for any more: it
    // is taken whole, with the acknowledgements it asks for, before the
    // channel carries a new request; the engine tells whose it was.
    b->rxInMessage = 1;
    b->index = index;
    b->rxMessageStart = start;
    b->rxAnnounced = announced;
    b->blockCounter = blocks;
    b->newMessage = fresh;
    b->overflow = overflow;
    // Here the idle state does get a limit: if the rest of the message does not come, the timeout
    // of TP20_OPENED gives the channel up.
    if (!ackDue) TP20_vSetState(ch, TP20_OPENED, TP20_lStallWait(b));
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ResetCom in the middle of an answer: it is taken to its end", link(ch));
  }
}

}  // namespace

// Ends what is running according to the state. A clear-down under way is left to finish, as its
// frames and waits are still needed to reach TP20_CLOSED.
void TP20_ResetCom(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  const uint8_t s = b->TpState;
  LOG_Printf(LOG_ubLogSwitch, "%d TP20_ResetCom old state: %d:%s", link(channel), s, stateText(s));
  if (s >= TP20_SEND_CHS && s <= TP20_WAIT_CA_IND) {
    abandonSetup(channel, b, s);
  } else if (s == TP20_CLOSED) {
    // A reset never opens a channel that was not set up.
    TP20_InitParams(channel);
  } else if (s >= TP20_OPENED && s <= TP20_WAIT_ACK_CONF) {
    resetOpenChannel(channel, b, s);
  } else {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ResetCom impossible because of Disconnecting", link(channel));
  }
}

void TP20_vGiveChannelUp(PROT_CHANNEL* channel, const char* why) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  LOG_Printf(LOG_ubLogSwitch, "%d TP20 %s: channel closed", link(channel), why);
  b->rxInMessage = 0;
  // The error code alone would be reported as a failed request. drainLost together with
  // prevTpState at TP20_OPENED makes TP20_ubAppInd report the loss of the channel instead.
  b->drainLost = 1;
  b->prevTpState = TP20_OPENED;
  b->error = TP20_ERR_NO_ACK;
  b->errorFlag = 1;
  TP20_vSetCtState(channel, TP20_CT_IDLE, 0);
  TP20_vSetState(channel, TP20_SEND_DC, 0);
}

// The order within a pass matters: the clock is read first, test expiry comes before sending so
// that a test due now goes out in this pass, and the state timeouts come after sending. A state
// entered by a timeout thus sends on the next pass at the earliest.
void TP20_vTask(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  TIMER_ulUpdateNow();
  if (TIMER_bIsExpired(&b->t3Timer)) TIMER_vClear(&b->t3Timer);
  channelTestExpiry(channel, b);
  sendByCtState(channel, b);
  if (!TIMER_bIsExpired(&b->stateTimer)) {
    b->loggedStateTimeout = 0;
  } else {
    if (!b->loggedStateTimeout) {
      b->loggedStateTimeout = 1;
      LOG_Printf(LOG_ubLogSwitch, "%d TP20 state %d:%s timeout", link(channel), b->TpState, stateText(b->TpState));
    }
    stateTimeout(channel, b);
  }
  confirmationTimeout(channel, b);
}

// The return value is the layer's code, and resultLength tells what to do with it: positive is a
// result, -1 a failed request, -2 a lost channel, 0 nothing final yet. A final outcome is handed
// out once, as error is cleared or replaced with it.
int32_t TP20_ubAppInd(PROT_CHANNEL* channel, int32_t* resultLength, uint32_t* resultFlag, uint32_t* responseTime) {
  *resultLength = 0;
  *resultFlag = 0;
  *responseTime = 0xFFFFFFFFu;
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return 0;
  const int32_t e = b->error;
  const int n = link(channel);
  // With an acknowledgement still to be sent the result is held back, so that the next request
  // cannot get in front of it.
  if (e == 0 || e == TP20_IN_PROCESS || b->TpState == TP20_SEND_ACK) return e;
  if (e == TP20_READY) {
    *responseTime = b->responseTime;
    *resultFlag = 2;
    *resultLength = b->length;
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ubAppInd Result len: %d", n, static_cast<int>(b->length));
    b->error = b->lossBehindResult ? TP20_ERR_ECU_DISCONNECT : 0;
    b->lossBehindResult = 0;
    return TP20_READY;
  }
  if ((e == TP20_ERR_ECU_DISCONNECT || e == TP20_ERR_CHANNEL_TEST || b->drainLost) &&
      (b->prevTpState == TP20_CLOSED || b->prevTpState == TP20_OPENED)) {
    // Until the clear-down has reached TP20_END the code is returned with length 0, so the caller
    // sees the error coming but must ask again for the final report.
    if (b->TpState == TP20_END) {
      LOG_Printf(LOG_ubLogSwitch, "%d TP20_ubAppInd: DISCONNECT_INDICATION", n);
      can_StopTxErrRetry(channel);
      *resultLength = -2;
      b->error = 0;
      b->drainLost = 0;
    }
    return e;
  }
  if (e < 5) return e;
  if (b->TpState == TP20_END) {
    LOG_Printf(LOG_ubLogSwitch,
               "%d TP20_ubAppInd: APP_STATE_ERROR %d, response available for application -> can_StopTxErrRetry", n,
               static_cast<int>(e));
    can_StopTxErrRetry(channel);
    *resultLength = -1;
    b->error = 0;
    return e;
  }
  // This error does not wait for TP20_END and is reported with the channel in whatever state it
  // is.
  if (e == TP20_ERR_LENGTH) {
    LOG_Printf(LOG_ubLogSwitch, "%d TP20_ubAppInd: APP_STATE_ERROR %d, response available for application -> error ",
               n, static_cast<int>(e));
    can_StopTxErrRetry(channel);
    *resultLength = -1;
    b->error = 0;
    return e;
  }
  return e;
}

// The clear-down counts as closed, as no request can be carried any more. A set-up in progress
// does not.
bool TP20_bChannelClosed(PROT_CHANNEL* channel) {
  const TP20_CONTROL* b = TP20_pBlock(channel);
  return b == nullptr || b->TpState == TP20_CLOSED || b->TpState >= TP20_WAIT_DC_ECU;
}

void TP20_vDeleteCanIds(PROT_CHANNEL* channel) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  TPC_vUnlock(channel, &b->lockedId);
  // Only the registration is removed; the identifier stays in the block, so a later connect
  // without a new URID entry can use it again.
  if (b->CPM_XQTP_PhysRespIdCon != TP20_NO_ID) {
    can_removeRxID(channel, kChannelType, b->CPM_XQTP_PhysRespIdCon);
    LOG_Printf(LOG_ubLogSwitch, "%d Deleted CAN-ID for Connection %4lX ", link(channel), ul(b->CPM_XQTP_PhysRespIdCon));
  }
}

void TP20_vNrcArrived(PROT_CHANNEL* channel, uint8_t code) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  if (code == 0x21) b->rc21Pending = 1;
  if (code == 0x23) b->rc23Pending = 1;
  if (code == 0x78) b->rc78Pending = 1;
}

// ---- controller handlers -----------------------------------------------------------------------

bool TP20_bConfirms(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  return b != nullptr && b->txKind != TP20_TX_NONE && length == b->txLength &&
         std::memcmp(data, b->txFrame, length) == 0;
}

void TP20_vCanCon(PROT_CHANNEL* channel, uint8_t length, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr) return;
  (void)length;
  TIMER_ulUpdateNow();
  const int n = link(channel);
  // The kind of the frame is looked at before the state, because test, answer and disconnect
  // frames have their own follow-up whatever the data transfer is doing.
  switch (b->txKind) {
    case TP20_TX_CT:
      if (b->TpCtState == TP20_CT_CONF)
        TP20_vSetCtState(channel, TP20_CT_IND, b->cp.CPM_XQTP_TCT);
      else
        LOG_Printf(LOG_ubLogSwitch, "%d not expected value of TpCtState %d:%s ", n, b->TpCtState,
                   TP20_GetCtStateName(b->TpCtState));
      break;
    case TP20_TX_CA:
      if (b->TpCtState == TP20_CT_CA_CONF) {
        // Without a channel-test mode the tester answers the ECU's tests but
        // never starts its own.
        if (connected(b->cp.CPM_XQTP_ConnectionTestMode))
          TP20_vSetCtState(channel, TP20_CT_PASSIV, b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_TCT);
        else
          TP20_vSetCtState(channel, TP20_CT_IDLE, 0);
      } else {
        LOG_Printf(LOG_ubLogSwitch, "%d not expected value of TpCtState %d:%s", n, b->TpCtState,
                   TP20_GetCtStateName(b->TpCtState));
      }
      break;
    case TP20_TX_DC:
      if (b->TpState == TP20_WAIT_DC_CONF)
        TP20_vSetState(channel, TP20_WAIT_DC_IND,
                       b->ecuDisconnected ? 0 : static_cast<int32_t>(b->cp.CPM_XQTP_TDisconnect));
      else
        LOG_Printf(LOG_ubLogSwitch, "%d Warning DC - Conf recieved, but state = %d:%s", n, b->TpState,
                   stateText(b->TpState));
      break;
    default:
      switch (b->TpState) {
        case TP20_WAIT_CHS_CONF:
          if (b->txKind == TP20_TX_SETUP)
            TP20_vSetState(channel, TP20_WAIT_CHA_IND,
                           static_cast<int32_t>(b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_TSetup));
          break;
        case TP20_WAIT_CS_CONF:
          if (b->txKind == TP20_TX_PARAMS)
            TP20_vSetState(channel, TP20_WAIT_CA_IND,
                           static_cast<int32_t>(b->cp.CPM_XQTP_TE + b->cp.CPM_XQTP_TSetup));
          break;
        case TP20_WAIT_DATA_CONF:
          if (b->txKind == TP20_TX_DATA) TP20_vDataConfirmed(channel, b->txLength, b->txFrame[0] >> 4);
          break;
        case TP20_OPENED:
          // The last frame of a request whose ComPrimitive ended while it
          // was in flight: the request is out.
          if (b->txKind == TP20_TX_DATA && TP20_bLastDataFrame(b->txFrame[0] >> 4))
            PDU_vLayerEvent(channel, PDU_EVENT_CONFIRMED);
          break;
        case TP20_SEND_ACK:
          // The ECU sends at any time: a message of its own that came while
          // our data frame awaited its confirmation is acknowledged first,
          // and the confirmation is kept for the exchange it belongs to.
          if (b->txKind == TP20_TX_DATA && b->unexpectedResponse && b->prevTpState == TP20_WAIT_DATA_CONF) {
            b->heldDataConf = 1;
            b->heldDataLength = b->txLength;
            b->heldDataOpcode = static_cast<uint8_t>(b->txFrame[0] >> 4);
          }
          break;
        case TP20_WAIT_ACK_CONF:
          // The kind is checked too: the confirmation of another frame must not pass for that of
          // the acknowledgement.
          if (b->txKind == TP20_TX_ACK) TP20_vHandleRC(channel);
          break;
        case TP20_WAIT_DC_ECU:
          LOG_Printf(LOG_ubLogSwitch, "%d CanConf TP20_WAIT_DC_ECU", n);
          break;
        default:
          break;
      }
      break;
  }
  // Comes after the switch because the cases read txKind. It also means that nothing called from
  // the switch may transmit: its confPending would be wiped here and its frame would never count
  // as in flight.
  b->txKind = TP20_TX_NONE;
  b->confPending = 0;
  // The pause begins at the time stamp of the confirmation, so a late call of this handler does
  // not lengthen it.
  startAt(&b->t3Timer, time, b->t3Used);
  LOG_Printf(LOG_ubLogSwitch, "%d T3 was set to: %ld t:%lu", n, lg(b->t3Used), ul(time));
}

// Handles a received frame in two stages: first the codes that count in any state, then the
// state's own reading of it. The second stage sees the state the first one left, so after a
// disconnect that moved to TP20_SEND_DC only the handler for unexpected frames looks at nothing
// more. The return value 1 means looked at, not used.
uint8_t TP20_ubCanInd(const uint8_t* data, PROT_CHANNEL* channel, uint8_t length, uint32_t time) {
  TP20_CONTROL* b = TP20_pBlock(channel);
  if (b == nullptr || length == 0 || data == nullptr) return 0;
  if (length > 8) length = 8;  // classic frames only
  LogCANData("TP20_ubCanInd", length, channel, data);
  const uint8_t op = data[0];
  if (op == kOpParamResponse) {
    // The ECU is alive, so the repeats counted so far are forgotten and in mode 1 the interval
    // starts again. During the parameter exchange the same frame is also read by parameterResponse
    // below.
    b->RC_CT = 0;
    if (b->cp.CPM_XQTP_ConnectionTestMode == 1)
      TP20_vSetCtState(channel, TP20_CT_SEND, b->cp.CPM_XQTP_TCT);
    else if (b->TpState >= TP20_OPENED)
      LOG_Printf(LOG_ubLogSwitch, "%d Warning CA received, but Connectiontestmode == %d", link(channel),
                 b->cp.CPM_XQTP_ConnectionTestMode);
  }
  // A test of the ECU takes precedence over whatever our own test was doing. The answer is sent by
  // sendByCtState on the next pass, not from here.
  if (op == kOpChannelTest && length == 1) TP20_vSetCtState(channel, TP20_CT_SEND_CA, 0);
  if (op == kOpDisconnect) ecuDisconnect(channel, b);
  // A repeat of the frame just before the expected one is left out of this: with SNResp at 3, a
  // frame numbered 2 does not count, one numbered 3 does.
  if (isDataFrame(op) && b->rnrFlag && (op & 0x0F) != ((b->SNResp - 1) & 0x0F))
    TP20_vFrameDuringNotReady(channel, static_cast<uint8_t>(op & 0x0F), time);
  switch (b->TpState) {
    case TP20_WAIT_CHA_IND:
      setupAnswer(channel, b, data, length);
      break;
    case TP20_WAIT_CA_IND:
      parameterResponse(channel, b, data, length);
      break;
    case TP20_OPENED:
      // No request waits for what the ECU sends now: whatever message it
      // is, it is taken whole, with the acknowledgements it asks for, and
      // the engine tells whose it is; the next request waits until it is in.
      if (isDataFrame(op)) TP20_vMessageWithoutRequest(channel, data, length, time);
      break;
    case TP20_SEND_ACK:
    case TP20_WAIT_ACK_CONF:
      // TP20_bHoldAck has the first say; only a frame it does not take is examined as an
      // unexpected message.
      if (TP20_bHoldAck(channel, data, length, time)) break;
      TP20_vUnexpectedLastFrame(channel, data, length);
      break;
    case TP20_SEND_DATA:
    case TP20_WAIT_DATA_CONF:
      TP20_vUnexpectedLastFrame(channel, data, length);
      break;
    case TP20_WAIT_DATA_ACK:
      // Frames are passed on unfiltered here, because the ECU may answer with data as well as with
      // an acknowledgement.
      TP20_vAckReceived(channel, data, length, time);
      break;
    case TP20_WAIT_DATA_IND:
      if (isDataFrame(op)) TP20_vDataReceived(channel, data, length, time);
      break;
    default:
      break;
  }
  return 1;
}
