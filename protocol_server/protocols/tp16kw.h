// KW1281 on TP1.6 under the logical links 387 to 446 (LINK_TYPE 7): the
// TP1.6 connection with KW1281 key bytes, then one KW1281 block per TP1.6
// message with block counter, titles, ACK and NoAck blocks, joined answer
// blocks and the blocks an idle ECU sends on its own; the end of
// communication block and the TP1.6 disconnect. One state timer per
// channel; times in units of 100 microseconds.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/protocols/tp16_common.h"

struct PROT_CHANNEL;

constexpr uint32_t TP16KW_BUFFER_SIZE = 4095;
constexpr uint32_t TP16KW_IDLE_SIZE = 10000;
constexpr uint32_t TP16KW_IDLE_LIMIT = 9998;
constexpr uint32_t TP16KW_URID_LENGTH = 22;
constexpr uint32_t TP16KW_CONNECT_RESULT = 16;
constexpr uint32_t TP16KW_MAX_BLOCK = 256;

enum TP16KW_STATE : uint8_t {
  TP16KW_CLOSED = 0,
  TP16KW_SEND_CHS = 1,
  TP16KW_WAIT_CHS_CONF = 2,
  TP16KW_WAIT_CHA_IND = 3,
  TP16KW_SEND_CS = 4,
  TP16KW_WAIT_CS_CONF = 5,
  TP16KW_WAIT_CA_IND = 6,
  TP16KW_SEND_5BAUD = 7,
  TP16KW_WAIT_5BAUD_CONF = 8,
  TP16KW_WAIT_KEYBYTES_IND = 10,
  TP16KW_SEND_KEYBYTES_ACK = 11,
  TP16KW_WAIT_KEYBYTES_ACK_CONF = 12,
  TP16KW_SEND_KEYINV = 13,
  TP16KW_WAIT_KEYINV_CONF = 14,
  TP16KW_WAIT_ADRINV_IND = 16,
  TP16KW_SEND_ADRINV_ACK = 17,
  TP16KW_WAIT_ADRINV_ACK_CONF = 18,
  TP16KW_OPENED = 19,
  TP16KW_SEND_DATA = 20,
  TP16KW_WAIT_DATA_CONF = 21,
  TP16KW_WAIT_DATA_ACK = 22,
  TP16KW_WAIT_DATA_IND = 23,
  TP16KW_SEND_NOACK_UB = 24,
  TP16KW_WAIT_NOACK_UB_CONF = 25,
  TP16KW_SEND_NOACK1 = 26,
  TP16KW_WAIT_NOACK1_CONF = 27,
  TP16KW_SEND_ACK = 28,
  TP16KW_WAIT_ACK_CONF = 29,
  TP16KW_SEND_ACK_BLOCK = 30,
  TP16KW_WAIT_ACK_BLOCK_CONF = 31,
  TP16KW_SEND_DIR_CHANGE = 32,
  TP16KW_WAIT_DIR_CHANGE_CONF = 33,
  TP16KW_SEND_END_COMM = 34,
  TP16KW_WAIT_END_COMM_CONF = 35,
  TP16KW_WAIT_DC_IND = 36,
  TP16KW_WAIT_END_COMM_ACK = 39,
  TP16KW_SEND_DC = 41,
  TP16KW_WAIT_DC_CONF = 42,
  TP16KW_WAIT_DC_ECU = 43,
};

enum TP16KW_ERROR : int32_t {
  TP16KW_E_NONE = 0,
  TP16KW_E_RESULT = 1,
  TP16KW_E_END_ANSWER = 2,
  TP16KW_E_IDLE_RESULT = 3,
  TP16KW_E_BUSY = 4,
  TP16KW_E_FAILED = 5,
  TP16KW_E_SETUP = 3000,
  TP16KW_E_NOT_CONFIRMED = 3001,
  TP16KW_E_UNEXPECTED = 3002,
  TP16KW_E_ECU_DC_SETUP = 3003,
  TP16KW_E_COMFORT0 = 3004,
  TP16KW_E_SYNC = 3007,
  TP16KW_E_KEYBYTES = 3008,
  TP16KW_E_NO_KEYBYTES = 3009,
  TP16KW_E_ECU_DC_ANSWER = 3101,
  TP16KW_E_END_NOT_CONFIRMED = 3200,
  TP16KW_E_NOACK1_LIMIT = 3201,
  TP16KW_E_NOACKUB_LIMIT = 3202,
  TP16KW_E_ECU_DC = 3203,
  TP16KW_E_TITLE_LIMIT = 3204,
  TP16KW_E_IDLE_FULL = 3205,
  TP16KW_E_UNSOLICITED = 3206,
  TP16KW_E_NO_ANSWER = 3300,
  TP16KW_E_NO_DC = 3301,
  TP16KW_E_SKIP_TIMEOUT = 3302,
  TP16KW_E_DATA_CONF = 3400,
  TP16KW_E_ECU_NOACK = 3401,
  TP16KW_E_TOO_LONG = 3402,
};

// No time-out: the state timer does not run.
constexpr uint32_t TP16KW_TIME_NEVER = 0xFFFFFFFFu;

struct TP16KW_CONTROL {
  uint8_t msg[TP16KW_BUFFER_SIZE];
  uint8_t req[TP16KW_BUFFER_SIZE];
  uint8_t idle[TP16KW_IDLE_SIZE];
  uint16_t reqLength;
  uint16_t index;
  uint16_t resultLength;
  uint16_t collectLength;
  uint16_t blockStart;
  uint16_t idleLength;
  uint16_t snIndex[16];
  uint8_t SN;
  uint8_t savedSN;
  uint32_t pendingConnectError;  // bit 0 not KW1281 key bytes, bit 8 sync byte not 0x55
  uint8_t blockComplete;
  uint8_t ackBlock;
  int32_t error;
  uint8_t TpState;
  uint8_t prevState;
  comparam_Q82 q82;
  comparam_K63 k63;
  uint32_t URID;
  uint8_t CPM_XQTP_ComfortDiag;
  uint8_t CPM_XQTP_PhysIdFormat;
  uint32_t CPM_XQTP_PhysReqIdCon;
  uint32_t CPM_XQTP_PhysReqIdSetup;
  uint32_t CPM_XQTP_PhysRespIdCon;
  uint32_t CPM_XQTP_PhysRespIdSetup;
  uint8_t uridGiven;  // 1 once a URID entry was taken
  uint8_t txFrame[8];
  TIMER stateTimer;
  uint32_t responseTime;
  uint8_t RC_E;
  uint8_t RC_S;
  uint8_t notReady;
  uint8_t noAck1Count;
  uint8_t noAckUBCount;
  uint8_t ecuNoAckCount;
  uint32_t t3Used;
  uint32_t t4Used;
  uint8_t blockSizeUsed;  // the negotiated block size, kept apart from the ComParams
  uint8_t frameCount;
  uint8_t blockCounter;
  uint8_t takeOver;
  uint8_t testerPresent;
  uint8_t counterError;
  uint8_t noAck1Pending;
  uint8_t noAckUBPending;
  uint8_t titlePending;
  uint8_t resendPending;
  uint8_t idleCollect;
  uint8_t idleTitle;
  uint8_t concatenation;
  uint8_t resultAfterAck;
  uint8_t lastSentTitle;
  uint8_t lastRecvTitle;
  uint8_t endOfComm;
  uint8_t dataSeen;
  uint8_t skipRunning;
  TIMER skipTimer;
  uint8_t finalize;
  uint32_t lockedId;
  uint32_t acceptanceId;
  uint8_t ackAnswer;
  uint8_t lastSentByte0;
  // The ECU's last frame: while the connection is cleared down the ECU may
  // send it again (an acknowledgement it repeats), which ends nothing.
  uint8_t lastRxFrame[8];
  uint8_t lastRxLength;
};

TP16KW_CONTROL* TP16KW_pBlock(PROT_CHANNEL* ch);

int32_t TP16KW_iCreate(PROT_CHANNEL* ch);
void TP16KW_vLoadDefaults(TP16KW_CONTROL* b);
void TP16KW_vDestroy(PROT_CHANNEL* ch);
void TP16KW_vInitCom(PROT_CHANNEL* ch);
void TP16KW_vSetComParams(PROT_CHANNEL* ch, const comparam_Q82* transport, const comparam_K63* application);
void TP16KW_SetURID(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length);
uint32_t TP16KW_GetURID(uint8_t* buffer, uint32_t size, PROT_CHANNEL* ch);
uint8_t TP16KW_vConReq(PROT_CHANNEL* ch);
uint8_t TP16KW_vDisConReq(PROT_CHANNEL* ch);
void TP16KW_ResetCom(PROT_CHANNEL* ch);
void TP16KW_vTask(PROT_CHANNEL* ch);
int32_t TP16KW_ubAppInd(PROT_CHANNEL* ch, int32_t* resultLength, uint32_t* headerLength, uint32_t* responseTime);
void TP16KW_vRemoveRxIds(PROT_CHANNEL* ch, uint8_t force);

// Block exchange.
uint8_t TP16KW_ubAppReq(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length, uint8_t testerPresent);
void TP16KW_vSetInProcess(PROT_CHANNEL* ch);
void TP16KW_vWaitNextBlock(PROT_CHANNEL* ch);
bool CheckBlockTitle(uint8_t requestTitle, uint8_t responseTitle);
bool IsNoAck1(const uint8_t* frame, uint8_t length);
// Idle-buffer records for the engine: their count, and record i copied to
// the start of the message buffer (its length).
uint32_t TP16KW_ulIdleRecords(const TP16KW_CONTROL* b);
uint32_t TP16KW_ulSelectIdleRecord(TP16KW_CONTROL* b, uint32_t i);

void TP16KW_vCanCon(PROT_CHANNEL* ch, uint8_t length, uint32_t time);
uint8_t TP16KW_ubCanInd(const uint8_t* data, PROT_CHANNEL* ch, uint8_t length, uint32_t time);

// Internal, shared by the connection and the block half.
void TP16KW_vSetState(TP16KW_CONTROL* b, uint8_t state, uint32_t time);
void TP16KW_vTransmit(PROT_CHANNEL* ch, uint8_t length);
void TP16KW_vDeleteCanIds(PROT_CHANNEL* ch);
void TP16KW_vClose(PROT_CHANNEL* ch, TP16KW_CONTROL* b, int32_t error);
uint32_t TP16KW_ulSetupWait(const TP16KW_CONTROL* b);
uint32_t TP16KW_ulDataWait(const TP16KW_CONTROL* b);
uint32_t TP16KW_ulAckDelay(const TP16KW_CONTROL* b);
void TP16KW_vBlockExpiry(PROT_CHANNEL* ch, TP16KW_CONTROL* b);
void TP16KW_vBlockCon(PROT_CHANNEL* ch, TP16KW_CONTROL* b, uint8_t length);
void TP16KW_vBlockInd(PROT_CHANNEL* ch, TP16KW_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time);
// The reset of an exchange under way (its ComPrimitive has ended): KW1281
// is half duplex, so a block of ours partly out goes out whole (reported
// out as any), and the ECU's block, due or under way, is taken with its
// acknowledgements and block counter and handed to response matching like
// any answer; the engine tells whose it is and holds the next request. The
// layer keeps no wait of its own. True when an exchange was under way.
bool TP16KW_bEndExchange(PROT_CHANNEL* ch, TP16KW_CONTROL* b);

void TP16KW_vInstall();
