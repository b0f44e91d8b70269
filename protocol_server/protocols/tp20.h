// The TP2.0 transport under the logical links 200 to 259 (LINK_TYPE 2): a
// connection-oriented CAN transport that opens a channel to one ECU on the
// set-up identifiers, takes the identifiers the ECU assigns, exchanges block
// size and timings, keeps the channel alive with channel tests, carries
// KWP2000 messages of up to 4095 bytes in data frames with 4-bit sequence
// numbers and block-wise acknowledgements, and closes with a disconnect
// exchange. One frame is in flight per channel, paced by the ECU's T3.
//
// All durations are in units of 100 microseconds of the engine clock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/timer.h"

struct PROT_CHANNEL;

constexpr uint32_t TP20_BUFFER_SIZE = 4100;
constexpr uint32_t TP20_MAX_REQUEST = 4095;
constexpr uint32_t TP20_URID_ENTRY_LENGTH = 22;
constexpr uint32_t TP20_URID_UNSET = 0xFFFFFFFEu;
constexpr uint32_t TP20_NO_ID = 0xFFFFFFFFu;

enum TP20_STATE : uint8_t {
  TP20_CLOSED = 0,
  TP20_SEND_CHS = 1,
  TP20_WAIT_CHS_CONF = 2,
  TP20_WAIT_CHA_IND = 3,
  TP20_SEND_CS = 4,
  TP20_WAIT_CS_CONF = 5,
  TP20_WAIT_CA_IND = 6,
  TP20_OPENED = 7,
  TP20_SEND_DATA = 8,
  TP20_WAIT_DATA_CONF = 9,
  TP20_WAIT_DATA_ACK = 10,
  TP20_WAIT_DATA_IND = 11,
  TP20_SEND_ACK = 12,
  TP20_WAIT_ACK_CONF = 13,
  TP20_WAIT_DC_ECU = 14,
  TP20_SEND_DC = 15,
  TP20_WAIT_DC_CONF = 16,
  TP20_WAIT_DC_IND = 17,
  TP20_END = 18,
};

enum TP20_CT_STATE : uint8_t {
  TP20_CT_IDLE = 0,
  TP20_CT_SEND = 1,
  TP20_CT_REQUIRED = 2,
  TP20_CT_CONF = 3,
  TP20_CT_IND = 4,
  TP20_CT_PASSIV = 5,
  TP20_CT_SEND_CA = 6,
  TP20_CT_CA_CONF = 7,
};

// Layer results (the error value); codes of 6000 and above are errors.
enum TP20_RESULT : int32_t {
  TP20_NOTHING = 0,
  TP20_READY = 1,
  TP20_IN_PROCESS = 3,
  TP20_ERR_NO_SETUP_ANSWER = 6000,
  TP20_ERR_REFUSED = 6002,
  TP20_ERR_NO_COMFORT_ID = 6004,
  TP20_ERR_ID_LOCKED = 6109,
  TP20_ERR_ECU_DISCONNECT = 6113,
  TP20_ERR_ACK = 6202,
  TP20_ERR_DC_NOT_CONFIRMED = 6204,
  TP20_ERR_CHANNEL_TEST = 6205,  // PDU_XTRA_ERR_XQTP2_TP_DISCONNECT_INDICATION
  TP20_ERR_NO_ECU_DC = 6305,
  TP20_ERR_NO_ACK = 6401,
  TP20_ERR_LENGTH = 6403,        // PDU_XTRA_ERR_XQTP2_TP_INVALID_LENGTH
};

// The kind of the frame in flight; its confirmation is judged by it, not by
// its first byte (an address byte can look like an opcode).
enum TP20_TX_KIND : uint8_t {
  TP20_TX_NONE = 0,
  TP20_TX_SETUP,
  TP20_TX_PARAMS,
  TP20_TX_DATA,
  TP20_TX_ACK,
  TP20_TX_CT,
  TP20_TX_CA,
  TP20_TX_DC,
};

struct TP20_CONTROL {
  uint8_t buffer[TP20_BUFFER_SIZE];
  int32_t error;
  uint8_t TpState;
  uint8_t prevTpState;
  uint8_t TpCtState;
  uint16_t length;
  uint8_t headerCount;
  uint8_t header[2];
  uint8_t SN;
  uint8_t SNResp;
  uint8_t blockStartSn;
  uint8_t blockCounter;
  uint8_t BEC;
  uint8_t RC_CT;
  uint8_t RC_E;
  uint8_t RC_S;
  uint8_t txFrame[8];
  uint8_t txLength;
  uint8_t txKind;          // TP20_TX_KIND of txFrame
  TIMER stateTimer;
  TIMER ctTimer;
  TIMER t3Timer;
  TIMER confTimer;         // CPM_XQTP_TConf from the sending of the frame in flight
  uint16_t index;
  uint16_t savedIndex;
  uint8_t rnrSn;
  uint8_t ecuDisconnected;
  uint8_t lossBehindResult;  // the ECU disconnected behind the result not yet fetched
  comparam_T72 cp;         // the link's ComParams as last applied
  uint8_t cpApplied;       // cp holds the link's ComParams (not the zeros of creation)
  uint32_t URID;
  uint8_t CPM_XQTP_ComfortDiag;
  uint8_t CPM_XQTP_PhysIdFormat;
  uint32_t CPM_XQTP_PhysReqIdCon;
  uint32_t CPM_XQTP_PhysReqIdSetup;
  uint32_t CPM_XQTP_PhysRespIdCon;
  uint32_t CPM_XQTP_PhysRespIdSetup;
  // Negotiated with the ECU at set-up; ComParams applied later leave them.
  uint8_t blockSizeUsed;
  uint32_t t1Used;
  uint32_t t3Used;
  uint32_t responseTime;
  uint32_t matchResult;
  uint8_t joinPending;
  uint8_t newMessage;
  uint8_t rc21Pending;
  uint8_t rc23Pending;
  uint8_t rc78Pending;
  uint8_t errorFlag;
  uint8_t unexpectedResponse;
  uint8_t confPending;
  uint8_t rnrFlag;
  uint8_t loggedDelay;
  uint8_t loggedCtExpiry;
  uint8_t loggedStateTimeout;
  uint8_t dropMarked;      // the message being received is a 0x78 to be dropped
  uint8_t overflow;        // the message being received did not fit the buffer
  uint8_t rxInMessage;     // a message of the ECU has begun and its last frame has not come
  uint8_t drainLost;       // the channel was given up while idle (reported as its loss)
  uint8_t reqSent;         // a frame of the request under way has gone to the controller
  uint8_t reqLastSent;     // its last frame has
  uint8_t rnrAll;          // the ECU's not-ready reply named the frame after the request's last
  uint8_t heldAck;         // an acknowledgement of our request kept while we acknowledge (0: none)
  uint8_t heldDataConf;    // the confirmation of our data frame, come while we acknowledge
  uint8_t heldDataLength;  // that frame's length and opcode
  uint8_t heldDataOpcode;
  // Messages of the ECU's that come while our request waits for its
  // acknowledgement, or while we acknowledge another message of its: taken
  // with every frame acknowledged (the one under way, its two length bytes
  // first, as in `buffer`), and handed on in order once the request is out,
  // where one of them may be its answer.
  std::vector<uint8_t> earlyRx;
  std::deque<std::vector<uint8_t>> earlyWhole;
  uint32_t heldAckTime;
  uint16_t rxMessageStart; // buffer index at which the message being received began
  uint16_t rxAnnounced;    // bytes it stores by the length its first frame announced; TP20_NO_LENGTH: none
  uint32_t lockedId;
  uint32_t positiveCount;
  uint16_t snIndex[16];
  uint8_t oldestUnackedSn;
};

constexpr uint16_t TP20_NO_LENGTH = 0xFFFF;

// ---- Operations offered to the engine ---------------------------------------------
int32_t TP20_iCreate(PROT_CHANNEL* channel);
void TP20_InitCom(PROT_CHANNEL* channel);
void TP20_InitParams(PROT_CHANNEL* channel);
void TP20_vSetComParams(PROT_CHANNEL* channel, const comparam_T72* params);
// The answer times of the link's application set (P2max, P2* after a
// response pending): how long an ended request may still be answered.
void TP20_SetURID(PROT_CHANNEL* channel, const uint8_t* entry, uint32_t length);
uint32_t TP20_GetURID(PROT_CHANNEL* channel, uint8_t* buffer, uint32_t size);
uint8_t TP20_vConReq(PROT_CHANNEL* channel);
uint8_t TP20_vDisConReq(PROT_CHANNEL* channel);
void TP20_ResetCom(PROT_CHANNEL* channel);
uint8_t TP20_ubAppReq(PROT_CHANNEL* channel, const uint8_t* data, uint32_t length);
void TP20_vTask(PROT_CHANNEL* channel);
// The result fetch: the error value; `resultLength` a length, -1 failed or
// -2 lost, `resultFlag` the header bytes in front of the result.
int32_t TP20_ubAppInd(PROT_CHANNEL* channel, int32_t* resultLength, uint32_t* resultFlag, uint32_t* responseTime);
void TP20_vSetInProcess(PROT_CHANNEL* channel);
void TP20_vDeleteCanIds(PROT_CHANNEL* channel);
// True when no channel is open or it is being closed: a request would be refused.
bool TP20_bChannelClosed(PROT_CHANNEL* channel);

// ---- Called by the CAN controller layer -----------------------------------------------
// True when `data` is the frame in flight (a late echo of a frame given up
// earlier is not its confirmation).
bool TP20_bConfirms(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length);
void TP20_vCanCon(PROT_CHANNEL* channel, uint8_t length, uint32_t time);
uint8_t TP20_ubCanInd(const uint8_t* data, PROT_CHANNEL* channel, uint8_t length, uint32_t time);

// ---- Within the layer (connection and message halves) ---------------------------------
TP20_CONTROL* TP20_pBlock(PROT_CHANNEL* channel);
const char* TP20_GetStateName(uint32_t state);
const char* TP20_GetCtStateName(uint32_t state);
void TP20_vSetState(PROT_CHANNEL* channel, uint8_t state, int32_t time);
void TP20_vSetCtState(PROT_CHANNEL* channel, uint8_t state, uint32_t time);
bool TP20_bMayTransmit(PROT_CHANNEL* channel, uint8_t length);
void TP20_vTransmit(PROT_CHANNEL* channel, uint8_t length, uint8_t kind);
void TP20_vHandleRC(PROT_CHANNEL* channel);
// The remaining T3 time in microseconds (0 when stopped or expired).
uint32_t TP20_ulT3RemainingUs(PROT_CHANNEL* channel);
// Tells the layer that the engine handled a negative response with `code`.
void TP20_vNrcArrived(PROT_CHANNEL* channel, uint8_t code);

// The longest wait for the next data frame of a message that has begun:
// the acknowledgement wait (T1 used + TE) once and once more for each of
// the ECU's repetitions (MNT).
int32_t TP20_lStallWait(const TP20_CONTROL* b);
// WAIT_DATA_IND for the next frame: bounded by the stall wait while a
// message is under way, else with `idleTime` (-1 stopped).
void TP20_vWaitNextFrame(PROT_CHANNEL* channel, int32_t idleTime);
// The next frame of the message under way did not come in time.
void TP20_vMessageStalled(PROT_CHANNEL* channel);
// A data frame that arrives while no request waits for one (an answer owed
// to an ended request, any other message of the ECU's in TP20_OPENED):
// taken in the ECU's numbering, acknowledged as it asks, and handed to the
// engine whole like any message, which tells whose it is.
void TP20_vMessageWithoutRequest(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time);
// The last frame of a message (with or without acknowledgement), by opcode.
bool TP20_bLastDataFrame(uint8_t op);
// A data frame while the ECU's not-ready reply holds the request back.
void TP20_vFrameDuringNotReady(PROT_CHANNEL* channel, uint8_t sn, uint32_t time);
// The channel is closed and reported lost: the ECU's side is out of step.
void TP20_vGiveChannelUp(PROT_CHANNEL* channel, const char* why);

// Message half: the periodic step's data frame, the confirmation of a data
// frame, and the received frames of the data states.
void TP20_vSendData(PROT_CHANNEL* channel);
void TP20_vDataConfirmed(PROT_CHANNEL* channel, uint8_t length, uint8_t opcode);
void TP20_vAckReceived(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time);
void TP20_vDataReceived(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time);
void TP20_vUnexpectedLastFrame(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length);
// The ECU's acknowledgement of our request that comes while we acknowledge
// an unexpected message of its own: kept for the request's acknowledgement
// wait, to which the layer returns after ours. True when kept.
bool TP20_bHoldAck(PROT_CHANNEL* channel, const uint8_t* data, uint8_t length, uint32_t time);

// Installs the layer's operation table and CAN handlers.
void TP20_vInstall();
