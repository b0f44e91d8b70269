/*
 * Runs a KW1281 link over the shared K-line as a chain of callbacks. KW1281_Request hands a block
 * to the byte sender, and KW1281_RxByte_CallBack then drives the exchange byte by byte: own echo,
 * partner's complement, then the answer, which is checked, collected and acknowledged. Collected
 * bytes sit in KW1281_channel until the exchange ends and becomes an event. KW1281_InputCb must
 * mark the front event as checked before KW1281_DataInd hands it out and removes it. The link is
 * opened first, then StartComm sets up the connection that other requests need; the base is
 * touched only while this driver owns the line.
 */
#include "protocol_server/protocols/kw1281_kline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/protocols/iso14230.h"
#include "protocol_server/protocols/kline_owner.h"

KW1281_DRIVER KW1281_driver;
KW1281_CHANNEL KW1281_channel;
std::deque<KW1281_EVENT> KW1281_events;

namespace {

#define KLOG(...) LOG_Printf(LOG_ubLogSwitch, __VA_ARGS__)

KW1281_DRIVER& D = KW1281_driver;
// Null until KW1281_vOpen and again after KW1281_vClose; KW1281_InputCb discards events and
// KW1281_DataInd returns nothing while it is null.
PROT_CHANNEL* g_protChannel = nullptr;
uint8_t g_result[KW1281_RESULT_SIZE];
// Set by KW1281_InputCb when a result is empty or a single zero byte, and cleared by the next
// accepted request. It lets KW1281_DataInd hand out one zero byte where the event itself holds
// none.
bool g_emptyResult = false;
uint32_t g_acceptance = PDU_ACCEPTANCE_NONE;

constexpr uint8_t kAck = 0x09;
constexpr uint8_t kNoAck = 0x0A;
constexpr uint8_t kEndOfComm = 0x06;
constexpr uint8_t kEnd = 0x03;
// The one code for which setChannelError ends an exchange without queueing an error event.
constexpr uint16_t kNoError = 1000;

// One permitted pair of block titles: the title of a request and a title the ECU may answer it
// with.
struct TitlePair {
  uint8_t sent;
  uint8_t received;
};

// A sent title may stand in several rows, one for each permitted answer: 0x29 may be answered by
// 0xE7, 0x02 or 0xF4. A pair that is absent makes checkRxBlockFormat return 4 while the title
// check is on.
constexpr TitlePair kTitles[] = {
    {0x00, 0xF6}, {0x01, 0xFE}, {0x02, 0x09}, {0x02, 0xF5}, {0x03, 0xFD}, {0x04, 0x09}, {0x04, 0xF5},
    {0x04, 0xFD}, {0x05, 0xFC}, {0x05, 0x09}, {0x06, 0x09}, {0x07, 0xFC}, {0x08, 0xFB}, {0x0C, 0xF9},
    {0x10, 0xF6}, {0x11, 0xF4}, {0x12, 0xF4}, {0x19, 0xEF}, {0x1A, 0xF9}, {0x1B, 0xFF}, {0x21, 0xE6},
    {0x22, 0xE6}, {0x27, 0xE8}, {0x28, 0xE7}, {0x29, 0xE7}, {0x29, 0x02}, {0x29, 0xF4}, {0x2A, 0xE6},
    {0x2B, 0xEF}, {0x2B, 0xFD}, {0x2B, 0x09}, {0x3D, 0x09}, {0x3D, 0xD7}, {0xD7, 0x3D},
};

const char* requestName(int32_t type) {
  switch (type) {
    case 0: return "none";
    case KW1281_REQUEST_STARTCOMM: return "KW1281_REQUEST_STARTCOMM";
    case KW1281_REQUEST_STOPCOMM: return "KW1281_REQUEST_STOPCOMM";
    case KW1281_REQUEST_SENDREQUEST: return "KW1281_REQUEST_SENDREQUEST";
    case KW1281_REQUEST_TESTER_PRESENT: return "KW1281_REQUEST_TESTER_PRESENT";
    default: return "unknown";
  }
}

// The numbers are the results of checkRxBlockFormat; its result 4, the title error, is covered by
// the default branch.
const char* formatName(int f) {
  switch (f) {
    case 0: return "KW1281_BLOCK_FORMAT_VALID";
    case 1: return "KW1281_BLOCK_FORMAT_ETX_ERROR";
    case 2: return "KW1281_BLOCK_FORMAT_BLOCK_COUNTER_ERROR";
    case 3: return "KW1281_BLOCK_FORMAT_ECU_NOACK_1";
    default: return "KW1281_BLOCK_FORMAT_BLOCK_TITLE_ERROR";
  }
}

// Tells whether an ACK is itself the answer to a request with this title, rather than a block that
// merely precedes one. The titles are those paired with 0x09 in kTitles, so the two lists must
// change together; 0x06 counts only when the caller expects a response to StopComm.
bool ackAnswers(uint8_t title, bool withStop) {
  return title == 0x02 || title == 0x04 || title == 0x05 || title == 0x2B || title == 0x3D ||
         (withStop && title == kEndOfComm);
}

void cancel(int timer) { kbase_vSetTimer(timer, 0, nullptr, 0); }

void cancelAllTimers() {
  cancel(KW1281_TIMER_RX);
  cancel(KW1281_TIMER_SKIP_ACK);
  cancel(KW1281_TIMER_TESTER_PRESENT);
  cancel(KW1281_TIMER_PACING);
}

void queueEvent(KW1281_EVENT e) { KW1281_events.push_back(std::move(e)); }

void setChannelState(int32_t state) {
  KLOG("KW1281_SetChannelState: %d\n", state);
  KW1281_channel.state = state;
}

void rxTimeoutCallBack(uint8_t, uint32_t code);
void pacingCallBack(uint8_t, uint32_t);
void testerPresentCallBack(uint8_t, uint32_t) { KW1281_TesterPresentTimeout_CallBack(); }
void skipAckCallBack(uint8_t, uint32_t);

void armRxTimeout(uint32_t duration, uint16_t code) {
  kbase_vSetTimer(KW1281_TIMER_RX, duration, rxTimeoutCallBack, code);
}

// The base's timers count whole milliseconds and may fall due up to one
// early: the wait for the partner's next byte (P1max and a character) is
// given this much more (100 us).
constexpr uint32_t kTimerSlack = 30;

// The wait for the ECU's answer block: P2max. The answer an ended
// ComPrimitive is still owed is awaited until it is in, but where P2max has
// no limit at most the built-in P2max: an ECU that stays silent does not
// keep the link from the next request.
uint32_t answerWait() {
  // Only an exchange without owner under an unlimited P2max goes on to the built-in value; the
  // other cases use the configured P2max as it stands.
  if (!D.ownerless || D.cp.CP_P2Max != 0xFFFFFFFFu) return D.cp.CP_P2Max;
  comparam_W102 builtIn{};
  comparam_vLoadDefaults(comparam_setW102, reinterpret_cast<uint8_t*>(&builtIn));
  return builtIn.CP_P2Max;
}

uint32_t byteWait() {
  // Saturates instead of wrapping: without the test, a timeout of 0xFFFFFFFF plus 30 would become
  // 29, which is about 3 ms instead of the longest wait.
  return D.byteTimeout > UINT32_MAX - kTimerSlack ? UINT32_MAX : D.byteTimeout + kTimerSlack;
}

// --- the byte sender ---

enum SenderEvent { SEND_BYTE, ECHO_RECEIVED, PARTNER_BYTE, PACING_EXPIRED, RESTART_PACING };

void writeByte(uint8_t b) {
  D.senderByte = b;
  kbase_Write(&b, 1);
  D.senderState = 1;
  // The echo of every byte written is awaited no longer than the ECU's
  // next byte would be: a line that swallows it must not hold the driver.
  armRxTimeout(byteWait(), D.byteTimeoutCode);
}

// Starts the pause that must pass before the next own byte; its expiry comes back to txByteEvent
// as PACING_EXPIRED.
void armPacing() { kbase_vSetTimer(KW1281_TIMER_PACING, D.pacing, pacingCallBack, 0); }

// State machine for one byte on the wire. State 0 is free to send, 1 waits for the echo of the
// byte written, 2 has the echo and waits for the partner's byte, 3 lets the pause run. An event
// that does not fit the state is ignored, so callers must raise PARTNER_BYTE before SEND_BYTE: in
// state 2 a SEND_BYTE would be lost.
void txByteEvent(SenderEvent event, uint8_t byte = 0, uint32_t wait = 0) {
  switch (D.senderState) {
    case 0:
      if (event == SEND_BYTE) {
        writeByte(byte);
      } else if (event == RESTART_PACING && D.pacing != 0) {
        D.senderState = 3;
        armPacing();
      }
      return;
    case 1:
      if (event == ECHO_RECEIVED) D.senderState = 2;
      return;
    case 2:
      if (event == PARTNER_BYTE) {
        const uint32_t p4 = D.cp.CP_P4Min;  // the set is packed: no references into it
        // The longer pause wins. Between bytes the caller passes 0, so P4min decides; after a
        // complete block it passes P3min. With P3min 550 and P4min 50, the pause is 550 units (55
        // ms) after a block and 50 units (5 ms) within one.
        D.pacing = std::max(wait, p4);
        if (D.pacing == 0) {
          D.senderState = 0;
        } else {
          D.senderState = 3;
          armPacing();
        }
      }
      return;
    case 3:
      if (event == SEND_BYTE) {
        // Only one byte can wait, which is enough because the next byte is not offered before this
        // one has been echoed and answered. It is written when the pause expires.
        D.senderWaiting = true;
        D.senderWaitingByte = byte;
      } else if (event == PACING_EXPIRED) {
        D.senderState = 0;
        if (D.senderWaiting) {
          D.senderWaiting = false;
          writeByte(D.senderWaitingByte);
        }
      } else if (event == RESTART_PACING) {
        // A stray byte on the line starts the pause afresh, so a waiting byte goes out only after
        // the full pause has passed since the last byte heard.
        armPacing();
      }
      return;
    default:
      return;
  }
}

void pacingCallBack(uint8_t, uint32_t) { txByteEvent(PACING_EXPIRED); }

// --- results and errors ---

void setIndicationState();

void sendPending();

// A failed keep-alive leaves no connection: a request made now is refused
// at once (one that waited behind it ends with this error), and a
// StartComm sets the connection up again.
void testerPresentFailed() {
  D.state = KW1281_ST_TP_FAILED;
  D.connected = false;
  D.pendingValid = false;
  D.pendingData.clear();
  cancel(KW1281_TIMER_TESTER_PRESENT);
}

// Common end of a failed exchange. It stops the receive timer, reports the error if the exchange
// has an owner, frees the byte sender and empties the collected answer. A keep-alive that fails in
// its own block mode also drops the connection, while a failed request leaves it standing.
void setChannelError(uint16_t code) {
  KLOG("KW1281_SetChannelError: %d\n", code);
  cancel(KW1281_TIMER_RX);
  if (D.requestType == KW1281_REQUEST_TESTER_PRESENT && D.cp.CPM_XQ1281_RepeatLastBlock == 0 && D.state > 1) {
    testerPresentFailed();
  } else {
    D.state = KW1281_ST_IDLE;
  }
  // Read before the flag is cleared, because both the report and the release of the held request
  // depend on it. The flag must be clear by the time sendPending runs: the held request has an
  // owner, and its own result or error must be delivered.
  const bool owned = !D.ownerless;
  D.ownerless = false;
  if (code != kNoError && owned) {
    KW1281_EVENT e{KW1281_EVENT_ERROR, 0, {}, KW1281_ErrorClass(code), code, false};
    queueEvent(std::move(e));
  }
  // A start that failed leaves no connection behind: later requests are
  // refused at once instead of talking to an ECU that was never reached.
  if (D.requestType == KW1281_REQUEST_STARTCOMM) D.connected = false;
  // The exchange is over: the byte sender must not wait for an echo or a
  // partner byte that belongs to it (pacing that runs may go on).
  if (D.senderState == 1 || D.senderState == 2) D.senderState = 0;
  D.senderWaiting = false;
  KW1281_channel.length = 0;
  KW1281_channel.full = false;
  setChannelState(0);
  // What the ECU owed ended with the error: the request held behind it goes.
  if (!owned && D.connected) sendPending();
}

void rxTimeoutCallBack(uint8_t, uint32_t code) {
  KLOG("KW1281_RxTimeout_CallBack\n");
  setChannelError(static_cast<uint16_t>(code));
  if (code == 1400) {
    D.senderWaiting = false;
    D.senderState = 0;
  }
}

// Builds the block in the send buffer and gives it the next counter. With header generation, the
// data starts with the title and the length byte counts all that follows it: the single title 0x06
// becomes 03, counter, 06, 03, four bytes in all. A raw block is taken as complete and does not
// replace the title that later answers are checked against.
int32_t prepareTxPdu(const uint8_t* data, uint32_t length, bool raw) {
  D.blockCounter = static_cast<uint8_t>(D.blockCounter + 1);
  if (D.cp.CPM_XQ1281_GenerateHeader != 0 && !raw) {
    KLOG("KW1281_PrepareTxPdu: generating header\n");
    // 253 bytes is the most that fits: the length byte then holds 255 and the block takes 256
    // bytes.
    if (length >= 254 || length == 0) return -1;
    D.tx[0] = static_cast<uint8_t>(length + 2);
    std::memcpy(D.tx + 2, data, length);
    D.tx[length + 2] = kEnd;
    D.txLength = length + 3;
  } else {
    KLOG("KW1281_PrepareTxPdu: not generating header\n");
    // A whole block needs its length, counter, title and end byte.
    if (length > 256 || length < 4) return -1;
    std::memcpy(D.tx, data, length);
    D.txLength = length;
  }
  // The counter is written in either case, so the value a caller puts into the second byte of a
  // complete block is overwritten.
  D.tx[1] = D.blockCounter;
  if (!raw) D.lastTitleSent = D.tx[2];
  // An ACK is not kept as the last block, so a repetition asked for by the ECU or made by the
  // keep-alive sends the last block that carried something else.
  if (D.tx[2] != kAck) {
    std::memcpy(D.lastBlock, D.tx, D.txLength);
    D.lastLength = D.txLength;
  }
  return 0;
}

// Sends just the byte at txIndex. beginBlock calls it for the first byte, and the receive callback
// calls it again after each correct complement, so the block advances at the partner's speed. The
// timeout code is chosen here because a keep-alive reports a silent partner as 1500 and other
// exchanges as 1400.
void startTxBlock() {
  D.byteTimeoutCode = D.requestType == KW1281_REQUEST_TESTER_PRESENT ? 1500 : 1400;
  D.state = KW1281_ST_TX_ECHO;
  txByteEvent(SEND_BYTE, D.tx[D.txIndex]);
}

void beginBlock() {
  D.txIndex = 0;
  LOG_HexDump("KW1281_SendPdu:", D.tx, D.txLength);
  startTxBlock();
}

// The layer's own answers (ACK, NoAck, repetitions): they keep the record
// of the last request sent.
void sendInternal(const uint8_t* block, uint32_t length) {
  D.blockCounter = static_cast<uint8_t>(D.blockCounter + 1);
  std::memcpy(D.tx, block, length);
  D.tx[1] = D.blockCounter;
  D.txLength = length;
  beginBlock();
}

void sendAck() {
  const uint8_t ack[4] = {3, 0, kAck, kEnd};
  sendInternal(ack, sizeof ack);
}

// Starts a request, or holds it back if an exchange is running. There is room for one held
// request: a second one is refused with -1. The mode that repeats the last block does not queue,
// so there the block is built at once.
int32_t sendPdu(const uint8_t* data, uint32_t length, int32_t type, bool raw) {
  if (D.state > KW1281_ST_RX_BLOCK && D.cp.CPM_XQ1281_RepeatLastBlock == 0) {
    if (D.pendingValid) {
      KLOG("KW1281_SendPdu: pending buffer full, request dropped\n");
      return -1;
    }
    KLOG("KW1281_SendPdu: save pending request");
    LOG_HexDump("KW1281_SendPdu:", data, length);
    D.pendingValid = true;
    D.pendingType = type;
    D.pendingData.assign(data, data + length);
    return 0;
  }
  // The keep-alive timer would otherwise fire in the middle of this exchange; setIndicationState
  // starts it again at the end.
  cancel(KW1281_TIMER_TESTER_PRESENT);
  D.requestType = type;
  D.runPendingOnNextBlock = false;
  if (prepareTxPdu(data, length, raw) != 0) {
    setChannelError(1403);
    return -1;
  }
  // Remembers that the requester itself sent an ACK. The ECU's ACK is then the real answer and is
  // collected, not skipped.
  D.lastSentAck = D.txLength == 4 && D.tx[2] == kAck;
  beginBlock();
  return 0;
}

void sendPending() {
  if (!D.pendingValid) return;
  KLOG("KW1281_SendPdu: exec pending request\n");
  // The data is moved out and the slot marked free before sending. If sendPdu fails, it goes
  // through setChannelError, which must not find the same request still pending and send it again.
  std::vector<uint8_t> data = std::move(D.pendingData);
  D.pendingValid = false;
  D.pendingData.clear();
  // The exchange that just ended set the channel state to 0; it has to be 1 again, or drvRequest
  // would accept another request over this one.
  KW1281_channel.state = 1;
  sendPdu(data.data(), static_cast<uint32_t>(data.size()), D.pendingType, false);
}

// Common end of a successful exchange. It turns the collected bytes into a result event, unless
// the exchange has no owner, overflowed or was a plain keep-alive, then clears the collection. A
// held request goes next; only without one is the keep-alive timer started, and not after StopComm
// or without a connection.
void setIndicationState() {
  KLOG("KW1281_SetIndicationState\n");
  D.state = KW1281_ST_IDLE;
  const bool testerPresent = D.requestType == KW1281_REQUEST_TESTER_PRESENT;
  if (D.ownerless) {
    KLOG("KW1281_SetIndicationState: answer without owner dropped\n");
    D.ownerless = false;
  } else if (KW1281_channel.full) {
    // The exchange itself went well; only its answer cannot be handed on.
    KLOG("KW1281_SetIndicationState: answer longer than %u bytes\n", static_cast<unsigned>(KW1281_CHANNEL_SIZE));
    KW1281_EVENT e{KW1281_EVENT_ERROR, 0, {}, KW1281_ErrorClass(KW1281_ERR_RESULT_FULL), KW1281_ERR_RESULT_FULL, false};
    queueEvent(std::move(e));
  } else if (!testerPresent ||
             (D.cp.CPM_XQ1281_RepeatLastBlock != 0 && D.cp.CPM_XQ1281_CollectBlocksOnIdle != 0)) {
    KW1281_EVENT e{KW1281_EVENT_RESULT, KW1281_channel.value, {}, 0, 0, false};
    e.data.assign(KW1281_channel.data, KW1281_channel.data + KW1281_channel.length);
    queueEvent(std::move(e));
  }
  KW1281_channel.length = 0;
  KW1281_channel.full = false;
  setChannelState(0);
  if (D.pendingValid) {
    sendPending();
  } else if (D.cp.CP_TesterPresentHandling != 0 && D.requestType != KW1281_REQUEST_STOPCOMM && D.connected) {
    KLOG("TP Time:%ld\n", static_cast<long>(D.cp.CP_TesterPresentTime));
    kbase_vSetTimer(KW1281_TIMER_TESTER_PRESENT, D.cp.CP_TesterPresentTime, testerPresentCallBack, 0);
  }
}

// Ends an exchange to which no answer is expected. The single zero byte is the form KW1281_InputCb
// recognises as an empty result, so the requester still gets a completion.
void deliverEmpty() {
  KW1281_channel.length = 1;
  KW1281_channel.data[0] = 0;
  setIndicationState();
}

void skipAckCallBack(uint8_t, uint32_t) {
  D.skipAckRunning = false;
  setChannelError(1301);
  D.runPendingOnNextBlock = true;
}

// Adds a block's bytes to the answer or marks it as full. Once full, nothing more is added, even
// if a later, shorter block would fit, so no answer with a gap arises; setIndicationState reports
// the overflow as an error. Comparing with the space left avoids a sum that could wrap.
void append(const uint8_t* bytes, uint32_t n) {
  KW1281_CHANNEL& c = KW1281_channel;
  if (c.full || n > KW1281_CHANNEL_SIZE - c.length) {
    c.full = true;
    return;
  }
  std::memcpy(c.data + c.length, bytes, n);
  c.length += n;
}

void collect() {
  const KW1281_CHANNEL& c = KW1281_channel;
  if (D.cp.CPM_XQ1281_RemoveHeader != 0) {
    // The title goes in front of the first block only, and the blocks after it add just their
    // content. During StartComm the collection already holds the 16 bytes written by
    // KW1281_5Baud_CallBack, so a length of 16 marks the first block there.
    if (c.length == 0 || (D.requestType == KW1281_REQUEST_STARTCOMM && c.length == 16)) append(&D.rxTitle, 1);
    append(D.rxContent, D.rxContentLength);
  } else {
    // rxCount goes on counting past the end of the raw buffer, so the copy has to be limited to
    // what was stored.
    append(D.rxRaw, std::min<uint32_t>(D.rxCount, sizeof D.rxRaw));
  }
  if (D.skipAckRunning) cancel(KW1281_TIMER_SKIP_ACK);
  D.skipAckRunning = false;
}

void skip() {
  // Opens the time window for leading ACK blocks. The armed flag is cleared only by resetDriver,
  // so the window opens at most once until the driver is reset; collect closes it when an answer
  // arrives.
  if (D.cp.CPM_XQ1281_SkipLeadingAckBlocks != 0 && !D.skipAckArmed) {
    D.skipAckArmed = true;
    D.skipAckRunning = true;
    kbase_vSetTimer(KW1281_TIMER_SKIP_ACK, D.cp.CPM_XQ1281_SkipAckCompletionTimeout, skipAckCallBack, 0);
  }
}

// Returns 0 for a valid block or the number of the first fault: 1 end byte or length, 2 counter, 3
// a NoAck for the block just sent, 4 title. The order matters: the NoAck has to be recognised
// before the title check, since 0x0A appears in no row of kTitles as an answer and would be
// reported as a title error.
int checkRxBlockFormat() {
  if (D.rxLength < 3 || D.rxLast != kEnd) return 1;
  if (D.rxCounter != D.blockCounter) return 2;
  D.rxIsAck = D.rxLength == 3 && D.rxTitle == kAck;
  // The ECU names the block it wants again, and only the one directly before its own counts. If
  // block 5 was sent and the ECU answers with NoAck block 6 whose content is 5, the last block is
  // repeated. The cast keeps this right when the counter wraps from 255 to 0.
  if (D.rxLength == 4 && D.rxTitle == kNoAck && D.rxContent[0] == static_cast<uint8_t>(D.rxCounter - 1)) return 3;
  const bool titleCheck = D.cp.CPM_XQ1281_DisableBlockTitleCheck == 0;
  // Blocks during StartComm answer no request, so there is no sent title to compare them with.
  if (titleCheck && !D.rxIsAck && D.requestType != KW1281_REQUEST_STARTCOMM &&
      !KW1281_bTitleAnswers(D.lastTitleSent, D.rxTitle))
    return 4;
  if (D.requestType == KW1281_REQUEST_TESTER_PRESENT && D.cp.CPM_XQ1281_RepeatLastBlock == 0 &&
      D.cp.CP_TesterPresentExpPosRespLength > 0 && titleCheck && !D.rxIsAck &&
      D.rxTitle != D.cp.CP_TesterPresentExpPosResp[0])
    return 4;
  return 0;
}

// Decides whether a valid block belongs to the answer. A block other than an ACK does; an ACK does
// only if the requester sent one or the request's title is answered by it. An ACK after title 0x05
// is collected, for example, while one after 0x29 is skipped under the title check.
bool collectOrSkip(int format) {
  const bool valid = format == 0;
  if (valid && !D.rxIsAck) return true;
  if (valid && D.rxIsAck && D.lastSentAck) return true;
  if (D.lastSentAck) return D.rxIsAck && !D.skipAckArmed && D.cp.CPM_XQ1281_SkipLeadingAckBlocks != 0;
  if (valid && D.rxIsAck) {
    return ackAnswers(D.lastTitleSent, D.cp.CPM_XQ1281_RespToStopComm != 0) ||
           (D.cp.CPM_XQ1281_DisableBlockTitleCheck != 0 && D.cp.CPM_XQ1281_SkipLeadingAckBlocks == 0);
  }
  return false;
}

void blockError(int format) {
  if (format == 3) {
    // Nothing is repeated until a block of at least four bytes has been recorded; resetDriver sets
    // the length to 0.
    if (D.ecuNoAcks < D.cp.CPM_XQ1281_MaxNoAck1Ecu && D.lastLength >= 4) {
      D.ecuNoAcks += 1;
      sendInternal(D.lastBlock, D.lastLength);
    } else {
      setChannelError(1401);
    }
    return;
  }
  KLOG("Invalid BlockFormat (NoAck: %d/%d)\n", D.testerNoAcks, D.cp.CPM_XQ1281_MaxNoAck1TG);
  if (D.testerNoAcks < D.cp.CPM_XQ1281_MaxNoAck1TG) {
    D.testerNoAcks += 1;
    // blockCounter already holds the number expected for the ECU's block. A broken block 6 is
    // therefore asked for as 6, while a title error names 7.
    const uint8_t asked = static_cast<uint8_t>(D.blockCounter + (format == 4 ? 1 : 0));
    const uint8_t noAck[5] = {4, 0, kNoAck, asked, kEnd};
    sendInternal(noAck, sizeof noAck);
    return;
  }
  setChannelError(format == 1 ? 1202 : format == 2 ? 1203 : 1204);
}

// Chooses the next step after a good block. The NoAck counters start again from zero, so their
// limits apply to consecutive failures and not to the whole connection.
void finishValidBlock(bool testerPresentAnswer) {
  D.testerNoAcks = 0;
  D.ecuNoAcks = 0;
  if (D.runPendingOnNextBlock && D.pendingValid) {
    D.runPendingOnNextBlock = false;
    D.state = KW1281_ST_IDLE;
    sendPending();
    return;
  }
  // This ACK only precedes the answer. It is acknowledged in turn so that the ECU can go on, and
  // the exchange stays open with its window still running.
  if (D.rxIsAck && D.skipAckRunning &&
      !(ackAnswers(D.lastTitleSent, false) || D.lastTitleSent == kEndOfComm)) {
    sendAck();
    return;
  }
  if (testerPresentAnswer || D.rxIsAck || D.lastSentAck) {
    setIndicationState();
    return;
  }
  // Without concatenation each block is a result of its own; a request value of -2 then has the
  // next block fetched with an ACK after the delivery.
  if (D.cp.CP_EnableConcatenation == 0) {
    setIndicationState();
    if (D.requestValue == -2) sendAck();
    return;
  }
  // With concatenation the answer stays open: each data block is acknowledged and the next one
  // appended, until the ECU's own ACK ends the exchange above.
  sendAck();
}

void processRxPdu() {
  LOG_HexDump("KW1281_ProcessRxPdu:", D.rxRaw, std::min<uint32_t>(D.rxCount, sizeof D.rxRaw));
  // Both sides share one running counter, so it steps for received blocks too, even broken ones.
  // If the request went out as 5, the answer must carry 6, the ACK to it carries 7 and the next
  // block 8; after 255 comes 0.
  D.blockCounter = static_cast<uint8_t>(D.blockCounter + 1);
  D.state = KW1281_ST_RX_BLOCK;
  // Cleared first because checkRxBlockFormat may return before it sets the flag, and the value of
  // the previous block would then be used.
  D.rxIsAck = false;
  const int format = checkRxBlockFormat();
  KLOG("KW1281_CheckRxBlockFormat: %s\n", formatName(format));
  KLOG("BT:%.2X isAck:%d\n", D.lastTitleSent, D.rxIsAck ? 1 : 0);
  const bool testerPresentAnswer =
      format == 0 && D.requestType == KW1281_REQUEST_TESTER_PRESENT && D.cp.CPM_XQ1281_RepeatLastBlock == 0;
  // The answer to a keep-alive is checked but not collected, as no requester waits for its bytes.
  if (testerPresentAnswer) {
    if (D.skipAckRunning) cancel(KW1281_TIMER_SKIP_ACK);
    D.skipAckRunning = false;
  } else if (format == 0) {
    if (collectOrSkip(format))
      collect();
    else
      skip();
  }
  if (format != 0) {
    blockError(format);
    return;
  }
  finishValidBlock(testerPresentAnswer);
}

// True when the byte ended the block.
bool pushRxByte(uint8_t byte) {
  const uint32_t count = D.rxCount;
  // The raw buffer may fill up, but counting continues, since the end of the block is found by the
  // count. For 03 07 09 03 the first byte sets the length to 3, then come counter and title, and
  // the byte with index 3 ends the block.
  if (count < sizeof D.rxRaw) D.rxRaw[count] = byte;
  D.rxCount += 1;
  if (count == 0) {
    D.rxLength = byte;
    D.rxContentLength = 0;
    // A block too short for counter, title and end byte is broken: it ends
    // here and is answered as an end-byte error.
    if (byte < 3) {
      D.rxLast = 0;
      return true;
    }
    return false;
  }
  if (count == D.rxLength) {
    D.rxLast = byte;
    return true;
  }
  if (count == 1) {
    D.rxCounter = byte;
    // The ECU sets the counter with its first block. One less than its value is stored because
    // processRxPdu steps the counter before comparing: a received 1 gives 0 here and 1 at the
    // check. With CPM_XQ1281_SyncBlockCounter set, this happens for each block.
    if (D.state == KW1281_ST_WAIT_INIT_BLOCK || D.cp.CPM_XQ1281_SyncBlockCounter != 0)
      D.blockCounter = static_cast<uint8_t>(byte - 1);
  } else if (count == 2) {
    D.rxTitle = byte;
  } else if (D.rxContentLength < sizeof D.rxContent) {
    D.rxContent[D.rxContentLength++] = byte;
  }
  return false;
}

// Decides what follows the echo of the last byte sent: a wait for the ECU's block, or an immediate
// empty result from deliverEmpty.
bool answerExpected() {
  switch (D.requestType) {
    case KW1281_REQUEST_STARTCOMM:
    case KW1281_REQUEST_SENDREQUEST: return true;
    case KW1281_REQUEST_STOPCOMM: return D.cp.CPM_XQ1281_RespToStopComm != 0;
    case KW1281_REQUEST_TESTER_PRESENT: return D.cp.CP_TesterPresentReqRsp != 0;
    default: return false;
  }
}

// Runs once an own byte has been heard back correctly. While sending, it moves on to the wait for
// the complement; the last byte of a block gets none, so the wait for the answer starts directly.
// While receiving, the byte was a complement and the ECU's next byte is awaited.
void echoOk() {
  if (D.state == KW1281_ST_TX_ECHO) {
    D.txIndex += 1;
    if (D.txIndex < D.txLength) {
      D.state = KW1281_ST_TX_COMPLEMENT;
      armRxTimeout(byteWait(), D.byteTimeoutCode);
      return;
    }
    if (answerExpected()) {
      D.state = KW1281_ST_RX_ANSWER;
      D.rxCount = 0;
      armRxTimeout(answerWait(), 1300);
    } else {
      deliverEmpty();
    }
    return;
  }
  if (D.state == KW1281_ST_WAIT_INIT_BLOCK || D.state == KW1281_ST_RX_ANSWER) armRxTimeout(byteWait(), D.byteTimeoutCode);
}

void calcByteTimeout() {
  // Computes the wait for a byte as P1max plus the time of one character, in units of 100 us. At
  // 9600 baud one bit takes 104 us; with 10 bits per character that is 1040 us, so 10 units are
  // added. Rates up to 1000 baud use the low-rate limit.
  const uint32_t base = D.baud > 1000 ? D.cp.CP_P1Max : D.cp.CP_P1MaxLowBaud;
  if (D.baud == 0) {
    D.byteTimeout = base;  // no rate yet: no character time to add
    return;
  }
  // Summed without wrapping: a P1max without limit stays the longest time.
  const uint64_t t = uint64_t{base} + (1000000u / D.baud) * iso14230_BitsPerCharacter(D.format) / 100u;
  D.byteTimeout = t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

// Returns the exchange and the byte sender to their start. Parameters, baud rate, byte timeout and
// the connected flag are kept, and no timer is stopped, so a caller with timers running cancels
// them first, as the StartComm path does.
void resetDriver() {
  D.state = KW1281_ST_IDLE;
  D.blockCounter = 0;
  D.ecuNoAcks = D.testerNoAcks = 0;
  D.runPendingOnNextBlock = false;
  D.rxCount = 0;
  D.skipAckRunning = D.skipAckArmed = false;
  D.requestType = KW1281_REQUEST_NONE;
  D.txLength = D.txIndex = 0;
  D.lastLength = 0;
  D.lastTitleSent = 0;
  D.lastSentAck = false;
  D.pendingValid = false;
  D.pendingData.clear();
  D.senderState = 0;
  D.senderWaiting = false;
  D.pacing = 0;
  D.quietWait = false;
  D.quietDeadlineMs = 0;
  D.ownerless = false;
}

}  // namespace

// Maps an error code to its class by ascending upper limits, so the order of the tests matters:
// 1108 gives 2, 1202 gives 3 and 1300 gives 4. Codes above 1502 fall into class 2.
uint16_t KW1281_ErrorClass(uint16_t code) {
  if (code <= 1005) return 1;
  if (code <= 1108) return 2;
  if (code <= 1205) return 3;
  if (code <= 1301) return 4;
  if (code <= KW1281_ERR_RESULT_FULL) return 5;
  if (code <= 1502) return 6;
  return 2;
}

bool KW1281_bTitleAnswers(uint8_t sent, uint8_t received) {
  for (const TitlePair& p : kTitles)
    if (p.sent == sent && p.received == received) return true;
  return false;
}

void KW1281_vInit() {
  KLOG("KW1281_Init\n");
  KW1281_events.clear();
  resetDriver();
  std::memset(&D.cp, 0, sizeof D.cp);
  D.baud = 0;
  D.format = 0;
  D.option = 0;
  D.connected = false;
  D.requestValue = 0;
  D.byteTimeout = 0;
  D.byteTimeoutCode = 1400;
  D.lastRxMs = 0;
  D.channel = nullptr;
  std::memset(&KW1281_channel, 0, sizeof KW1281_channel);
  g_protChannel = nullptr;
  g_emptyResult = false;
}

void KW1281_vExit() {
  KW1281_events.clear();
  D.pendingData.clear();
  D.pendingData.shrink_to_fit();
}

PROT_CHANNEL* KW1281_pProtChannel() { return g_protChannel; }
const uint8_t* KW1281_pResult() { return g_result; }
bool KW1281_bEmptyResult() { return g_emptyResult; }

bool KW1281_bOwnerlessExchange() { return D.ownerless; }
uint32_t KW1281_ulAcceptance() { return g_acceptance; }

namespace {

// Takes the K-line for this layer. While another K-line link holds it the
// line is left alone and the start of communication tries again later; a
// device that refuses the channel is reported (1103) when `report` is set.
bool openLine(bool report) {
  // The address of the driver serves as the owner's token. A line already held is a success, so
  // StartComm may call this each time.
  if (KLINE_pOwner() == &D) return true;
  if (!KLINE_bClaim(&D)) return false;
  const int32_t r = kbase_open();
  KLOG("%d kbase_open: %d\n", 0, static_cast<int>(r));
  if (r == 0) {
    kbase_vSetByteCallbacks(KW1281_RxByte_CallBack, KW1281_LineEvent_CallBack);
    D.channel = &KW1281_channel;
    KLOG("KW1281_vOpen success \n");
    return true;
  }
  // The claim is given back after a failed open; otherwise no other K-line link could take the
  // line.
  KLINE_vRelease(&D);
  KLOG("KW1281_vOpen Error Link out of Resource  \n");
  KLOG("KW1281_vOpen: open kwp1281 driver failed, %d", static_cast<int>(r));
  if (report) {
    KW1281_EVENT e{KW1281_EVENT_ERROR, 0, {}, KW1281_ErrorClass(1103), 1103, false};
    queueEvent(std::move(e));
  }
  return false;
}

}  // namespace

// Prepares the link and tries to take the line. Failure to get it is not returned: the link stays
// open without the line, and the next StartComm tries again. The event queue is emptied before
// openLine, so that an error 1103 queued there survives.
void KW1281_vOpen(PROT_CHANNEL* ch) {
  KLOG("KW1281_vOpen");
  g_protChannel = ch;
  resetDriver();
  if (ch != nullptr && ch->link != nullptr && ch->link->transport != nullptr) D.cp = ch->link->transport->w102;
  // Provisional value without the character time; calcByteTimeout replaces it once the timing
  // parameters change or a baud rate is set or detected.
  D.byteTimeout = D.cp.CP_P1Max;
  D.connected = false;
  std::memset(&KW1281_channel, 0, sizeof KW1281_channel);
  KW1281_events.clear();
  KLOG("KW1281_vOpen(Device =%d)\n", 0);
  KLOG("KW1281_vOpen is_open: %d (for device %p) \n", kbase_bIsOpen() ? 1 : 0, static_cast<void*>(&D));
  openLine(true);
}

void KW1281_vClose(PROT_CHANNEL*) {
  // Timers, callbacks and channel of the base are shared with the other K-line links. Without this
  // test, closing a link that never got the line would stop the one that is using it.
  if (KLINE_pOwner() == &D) {
    cancelAllTimers();
    kbase_vSetByteCallbacks(nullptr, nullptr);
    kbase_close();
    KLINE_vRelease(&D);
  }
  D.connected = false;
  D.channel = nullptr;
  resetDriver();
  // Events of a closed link have no one to go to.
  KW1281_events.clear();
  g_protChannel = nullptr;
}

// Takes over a new parameter set and returns 1, or -123456 if the changed keep-alive could not
// start because an exchange was running. The new set is in force in both cases.
int32_t KW1281_SetComParams(const comparam_W102* set) {
  KLOG("KW1281_SetComParams\n");
  KLOG("CP_P2Max:%ld\n", static_cast<long>(set->CP_P2Max));
  KLOG("CP_P3Min:%ld\n", static_cast<long>(set->CP_P3Min));
  KLOG("CP_P1Max:%ld\n", static_cast<long>(set->CP_P1Max));
  KLOG("CP_P4Min:%ld\n", static_cast<long>(set->CP_P4Min));
  KLOG("CP_TIdle:%ld\n", static_cast<long>(set->CP_TIdle));
  KLOG("CP_TesterPresentTime:%ld\n", static_cast<long>(set->CP_TesterPresentTime));
  // A reference to the current set, not a copy: both comparisons must be made before the
  // assignment below, after which old and new would be equal.
  const comparam_W102& o = D.cp;
  // Limits the comparison to the size of the arrays, whatever length the set claims.
  const uint8_t respLen = std::min<uint8_t>(set->CP_TesterPresentExpPosRespLength, CP_MESSAGE_SIZE);
  const uint8_t msgLen = std::min<uint8_t>(set->TesterPresentMessageLength, CP_MESSAGE_SIZE);
  const bool tpChanged = o.CP_TesterPresentExpPosRespLength != set->CP_TesterPresentExpPosRespLength ||
                         o.CP_TesterPresentHandling != set->CP_TesterPresentHandling ||
                         o.TesterPresentMessageLength != set->TesterPresentMessageLength ||
                         o.CP_TesterPresentReqRsp != set->CP_TesterPresentReqRsp ||
                         o.CP_TesterPresentTime != set->CP_TesterPresentTime ||
                         std::memcmp(o.CP_TesterPresentExpPosResp, set->CP_TesterPresentExpPosResp, respLen) != 0 ||
                         std::memcmp(o.CP_TesterPresentMessage, set->CP_TesterPresentMessage, msgLen) != 0;
  const bool timingChanged = o.CP_P1Max != set->CP_P1Max || o.CP_P1MaxLowBaud != set->CP_P1MaxLowBaud;
  D.cp = *set;
  KLOG("CP_5BaudAddressPhys: %d\n", D.cp.CP_5BaudAddressPhys);
  KLOG("CP_EnableConcatenation: %d\n", D.cp.CP_EnableConcatenation);
  KLOG("CPM_XQ1281_CollectBlocksOnIdle: %d\n", D.cp.CPM_XQ1281_CollectBlocksOnIdle);
  KLOG("CPM_XQ1281_DisableBlockTitleCheck: %d\n", D.cp.CPM_XQ1281_DisableBlockTitleCheck);
  KLOG("CPM_XQ1281_GenerateHeader: %d\n", D.cp.CPM_XQ1281_GenerateHeader);
  KLOG("CPM_XQ1281_MaxNoAck1Ecu: %d\n", D.cp.CPM_XQ1281_MaxNoAck1Ecu);
  KLOG("CPM_XQ1281_MaxNoAck1TG: %d\n", D.cp.CPM_XQ1281_MaxNoAck1TG);
  KLOG("CPM_XQ1281_RemoveHeader: %d\n", D.cp.CPM_XQ1281_RemoveHeader);
  KLOG("CPM_XQ1281_RepeatLastBlock: %d\n", D.cp.CPM_XQ1281_RepeatLastBlock);
  KLOG("CPM_XQ1281_RespToStopComm: %d\n", D.cp.CPM_XQ1281_RespToStopComm);
  KLOG("CPM_XQ1281_SkipAckCompletionTimeout: %ld\n", static_cast<long>(D.cp.CPM_XQ1281_SkipAckCompletionTimeout));
  KLOG("CPM_XQ1281_SkipLeadingAckBlocks: %d\n", D.cp.CPM_XQ1281_SkipLeadingAckBlocks);
  KLOG("CP_P1Max: %ld\n", static_cast<long>(D.cp.CP_P1Max));
  KLOG("CP_P2Max: %ld\n", static_cast<long>(D.cp.CP_P2Max));
  KLOG("CP_P3Min: %ld\n", static_cast<long>(D.cp.CP_P3Min));
  KLOG("CP_P4Min: %ld\n", static_cast<long>(D.cp.CP_P4Min));
  KLOG("CP_TIdle: %ld\n", static_cast<long>(D.cp.CP_TIdle));
  KLOG("CPM_XQTP_ChecksumCheck: %d\n", D.cp.CPM_XQTP_ChecksumCheck);
  KLOG("KW1281_SetComParams: 5BaudAddress= 0x%02X\n", D.cp.CP_5BaudAddressPhys);
  if (KLINE_pOwner() == &D) kbase_vSetP4Min(D.cp.CP_P4Min);
  int32_t result = 1;
  // A changed keep-alive is sent at once instead of waiting for the timer, which may still run
  // with the old interval.
  if (tpChanged && D.cp.CP_TesterPresentHandling != 0 && D.cp.TesterPresentMessageLength != 0) {
    if (KW1281_StartTesterPresent() == -2) result = -123456;
  }
  if (timingChanged) calcByteTimeout();
  return result;
}

// Stores the bus parameters even without the line, and passes the rate to the base only when this
// link owns it. Returns 0 if the base refuses the rate, otherwise 1.
int32_t KW1281_SetBusParams(uint32_t baud, uint16_t parity, uint8_t lineInit, uint8_t pullup) {
  KLOG("KW1281_SetBusParams\n");
  KLOG("Baudrate:%ld\n", static_cast<long>(baud));
  KLOG("Parity:%d\n", parity);
  KLOG("CP_K_L_LineInit:%d\n", lineInit);
  KLOG("CP_K_LinePullup:%d\n", pullup);
  D.baud = baud;
  D.format = parity;
  D.option = lineInit;
  KLOG("kw1281: IOCTL_SET_BUSPARAMS called\n");
  KLOG("Baudrate: %ld\n", static_cast<long>(baud));
  KLOG("Parity: %d\n", parity);
  if (KLINE_pOwner() == &D && kbase_SetBaudrate(baud) != 0) {
    KLOG("kw1281: error on setting baudrate (%d)\n", -1);
    KLOG("KW1281_SetBusParams: ioctl() failed, errno=%s(%d)\n", "EINVAL", 22);
    return 0;
  }
  calcByteTimeout();
  return 1;
}

namespace {

int32_t startFiveBaud() {
  // Ends the quiet phase, in which KW1281_RxByte_CallBack drops what it receives. The outcome of
  // the initialisation arrives later through KW1281_5Baud_CallBack; an immediate refusal is
  // reported as 1001.
  D.quietWait = false;
  KLOG("KW1281_Request: kbase_5BaudAndSync()\n");
  const int32_t r = kbase_5BaudAndSync(1, KW1281_5Baud_CallBack, D.cp.CP_5BaudAddressPhys);
  if (r != 0) {
    KLOG("KW1281_Request: kbase_5BaudAndSync() failed\n");
    setChannelError(1001);
  }
  return r;
}

// The line has been quiet for the ECU's inter-byte time: the StartComm's
// initialisation begins.
void quietLineCallBack(uint8_t, uint32_t) {
  if (D.quietWait && D.requestType == KW1281_REQUEST_STARTCOMM) startFiveBaud();
}

// The line never fell quiet within the wait's bound: another node keeps it
// busy, and no initialisation can be heard; the StartComm ends with the
// initialisation's error.
void busyLineCallBack(uint8_t, uint32_t) {
  if (!D.quietWait || D.requestType != KW1281_REQUEST_STARTCOMM) return;
  KLOG("KW1281_Request: the line did not fall quiet\n");
  D.quietWait = false;
  setChannelError(1001);
}

// Waits for the line to be quiet for the ECU's inter-byte time, never past
// the wait's own bound.
void armQuietWait() {
  // The deadline is in milliseconds and the timers in units of 100 us, hence the factor of 10.
  // With a byte timeout of 600, 200 ms left starts the quiet timer with 600 units, while 50 ms
  // left starts the busy timer with 500. Each byte heard meanwhile calls this again.
  const int64_t left = D.quietDeadlineMs - kbase_llNowMs();
  if (left * 10 <= static_cast<int64_t>(D.byteTimeout)) {
    kbase_vSetTimer(KW1281_TIMER_RX, left > 0 ? static_cast<uint32_t>(left * 10) : 0, busyLineCallBack, 0);
    return;
  }
  kbase_vSetTimer(KW1281_TIMER_RX, D.byteTimeout, quietLineCallBack, 0);
}

// Checks whether a request may run and starts it. Returns 0 when it was taken and a negative value
// when it was refused: -3 while another exchange runs, -2 without connection, line or data. For
// StartComm, 0 means only that the initialisation or the wait before it has begun.
int32_t drvRequest(const uint8_t* data, int32_t type, uint32_t length, int32_t value) {
  KLOG("KW1281_Request: type=%s, moduleState=%d\n", requestName(type), KW1281_channel.state);
  if (data != nullptr && length > 0) LOG_HexDump("KW1281_Request:", data, length);
  // A request while another runs is not lost: the engine offers it again.
  // Behind an exchange without owner it waits as the pending request.
  if (KW1281_channel.state == 1 && !D.ownerless) return -3;
  if (type == KW1281_REQUEST_STOPCOMM && length == 0) {
    D.connected = false;
    return -1;
  }
  if (type == KW1281_REQUEST_STOPCOMM && D.state == KW1281_ST_TP_FAILED) return -1;
  if (type != KW1281_REQUEST_STARTCOMM && !D.connected) return -2;
  KLOG("KW1281_Request device %d\n", 0);
  // Here a refused channel queues no error event; the ownership test on the next line turns it
  // into -2.
  if (type == KW1281_REQUEST_STARTCOMM) openLine(false);
  if (KLINE_pOwner() != &D || !kbase_bIsOpen()) return -2;
  if (type != KW1281_REQUEST_STARTCOMM && type != KW1281_REQUEST_STOPCOMM && (data == nullptr || length == 0))
    return -2;
  KW1281_channel.state = 1;
  // Behind an exchange without owner this discards what was collected of its answer, which would
  // be dropped anyway.
  KW1281_channel.length = 0;
  KW1281_channel.full = false;
  KW1281_channel.value = static_cast<uint32_t>(value);
  D.requestValue = value;
  if (type == KW1281_REQUEST_STARTCOMM) {
    KLOG("KW1281_Request: KW1281_REQUEST_STARTCOMM\n");
    // Timers go first: a callback left from the old exchange would otherwise act on the state that
    // has just been reset.
    cancelAllTimers();
    resetDriver();
    // The parameters are in units of 100 us, and the division by 10 turns them into milliseconds.
    kbase_SetInitParams(D.cp.CP_TIdle / 10, 25, 50, D.cp.CP_W1 / 10, D.cp.CP_W2 / 10, D.cp.CP_W3 / 10,
                        D.cp.CP_W4 / 10);
    D.connected = false;
    D.requestType = KW1281_REQUEST_STARTCOMM;
    const int64_t quietMs = static_cast<int64_t>(D.byteTimeout / 10);
    if (kbase_llNowMs() - D.lastRxMs < quietMs) {
      // The ECU's bytes of an exchange cut short may still come: they are
      // dropped, and the initialisation starts once the line is quiet.
      // The wait is bounded by the line's idle time before an
      // initialisation (CP_TIdle) beyond that quiet time.
      KLOG("KW1281_Request: waiting for a quiet line\n");
      D.quietWait = true;
      // With a byte timeout of 600 and CP_TIdle at 3000, the wait ends after 360 ms at the latest.
      // The sum is formed in 64 bits because an unlimited byte timeout would wrap in 32.
      D.quietDeadlineMs = kbase_llNowMs() + (int64_t{D.byteTimeout} + D.cp.CP_TIdle) / 10;
      armQuietWait();
      return 0;
    }
    return startFiveBaud();
  }
  if (type == KW1281_REQUEST_STOPCOMM) {
    KLOG("KW1281_Request: KW1281_REQUEST_STOPCOMM\n");
    // Both branches put the same four bytes on the line. With header generation only the title may
    // be passed, since prepareTxPdu adds the length, counter and end byte itself.
    if (D.cp.CPM_XQ1281_GenerateHeader != 0) {
      const uint8_t title = kEndOfComm;
      sendPdu(&title, 1, KW1281_REQUEST_STOPCOMM, false);
    } else {
      const uint8_t block[4] = {3, 0, kEndOfComm, kEnd};
      sendPdu(block, sizeof block, KW1281_REQUEST_STOPCOMM, false);
    }
    D.connected = false;
    return 0;
  }
  KLOG("KW1281_Request: bIsDataSend\n");
  return sendPdu(data, length, type, false) == 0 ? 0 : 0;
}

}  // namespace

// Entry point for requests. False means that the request was not taken. On success the application
// timer is blocked for the length of the exchange; KW1281_InputCb releases it when the result or
// error arrives.
bool KW1281_Request(const uint8_t* data, uint32_t length, int32_t type, int32_t value) {
  KLOG("KW1281_Request\n");
  if (length > 255) return false;  // never sent cut short
  if (data != nullptr && length > 0) LOG_HexDump("KW1281_Request:", data, length);
  const int32_t r = drvRequest(data, type, length, value);
  if (r != 0) {
    KLOG("KW1281_Request: write failed %d", static_cast<int>(r));
    return false;
  }
  g_emptyResult = false;
  if (g_protChannel != nullptr) {
    KLOG("%d blocking application timer", g_protChannel->linkNumber);
    PDU_vBlockApplTimer(g_protChannel);
  }
  return true;
}

// Ends the five-baud initialisation. Results 1 and 2 produce a 16-byte record of address, baud
// rate, key bytes and a flag that is 1 for result 2; the rest stays zero. Result 1 goes on to wait
// for the ECU's first block, result 2 is accepted only if the parameters allow it, and the others
// become errors.
void KW1281_5Baud_CallBack(uint8_t, int32_t result) {
  KLOG("KW1281_5Baud_CallBack: Result = %d\n", result);
  if (result == 1 || result == 2) {
    KLOG("FIVEBAUD_OK\n");
    // The ECU's first block follows its key bytes: the line is busy from
    // here, whether or not its first byte is in yet, so a StartComm after
    // this one is cancelled waits for it to fall quiet.
    D.lastRxMs = kbase_llNowMs();
    D.baud = kbase_GetBaudrate();
    KLOG("KeyBytes=%02X %02x\n", kbase.keyBytes[0], kbase.keyBytes[1]);
    calcByteTimeout();
    KW1281_CHANNEL& c = KW1281_channel;
    std::memset(c.data, 0, 16);
    c.data[0] = D.cp.CP_5BaudAddressPhys;
    // The rate goes in high byte first: 9600 is 0x2580 and gives 25 80.
    c.data[1] = static_cast<uint8_t>(D.baud >> 8);
    c.data[2] = static_cast<uint8_t>(D.baud);
    c.data[3] = kbase.keyBytes[0];
    c.data[4] = kbase.keyBytes[1];
    c.data[5] = result == 2 ? 1 : 0;
    c.length = 16;
    c.value = 0;
    if (result == 1) {
      // Without concatenation the record is a result of its own. This must come before the lines
      // below: setIndicationState sets the driver to idle, which the wait for the first block then
      // replaces, and as the link is not yet connected it starts no keep-alive timer.
      if (D.cp.CP_EnableConcatenation == 0) setIndicationState();
      D.connected = true;
      // The sender is set as if its own byte had just been echoed, so the ECU's first byte counts
      // as the partner's and the pause before the first complement is kept.
      D.senderState = 2;
      D.state = KW1281_ST_WAIT_INIT_BLOCK;
      D.requestType = KW1281_REQUEST_STARTCOMM;
      D.rxCount = 0;
      armRxTimeout(D.cp.CPM_XQ1281_InitBlockTimeout, 1005);
      KLOG("KW1281_SetRxTimeoutTimer\n");
      return;
    }
    if (D.cp.CPM_XQ1281_AcceptKwp2000KeyBytes != 0) {
      kbase_vSaveRestoreBaudrate(1);
      setIndicationState();
      return;
    }
    setChannelError(1004);
    return;
  }
  D.connected = false;
  setChannelError(result == 3 ? 1004 : result == 4 ? 1002 : (result == 5 || result == 6) ? 1003 : 1001);
}

// Handles each byte heard on the line. The test for an own echo comes before the protocol state,
// because a written byte is heard back on the same line and would otherwise be taken for one from
// the ECU. The receive timer is stopped on entry, so each path that expects another byte has to
// start it again.
void KW1281_RxByte_CallBack(uint8_t, uint8_t byte) {
  cancel(KW1281_TIMER_RX);
  D.lastRxMs = kbase_llNowMs();
  if (D.quietWait) {
    KLOG("before the initialisation: 0x%02X\n", byte);
    armQuietWait();
    return;
  }
  if (D.senderState == 1) {
    const uint8_t sent = D.senderByte;
    if (byte == sent) kbase_vEchoTold();
    txByteEvent(ECHO_RECEIVED);
    if (byte != sent) {
      setChannelError(1108);
      return;
    }
    echoOk();
    return;
  }
  switch (D.state) {
    case KW1281_ST_TX_COMPLEMENT: {
      txByteEvent(PARTNER_BYTE, 0, 0);
      // The ECU confirms a byte with its complement: 0x09 must come back as 0xF6. The cast is
      // needed because ~ works on an int, whose upper bits would make the comparison fail.
      if (byte != static_cast<uint8_t>(~D.tx[D.txIndex - 1])) {
        setChannelError(1108);
        return;
      }
      startTxBlock();
      return;
    }
    case KW1281_ST_WAIT_INIT_BLOCK:
    case KW1281_ST_RX_ANSWER:
      if (!pushRxByte(byte)) {
        D.byteTimeoutCode = D.requestType == KW1281_REQUEST_TESTER_PRESENT ? 1500 : 1400;
        txByteEvent(PARTNER_BYTE, 0, 0);
        txByteEvent(SEND_BYTE, static_cast<uint8_t>(~byte));
        return;
      }
      // The end byte is not answered with a complement. P3min is passed as the pause, so an ACK or
      // NoAck sent by processRxPdu waits in the sender until it has passed.
      txByteEvent(PARTNER_BYTE, 0, D.cp.CP_P3Min);
      processRxPdu();
      D.rxCount = 0;
      return;
    default:
      KLOG("garbage: 0x%02X\n", byte);
      txByteEvent(RESTART_PACING);
      return;
  }
}

void KW1281_LineEvent_CallBack(uint8_t, int32_t code) {
  // The start of a message needs no action, since the bytes themselves drive the exchange; any
  // other code ends the exchange as an error.
  if (code != KBASE_EVENT_START_OF_MESSAGE) setChannelError(static_cast<uint16_t>(code));
}

// Sends the keep-alive, either as a block built from the configured message or as a repetition of
// the last block. The first form leaves the channel state alone, so a request arriving meanwhile
// is accepted and held by sendPdu.
void KW1281_TesterPresentTimeout_CallBack() {
  KLOG("KW1281_TesterPresentTimeout_CallBack:\n");
  if (!D.connected || D.channel == nullptr) return;
  if (D.cp.CPM_XQ1281_RepeatLastBlock == 0) {
    const uint8_t n = std::min<uint8_t>(D.cp.TesterPresentMessageLength, CP_MESSAGE_SIZE);
    if (n == 0) return;
    uint8_t block[CP_MESSAGE_SIZE + 3];
    block[0] = static_cast<uint8_t>(n + 2);
    // Only a placeholder; prepareTxPdu writes the counter here.
    block[1] = 0;
    std::memcpy(block + 2, D.cp.CP_TesterPresentMessage, n);
    block[n + 2] = kEnd;
    KLOG("Send TP\n");
    sendPdu(block, n + 3u, KW1281_REQUEST_TESTER_PRESENT, true);
    return;
  }
  if (D.lastLength < 4) return;
  KLOG("KW1281_SetChannelState: %d\n", 1);
  // A repetition counts as a running request: drvRequest refuses others with -3 until it ends.
  KW1281_channel.state = 1;
  uint8_t block[256];
  std::memcpy(block, D.lastBlock, D.lastLength);
  // With a request value of -2 the repetition runs as an ordinary request, so its answer is
  // delivered as a result. The event makes KW1281_InputCb block the application timer again for
  // that time.
  if (D.requestValue == -2) {
    sendPdu(block, D.lastLength, KW1281_REQUEST_SENDREQUEST, true);
    KW1281_EVENT e{KW1281_EVENT_BLOCK_REPEATED, 0, {}, 0, 0, false};
    queueEvent(std::move(e));
  } else {
    sendPdu(block, D.lastLength, KW1281_REQUEST_TESTER_PRESENT, true);
  }
}

// Sends the first keep-alive at once. Returns -1 without a connection or when the last block is
// repeated instead, -2 while an exchange is running, and otherwise 0, even if keep-alive handling
// is off.
int32_t KW1281_StartTesterPresent() {
  if (!D.connected || D.cp.CPM_XQ1281_RepeatLastBlock != 0) return -1;
  if (D.state != KW1281_ST_IDLE || KW1281_channel.state != 0) return -2;
  if (D.cp.CP_TesterPresentHandling != 0 && !D.pendingValid) KW1281_TesterPresentTimeout_CallBack();
  return 0;
}

// Separates the link from a ComPrimitive that has ended, without breaking the connection. A
// keep-alive runs on and an unfinished initialisation is abandoned. A request already on the line
// is completed with its answer dropped, because stopping in mid-block would leave the ECU and the
// block counter out of step.
void KW1281_vDropOwner() {
  // What was queued belongs to the ComPrimitive that ended, and so does a
  // request waiting behind an exchange of the layer's own.
  KW1281_events.clear();
  g_emptyResult = false;
  D.pendingValid = false;
  D.pendingData.clear();
  if (KW1281_channel.state == 0 || D.requestType == KW1281_REQUEST_TESTER_PRESENT) {
    if (D.requestType == KW1281_REQUEST_TESTER_PRESENT) setChannelState(0);
    return;
  }
  if (D.requestType == KW1281_REQUEST_STARTCOMM || !D.connected) {
    // A set-up cut short leaves nothing running: the next StartComm
    // initialises again.
    KLOG("KW1281_DropOwner: initialisation abandoned\n");
    cancelAllTimers();
    // A late result of the initialisation must not reach KW1281_5Baud_CallBack, which would mark
    // the reset driver as connected.
    if (KLINE_pOwner() == &D) kbase.fiveBaudCallback = nullptr;
    resetDriver();
    D.connected = false;
    KW1281_channel.length = 0;
    KW1281_channel.full = false;
    setChannelState(0);
    return;
  }
  if (D.state == KW1281_ST_IDLE || D.state == KW1281_ST_TP_FAILED) {
    setChannelState(0);
    return;
  }
  KLOG("KW1281_DropOwner: the blocks the ECU owes are taken and dropped (state %d)\n", D.state);
  D.ownerless = true;
  // Restarts the wait because answerWait now limits an unlimited P2max. Once a byte of the answer
  // is in, the shorter wait between bytes is already running and is left alone.
  if (D.state == KW1281_ST_RX_ANSWER && D.rxCount == 0) armRxTimeout(answerWait(), 1300);
}

// Examines the front event and marks it as checked or removes it. It handles one event per call,
// and a checked one blocks those behind it until KW1281_DataInd has fetched it, which keeps
// results and errors in order.
void KW1281_InputCb() {
  if (KW1281_events.empty()) return;
  KW1281_EVENT& e = KW1281_events.front();
  // A closed link has nobody to report to.
  if (g_protChannel == nullptr) {
    KW1281_events.pop_front();
    return;
  }
  if (e.checked) return;
  switch (e.type) {
    case KW1281_EVENT_RESULT: {
      PDU_vUnblockApplTimer(g_protChannel);
      LOG_HexDump("KW1281_InputCb:", e.data.data(), static_cast<uint32_t>(e.data.size()));
      // Where no response is expected, the result serves only as a sign of completion: it is cut
      // to at most one byte and not compared with the expected responses.
      if (PDU_bKW1281NoResponseExpected()) {
        if (e.data.size() > 1) e.data.resize(1);
        e.checked = true;
        return;
      }
      const bool empty = e.data.empty() || (e.data.size() == 1 && e.data[0] == 0);
      if (empty) {
        g_emptyResult = true;
        e.checked = true;
        return;
      }
      // A result that matches no expected response is removed below without being handed on; a
      // match leaves its identifier in g_acceptance for KW1281_ulAcceptance.
      if (PDU_HandleExpectedResponses(g_protChannel, 0, e.data.data(), static_cast<uint32_t>(e.data.size()),
                                      &g_acceptance) != 0) {
        e.checked = true;
        return;
      }
      KW1281_events.pop_front();
      return;
    }
    case KW1281_EVENT_ERROR:
      PDU_vUnblockApplTimer(g_protChannel);
      KLOG("KW1281_InputCb: Error %d/%d", e.errorClass, e.errorCode);
      e.checked = true;
      return;
    case KW1281_EVENT_BLOCK_REPEATED:
      PDU_vBlockApplTimer(g_protChannel);
      KW1281_events.pop_front();
      return;
    default:
      KLOG("KW1281_InputCb: unsupported event code %d\n", static_cast<int>(e.type));
      KW1281_events.pop_front();
      return;
  }
}

// Hands out the front event once KW1281_InputCb has checked it. All three outputs at zero mean
// that there is nothing to fetch. The bytes are in the buffer returned by KW1281_pResult and stay
// there until the next result overwrites them.
void KW1281_DataInd(int32_t* length, uint16_t* error, uint32_t* value) {
  *length = 0;
  *error = 0;
  *value = 0;
  if (g_protChannel == nullptr) {
    std::printf("KW1281_DataInd KW1281_fw_link == NULL\n");
    std::fflush(stdout);
    return;
  }
  if (KW1281_events.empty() || !KW1281_events.front().checked) return;
  KW1281_EVENT e = std::move(KW1281_events.front());
  KW1281_events.pop_front();
  switch (e.type) {
    case KW1281_EVENT_RESULT: {
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(e.data.size()), KW1281_RESULT_SIZE);
      // An empty result has no bytes to copy (and its vector no storage).
      if (n > 0) std::memcpy(g_result, e.data.data(), n);
      *length = static_cast<int32_t>(n);
      if (n == 0 && g_emptyResult) {
        g_result[0] = 0;
        *length = 1;
      }
      *value = e.value;
      return;
    }
    case KW1281_EVENT_ERROR:
      *error = e.errorCode;
      return;
    default:
      KLOG("KW1281_DataInd: unsupported event code %d\n", static_cast<int>(e.type));
      return;
  }
}
