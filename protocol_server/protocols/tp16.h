// The TP1.6 transport under the logical links 260 to 319 (LINK_TYPE 5),
// carrying KWP2000 messages: connection set-up with parameter exchange and
// an emulated 5-baud initialisation, message transfer with block-wise
// acknowledgements, keep-alive acknowledgement and clear-down. One state
// timer per channel drives it: sending states send when it expires, waiting
// states have a time-out action. Times are in units of 100 microseconds.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/protocols/tp16_common.h"

struct PROT_CHANNEL;

constexpr uint32_t TP16_BUFFER_SIZE = 4095;
constexpr uint32_t TP16_HEADER_AREA = 9;
constexpr uint32_t TP16_URID_LENGTH = 24;

enum TP16_STATE : uint8_t {
  TP16_CLOSED = 0,
  TP16_SEND_CHS = 1,
  TP16_WAIT_CHS_CONF = 2,
  TP16_WAIT_CHA_IND = 3,
  TP16_SEND_CS = 4,
  TP16_WAIT_CS_CONF = 5,
  TP16_WAIT_CA_IND = 6,
  TP16_SEND_5BAUD = 7,
  TP16_WAIT_5BAUD_CONF = 8,
  TP16_WAIT_5BAUD_ACK = 9,
  TP16_WAIT_KEYBYTES_IND = 10,
  TP16_SEND_KEYBYTES_ACK = 11,
  TP16_WAIT_KEYBYTES_ACK_CONF = 12,
  TP16_SEND_KEYINV = 13,
  TP16_WAIT_KEYINV_CONF = 14,
  TP16_WAIT_KEYINV_ACK = 15,
  TP16_WAIT_ADRINV_IND = 16,
  TP16_SEND_ADRINV_ACK = 17,
  TP16_WAIT_ADRINV_ACK_CONF = 18,
  TP16_OPENED = 19,
  TP16_SEND_DATA = 20,
  TP16_WAIT_DATA_CONF = 21,
  TP16_WAIT_DATA_ACK = 22,
  TP16_WAIT_DATA_IND = 23,
  TP16_SEND_ACK = 24,
  TP16_SEND_DIR_CHANGE = 25,
  TP16_WAIT_ACK_CONF = 26,
  TP16_WAIT_DC_ECU = 27,
  TP16_SEND_DC = 28,
  TP16_WAIT_DC_CONF = 29,
  TP16_SEND_ACK_AND_DIR_CHANGE = 30,
  TP16_WAIT_ACK_DIR_CHANGE_CONF = 31,
  TP16_SEND_DIR_CHANGE_AFTER_ACK = 32,
  TP16_WAIT_DIR_CHANGE_CONF = 33,
};

// Layer error values (besides 0 nothing, 1 result, 3 in process, 7 connected).
enum TP16_ERROR : int32_t {
  TP16_E_NONE = 0,
  TP16_E_RESULT = 1,
  TP16_E_IN_PROCESS = 3,
  TP16_E_FAILED = 5,
  TP16_E_CONNECTED = 7,
  TP16_E_SETUP = 2000,
  TP16_E_NOT_CONFIRMED = 2001,
  TP16_E_UNEXPECTED = 2002,
  TP16_E_ECU_DC_SETUP = 2003,
  TP16_E_COMFORT0 = 2004,
  TP16_E_KEYBYTES = 2008,
  TP16_E_CHECKSUM = 2103,
  TP16_E_REPEAT = 2201,
  TP16_E_DATA_CONF = 2300,
  TP16_E_TOO_LONG = 2301,
  TP16_E_LOST = 2500,
};

// Special state times of TP16_vSetState.
constexpr uint32_t TP16_TIME_STOP = 0xFFFFFFFFu;
constexpr uint32_t TP16_TIME_KEEP = 0xFFFFFFFEu;

struct TP16_CONTROL {
  uint8_t buffer[TP16_BUFFER_SIZE + TP16_HEADER_AREA];  // message, then the header area
  uint16_t savedIndex;
  uint8_t joinMarker;
  int32_t error;
  uint8_t TpState;
  uint16_t length;
  uint8_t SN;
  uint8_t blockCounter;
  uint8_t txFrame[8];
  TIMER stateTimer;
  uint16_t index;
  comparam_P89 cp;
  uint32_t URID;
  uint8_t uridOpaque[2];
  uint8_t CPM_XQTP_ComfortDiag;
  uint8_t CPM_XQTP_PhysIdFormat;
  uint32_t CPM_XQTP_PhysReqIdCon;
  uint32_t CPM_XQTP_PhysReqIdSetup;
  uint32_t CPM_XQTP_PhysRespIdCon;
  uint32_t CPM_XQTP_PhysRespIdSetup;
  uint32_t responseTime;
  uint8_t keyByte1;
  uint8_t keyByte2;
  uint8_t resultHeader;
  uint32_t matchResult;
  uint8_t continuation;
  uint8_t joinState;
  uint8_t joinedMessage;
  uint8_t keyRefused;
  uint8_t segChecksum;
  uint16_t segIndex;
  uint8_t notReady;
  uint8_t RC_E;
  uint8_t RC_S;
  uint8_t lastFrameLength;
  uint16_t snIndex[16];
  uint8_t savedSN;
  uint8_t ecuIdByte;
  uint32_t t2Used;
  uint32_t t3Used;
  uint32_t t4Used;
  uint8_t blockSizeUsed;  // the negotiated block size, kept apart from the ComParams
  uint8_t rc21Pending;
  uint8_t rc23Pending;
  uint8_t rc78Pending;
  uint8_t internalDisconnect;
  uint8_t reportClose;      // the clear-down is a StopComm's: its end is that ComPrimitive's result
  uint8_t keepAliveCrossed; // the ECU's keep-alive came before anything of the answer
  uint8_t rxInMessage;      // a message of the ECU's without request is being taken in (its last frame has not come)
  uint8_t disconnectSent;
  uint8_t skipNextReset;
  uint32_t lockedId;
  uint8_t lastSentByte0;  // byte 0 of the last frame sent
};

TP16_CONTROL* TP16_pBlock(PROT_CHANNEL* ch);

// Operations for the engine.
int32_t TP16_iCreate(PROT_CHANNEL* ch);
void TP16_vDestroy(PROT_CHANNEL* ch);
void TP16_vInitCom(PROT_CHANNEL* ch);
void TP16_ClearParams(TP16_CONTROL* b);
void TP16_vSetComParams(PROT_CHANNEL* ch, const comparam_P89* set);
void TP16_SetURID(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length);
uint32_t TP16_GetURID(PROT_CHANNEL* ch, uint8_t* buffer, uint32_t size);
uint8_t TP16_vConReq(PROT_CHANNEL* ch);
uint8_t TP16_vDisConReq(PROT_CHANNEL* ch);
void TP16_ResetCom(PROT_CHANNEL* ch);
void TP16_vTask(PROT_CHANNEL* ch);
int32_t TP16_ubAppInd(PROT_CHANNEL* ch, int32_t* resultLength, uint32_t* headerLength,
                      uint32_t* responseTime);
void TP16_vRemoveRxIds(PROT_CHANNEL* ch, uint8_t force);

// Message transfer.
uint8_t TP16_ubAppReq(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length, uint32_t* leftTime);
void TP16_vSetInProcess(PROT_CHANNEL* ch);
bool TP16_CheckSum(const uint8_t* buffer, uint32_t length);

// Called by the CAN controller layer.
void TP16_vCanCon(PROT_CHANNEL* ch, uint8_t length, uint32_t time);
uint8_t TP16_ubCanInd(const uint8_t* data, PROT_CHANNEL* ch, uint8_t length, uint32_t time);

// Internal, shared by the connection and the message half.
void TP16_vSetState(TP16_CONTROL* b, uint8_t state, uint32_t time);
void TP16_vTransmit(PROT_CHANNEL* ch, uint8_t length);
void TP16_vOpened(PROT_CHANNEL* ch);
uint32_t TP16_ulWait(const TP16_CONTROL* b);      // TE + TSetup
uint32_t TP16_ulDataWait(const TP16_CONTROL* b);  // TE + T1
// Message half: the reception and expiry actions of the data states.
void TP16_vDataInd(PROT_CHANNEL* ch, TP16_CONTROL* b, const uint8_t* d, uint8_t n, uint32_t time);
void TP16_vDataExpiry(PROT_CHANNEL* ch, TP16_CONTROL* b);
void TP16_vDataCon(PROT_CHANNEL* ch, TP16_CONTROL* b, uint8_t length, uint32_t time);
// The exchange's ComPrimitive has ended (a reset while it runs): the
// layer keeps no wait of its own for the answer. A request whose last
// frame awaits its acknowledgement reports it out when that comes; the
// answer, whole or the rest of one under way, comes as a message without
// request, acknowledged and handed to response matching like any answer
// (the engine tells whose it is and holds the next request). True when an
// exchange was under way.
bool TP16_bEndExchange(PROT_CHANNEL* ch, TP16_CONTROL* b);
// Closes the connection after the clear-down (identifiers, lock, finalize).
void TP16_vCloseConnection(PROT_CHANNEL* ch, TP16_CONTROL* b);
// What the end of a clear-down (confirmed, or our disconnect frame not
// confirmed) leaves for the result fetch, by who asked for it.
void TP16_vClearDownDone(TP16_CONTROL* b, bool confirmed);

void TP16_vInstall();
