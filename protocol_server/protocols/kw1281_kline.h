// KW1281 on K-line (link 386): five-baud initialisation to an ECU address,
// then the block exchange in which every byte but the last of a block is
// acknowledged by its complement, with block counters, ACK and NoAck
// blocks, retries and tester present. One driver, on K-line controller 0;
// results and errors reach the engine through an event queue.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/fw_link.h"

enum KW1281_REQUEST : int32_t {
  KW1281_REQUEST_NONE = 0,
  KW1281_REQUEST_STARTCOMM = 1,
  KW1281_REQUEST_STOPCOMM = 2,
  KW1281_REQUEST_SENDREQUEST = 4,
  KW1281_REQUEST_TESTER_PRESENT = 5,
};

enum KW1281_DRV_STATE : int32_t {
  KW1281_ST_IDLE = 0,
  KW1281_ST_RX_BLOCK = 1,
  KW1281_ST_TX_ECHO = 2,
  KW1281_ST_TX_COMPLEMENT = 3,
  KW1281_ST_WAIT_INIT_BLOCK = 4,
  KW1281_ST_RX_ANSWER = 5,
  KW1281_ST_TP_FAILED = 6,
};

enum KW1281_EVENT_TYPE : uint32_t {
  KW1281_EVENT_RESULT = 1,
  KW1281_EVENT_ERROR = 2,
  KW1281_EVENT_BLOCK_REPEATED = 3,
};

constexpr uint32_t KW1281_CHANNEL_SIZE = 1024;
constexpr uint32_t KW1281_RESULT_SIZE = KW1281_CHANNEL_SIZE;  // a joined answer is handed on whole
constexpr uint16_t KW1281_ERR_RESULT_FULL = 1404;

// Timers of the K-line base this layer uses.
constexpr int KW1281_TIMER_RX = 1;
constexpr int KW1281_TIMER_SKIP_ACK = 2;
constexpr int KW1281_TIMER_TESTER_PRESENT = 3;
constexpr int KW1281_TIMER_PACING = 4;

struct KW1281_EVENT {
  uint32_t type;
  uint32_t value;
  std::vector<uint8_t> data;
  uint16_t errorClass;
  uint16_t errorCode;
  bool checked;  // KW1281_InputCb has looked at it
};

struct KW1281_CHANNEL {
  int32_t state;  // 0 idle, 1 busy
  uint32_t value;
  uint32_t length;
  bool full;  // the answer joined so far did not fit: it ends with an error
  uint8_t data[KW1281_CHANNEL_SIZE];
};

struct KW1281_DRIVER {
  int32_t state;
  comparam_W102 cp;
  uint32_t baud;
  uint16_t format;
  uint8_t option;
  uint8_t blockCounter;
  uint8_t ecuNoAcks;
  uint8_t testerNoAcks;
  bool runPendingOnNextBlock;
  // receive side
  uint32_t rxCount;
  uint8_t rxRaw[256];
  uint8_t rxLength;
  uint8_t rxCounter;
  uint8_t rxTitle;
  uint8_t rxContent[253];
  uint32_t rxContentLength;
  uint8_t rxLast;
  bool rxIsAck;
  bool skipAckRunning;
  bool skipAckArmed;
  // transmit side
  int32_t requestType;
  uint8_t tx[256];
  uint32_t txLength;
  uint32_t txIndex;
  uint8_t lastBlock[256];
  uint32_t lastLength;
  uint8_t lastTitleSent;
  bool lastSentAck;
  // the one waiting request (a copy)
  bool pendingValid;
  int32_t pendingType;
  std::vector<uint8_t> pendingData;
  KW1281_CHANNEL* channel;
  uint32_t byteTimeout;
  uint16_t byteTimeoutCode;
  // byte sender
  // When the last byte came from the line (the base's clock, ms), and
  // whether a StartComm waits for the line to fall quiet before its
  // five-baud initialisation: bytes of an exchange cut short may still come.
  int64_t lastRxMs;
  bool quietWait;
  int64_t quietDeadlineMs;  // the wait for a quiet line ends then at the latest
  int32_t senderState;  // 0 ready, 1 written, 2 echo seen, 3 pacing
  uint8_t senderByte;
  bool senderWaiting;
  uint8_t senderWaitingByte;
  uint32_t pacing;
  bool connected;
  int32_t requestValue;
  // The exchange under way has lost its ComPrimitive (cancelled): the
  // blocks the ECU still owes to it are taken and dropped, and a request
  // made meanwhile waits as the pending one until they are in.
  bool ownerless;
};

extern KW1281_DRIVER KW1281_driver;
extern KW1281_CHANNEL KW1281_channel;
extern std::deque<KW1281_EVENT> KW1281_events;

void KW1281_vInit();
void KW1281_vExit();
void KW1281_vOpen(PROT_CHANNEL* ch);
void KW1281_vClose(PROT_CHANNEL* ch);
int32_t KW1281_SetComParams(const comparam_W102* set);
int32_t KW1281_SetBusParams(uint32_t baud, uint16_t parity, uint8_t lineInit, uint8_t pullup);
bool KW1281_Request(const uint8_t* data, uint32_t length, int32_t type, int32_t value);
void KW1281_InputCb();
void KW1281_DataInd(int32_t* length, uint16_t* error, uint32_t* value);
// The ComPrimitive of the request under way has ended without its answer
// (cancelled): nothing more of it reaches the engine.
void KW1281_vDropOwner();
void KW1281_TesterPresentTimeout_CallBack();
int32_t KW1281_StartTesterPresent();
uint16_t KW1281_ErrorClass(uint16_t code);
bool KW1281_bTitleAnswers(uint8_t sent, uint8_t received);
const uint8_t* KW1281_pResult();
bool KW1281_bEmptyResult();
// An exchange that lost its ComPrimitive is still under way: the blocks the
// ECU owes to it are taken (each byte complemented as the protocol needs)
// and dropped; the engine holds the link's next request until it is over.
bool KW1281_bOwnerlessExchange();
uint32_t KW1281_ulAcceptance();
PROT_CHANNEL* KW1281_pProtChannel();

// Callbacks of the K-line base.
void KW1281_RxByte_CallBack(uint8_t index, uint8_t byte);
void KW1281_LineEvent_CallBack(uint8_t index, int32_t code);
void KW1281_5Baud_CallBack(uint8_t index, int32_t result);
