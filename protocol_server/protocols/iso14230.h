// The ISO 14230 data link of the K-line: framing, five-baud and fast
// initialisation and byte-level reception of ISO 14230-2 messages (and of
// the ISO 9141-2 form used for OBD), over the K-line base. It reports
// everything upwards through an event queue per controller, which the
// KWP2000-on-K-line layer drains in its task.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/comparam_sets.h"

enum ISO14230_STATE : int32_t {
  ISO14230_STOPPED = 0,
  ISO14230_INITIALISING = 1,
  ISO14230_IDLE = 2,
  ISO14230_SENDING = 3,
  ISO14230_RECEIVING = 4,
};

enum ISO14230_EVENT_TYPE : uint32_t {
  ISO14230_EVENT_TYPE_NONE = 0,
  ISO14230_EVENT_TYPE_RESULT = 1,
  ISO14230_EVENT_TYPE_ERROR = 2,
  ISO14230_EVENT_TYPE_IDLE = 3,
  ISO14230_EVENT_TYPE_TXDONE = 4,
  ISO14230_EVENT_TYPE_START_OF_MSG = 5,
  ISO14230_EVENT_TYPE_COMMSTARTED = 6,
  // The echo of a frame whose request ended while it went out is in.
  ISO14230_EVENT_TYPE_ENDED_TXDONE = 7,
};

enum ISO14230_REQUEST_TYPE : int32_t {
  ISO14230_REQ_START_COMM = 1,
  ISO14230_REQ_STOP_COMM = 2,
  ISO14230_REQ_DATA = 4,
};

// Error codes of the data link.
constexpr uint16_t ISO14230_ERR_INIT = 4001;
constexpr uint16_t ISO14230_ERR_INIT_4 = 4002;
constexpr uint16_t ISO14230_ERR_INIT_5_6 = 4003;
constexpr uint16_t ISO14230_ERR_INIT_7_9 = 4004;
constexpr uint16_t ISO14230_ERR_KEY_BYTES = 4005;
constexpr uint16_t ISO14230_ERR_LENGTH_TIMEOUT = 4200;
constexpr uint16_t ISO14230_ERR_ECHO = 4300;
constexpr uint16_t ISO14230_ERR_BYTE_TIMEOUT = 4402;
constexpr uint16_t ISO14230_ERR_OVERFLOW = 4406;

constexpr uint32_t ISO14230_TX_SIZE = 264;
constexpr uint32_t ISO14230_RX_SIZE = 261;
constexpr int ISO14230_TIMER = 0;  // the K-line base timer of this layer

struct ISO14230_EVENT {
  uint32_t type;
  uint16_t error;                 // ERROR
  std::vector<uint8_t> data;      // RESULT: the message as it came; COMMSTARTED: the key bytes
};

struct KLINE_CONTROLLER {
  uint32_t index;
  char name[16];
  std::deque<ISO14230_EVENT> events;
  int32_t state;
  int32_t requestType;
  uint8_t tx[ISO14230_TX_SIZE];
  uint32_t echoIndex;
  uint32_t txLength;
  uint8_t rx[ISO14230_RX_SIZE];
  uint32_t rxCount;
  int32_t expected;  // 0 not yet known, negative unknown
  bool overflow;
  comparam_K88 cp;
  uint32_t byteTimeout;  // 100 us
  uint8_t keyBytes[2];
  int32_t iso9141Form;
  // The frame on the line began before the request that waits for it to
  // end (or is the rest of a broken echo): it answers none of ours and is
  // dropped when the line falls quiet.
  bool stale;
  // A request's frame waits for the line to fall quiet; its request type.
  bool held;
  int32_t heldType;
  // A start of message began the frame and no byte of it came within the
  // inter-byte time-out: it holds no request back.
  bool silent;
  // After a wrong echo: the time the rest of our frame may still take to
  // come back (100 us), 0 otherwise.
  uint32_t echoRest;
  // The device's line time stamp of the last byte of the frame under way
  // (us): a byte stamped more than a character and P1max after it begins
  // a new frame.
  uint32_t lastStamp;
  // The base's clock (ms) at the line's last byte, ours or the ECU's: the
  // ECU's session counts its P3max from there.
  int64_t lastTrafficMs;
  // A request made while the frame of a request that has ended still goes
  // out: it is framed once that frame's echo is in.
  std::vector<uint8_t> queuedData;
  int32_t queuedType;
};

void iso14230_vInit();
KLINE_CONTROLLER* iso14230_GetChannel(uint32_t index);
int32_t iso14230_Request(int32_t type, KLINE_CONTROLLER* c, uint8_t length, const uint8_t* data);
void iso14230_vSetComParams(KLINE_CONTROLLER* c);
void iso14230_vClose(KLINE_CONTROLLER* c);
// Drops every queued event (a closed or reopened line).
void iso14230_vFlushEvents(KLINE_CONTROLLER* c);
// The request on the line has lost its ComPrimitive: a frame of it still
// held behind the line is dropped (false: nothing of it went out); one
// going out goes on, its echo reported as ENDED_TXDONE. The wait for the
// answer the ECU may still send is the engine's.
bool iso14230_bRequestEnded(KLINE_CONTROLLER* c);

// Callbacks of the K-line base.
void iso14230_vRxByte(uint8_t index, uint8_t byte);
void iso14230_vLineEvent(uint8_t index, int32_t code);
void iso14230_vInitDone(uint8_t index, int32_t result);
void iso14230_vFastInitDone(uint8_t index, int32_t result);
void iso14230_vRxTimeout(uint8_t index, uint32_t count);

// Pure helpers (also used by the KWP2000 layer and the tests).
int32_t iso14230_BuildFrame(KLINE_CONTROLLER* c, const uint8_t* data, uint32_t n);
int32_t iso14230_GetMsgLength(const KLINE_CONTROLLER* c, const uint8_t* bytes, uint32_t count);
int32_t iso14230_GetObdMsgLength(const uint8_t* payload, uint32_t count);
int32_t iso14230_GetPidDataLength(uint8_t pid);
int32_t iso14230_DecodeKeyBytes(const uint8_t* keys);
bool iso14230_IsKwp2000Keyword(int32_t keyword);
bool iso14230_bCheckKeyBytes(const KLINE_CONTROLLER* c, const uint8_t* keys);
uint32_t iso14230_BitsPerCharacter(uint16_t format);
void iso14230_vCalcByteTimeout(KLINE_CONTROLLER* c);
const char* ISO14230_GetEventTypeName(uint32_t type);
