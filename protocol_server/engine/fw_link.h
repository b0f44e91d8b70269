// The logical links: the fixed table of 447 FW_LINK records, their protocol
// channels, URID tables and the open-link list.
#pragma once

#include <cstdint>
#include <boost/shared_ptr.hpp>

#include "protocol_server/engine/array_list.h"
#include "protocol_server/engine/fifo.h"
#include "protocol_server/engine/tester_present_link.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"

// The ComParam records; their layouts belong to the ComParam module.
struct comparam_ApplicationLayer;
struct comparam_TransportLayer;

// Receive-only ComPrimitive entries (response handling).
struct RX_ONLY_COP;

// Fixed by the link number (PDU_eLinkTypeOf).
enum LINK_TYPE : int32_t {
  LINK_TYPE_KWP2000_KLINE = 0,  // 320-321
  LINK_TYPE_ISO15765 = 1,       // 0-199
  LINK_TYPE_TP20 = 2,           // 200-259
  LINK_TYPE_RAW_CAN = 3,        // 322-381
  LINK_TYPE_MONITOR = 4,        // 382-385
  LINK_TYPE_TP16 = 5,           // 260-319
  LINK_TYPE_KW1281_KLINE = 6,   // 386
  LINK_TYPE_KW1281_TP16 = 7,    // 387-446
};
constexpr int LINK_TYPE_COUNT = 8;

// rub_Status
enum LINK_STATUS : int32_t { OFFLINE = 1, ONLINE = 2, COMMUNICATION = 3 };

constexpr int PDU_LINK_COUNT = 447;
constexpr uint16_t PDU_LINK_NONE = 0xFFFF;  // control commands that concern no link
constexpr int PDU_QUEUE_LIMIT = 30;
constexpr int PDU_URID_TABLE_SIZE = 64;
constexpr int PDU_CYCLIC_SLOTS = 10;
constexpr int PDU_URID_ENTRY_BYTES = 36;
constexpr uint32_t PDU_VERSION_RUNNING = 0x0D000000u;
constexpr uint32_t PDU_VERSION_STARTING = 0xFFFFFFFEu;

// rub_SendMsg: what a protocol channel has to send.
enum SEND_STATE : uint8_t {
  SEND_NONE = 0,
  SEND_COP_ACK = 1,
  SEND_MSG = 3,
  SEND_ERROR = 4,
  SEND_PARAM_PL = 5,
  SEND_PARAM_ALTL = 6,
};

// ComPrimitive types (PDU_GetCopTypeName).
enum PDU_COPT : uint8_t {
  PDU_COPT_NO_COM = 0,
  PDU_COPT_STARTCOMM = 1,
  PDU_COPT_STOPCOMM = 2,
  PDU_COPT_UPDATEPARAM = 3,
  PDU_COPT_SENDRECV = 4,
  PDU_COPT_DELAY = 5,
  PDU_COPT_RESTOREPARAM = 6,
};

// Client message types.
enum VCI_CMD : uint8_t {
  VCI_CMD_OPEN_LINK = 0,
  VCI_CMD_CLOSE_LINK = 1,
  VCI_CMD_COP = 2,
  VCI_CMD_PARAM = 5,
  VCI_CMD_CONTROL = 6,
  VCI_CMD_URID_TABLE = 8,
  VCI_CMD_IGNORED = 12,
};

// One URID entry: 36 bytes in the client's message; type, id and value in
// host order, the protocol bytes exactly as received.
struct URID_ENTRY {
  uint32_t type;  // 1 or 2
  uint32_t uniqueResponseId;
  uint32_t value;
  uint8_t protocol[24];
};

struct URIDTable {
  uint8_t count;  // 0-64
  URID_ENTRY entry[PDU_URID_TABLE_SIZE];
};

struct FW_LINK;

// One instance of a protocol layer for one link (protocolChannel in the logs).
struct PROT_CHANNEL {
  FW_LINK* link;
  uint16_t linkNumber;
  uint32_t resultLength;    // bytes of the result waiting in the layer
  uint32_t resultOffset;    // offset of that result in the layer's buffer
  uint8_t rub_SendMsg;      // SEND_STATE
  uint16_t error;           // the channel's error code
  uint32_t respTimeStamp;   // FFFFFFFF after initialisation
  uint32_t respInfo;        // response information word, FFFFFFFF after initialisation
  uint8_t respSeen;
  uint32_t layerWord[5];    // for the layer's use
  void* controlBlock;       // the layer's block; owned, freed with the channel
  uint8_t controllerNumber;
  int32_t index;            // channels the link had when this one was created
  // ECU timing found in the last response (100-microsecond units), taken
  // into the link's ComParams by the next timing application.
  uint32_t ecuTimingKind;   // 0 none, 1 session timing, 2 access timing
  uint32_t ecuP2;
  uint32_t ecuP2Star;
  uint32_t ecuP2Min;
  uint32_t ecuP3Min;
  uint8_t ecuTimingPresent; // ECU_TIMING_HAS_* bits: the values the response carried
};

struct CYCLIC_SLOT {
  uint32_t period;  // 100-microsecond units
  TIMER timer;
  USER_MSG* msg;    // one reference held
  uint8_t due;
  // The ComPrimitive's own send counts while it waits for its next cycle
  // (held set): the ComPrimitives that run on the link in between use the
  // link's fields for theirs.
  uint8_t held;
  int32_t numSendCycles;
  int32_t cntSendCycles;
};

struct FW_LINK : public TesterPresentGroupLink {
  FW_LINK();
  ~FW_LINK() override;
  FW_LINK(const FW_LINK&) = default;
  FW_LINK& operator=(const FW_LINK&) = default;

  // The parameters of a group send on ISO 15765-2 links.
  class UdsTesterPresentParams;

  TesterPresentParams* GetTesterPresentParams(TesterPresentParams* params) override;
  void ReportTesterPresent(uint16_t code) override;

  // Joins, leaves or changes the link's tester-present group after a
  // change of status or ComParams.
  void UpdateTesterPresentGroup();
  // Leaves the link's group, if any (before the record is overwritten).
  void LeaveTesterPresentGroup();

  int32_t linkNumber;
  LINK_TYPE linkType;
  uint32_t groupingValue;     // bytes 11-14 of the open-link message
  uint32_t reservedValue;     // bytes 7-10 of the open-link message
  uint8_t controllerNumber;   // byte 6 of the open-link message
  uint8_t filterMode;         // ISO 15765-2: bit 1 of byte 5
  uint8_t rawMode;            // raw CAN: bit 0 of byte 5
  LINK_STATUS rub_Status;
  ARRAY_LIST* channels;       // PROT_CHANNEL*, the first is the default channel
  boost::shared_ptr<TesterPresentGroup> testerPresentGroup;
  TIMER p3Timer;
  uint8_t MsgSent;
  uint32_t previousCopSendMode;
  URIDTable uridType2;
  URIDTable uridType1;
  comparam_TransportLayer* transport;
  comparam_ApplicationLayer* application;
  uint8_t* uridCopy;          // last table given to PDU_SetURID_TABLE; nullptr when absent
  uint32_t uridCopyLength;
  comparam_TransportLayer* transportBackup;
  comparam_ApplicationLayer* applicationBackup;
  uint8_t* uridCopyBackup;
  uint32_t uridCopyBackupLength;
  uint8_t sendtype;
  uint8_t msgBuffer[12];
  uint8_t requestMode;
  uint32_t maxNumberOfRequestRepetitions;
  uint8_t comParamOption[2];
  TIMER testerPresentTimer;
  uint32_t testerPresentExpiryLogged;
  uint8_t kept;
  uint32_t testerPresentRepetitions;
  uint32_t testerPresentValue;
  uint8_t testerPresentByte;
  TIMER kw1281StartTimer;
  FIFO queue;
  CYCLIC_SLOT cyclic[PDU_CYCLIC_SLOTS];
  uint8_t cyclicCount;
  RX_ONLY_COP* ReceiveList;

  // The running ComPrimitive.
  uint8_t rub_CopType;
  uint32_t hCop;
  int32_t numReceiveCycles;
  int32_t numReceiveCyclesCopy;
  int32_t cntReceiveCycles;
  int32_t numSendCycles;
  int32_t cntSendCycles;
  uint8_t applTimerStarted;
  uint16_t channelErrorCopy;
  uint8_t repeat;
  uint8_t suppressPosResp;
  uint8_t restore;
  uint8_t requestConfirmed;
  uint32_t requestTimeStamp;  // FFFFFFFF when none
  uint32_t responseCode;      // FF after a reset
  uint32_t rejectedResponses;
  uint8_t commState;          // 1 after a reset
  TIMER delayTimer;
  TIMER ruw_ApplTimer;
  uint32_t applTimerBlocked;
  TIMER cyclicRespTimer;
  USER_MSG* requestCopy;      // heap copy with its own data; nullptr when absent
  TIMER negRespCompletionTimer;
  uint8_t negRespType;
  uint16_t counter16;
  uint32_t lastCounter;
  ARRAY_LIST* pending;        // PROT_CHANNEL* on which a negative response is handled
  // The answer window of a ComPrimitive that ended before its answer was
  // in (pdu_owed.cpp): running while the link's next request waits for
  // that answer; owedAnswers answers end the wait early, 0 only the window.
  // owedLimit bounds the whole wait, response pendings and all; owedRun is
  // the run identity of the ComPrimitive that owes (only its own further
  // cycle is not held); owedUnconfirmed: its request's confirmation has not
  // come yet, and a response before it is no answer to it; owedConfirmedAt
  // is that confirmation's bus time, when the layer knew it.
  // owedController: the controller the wait is owed on, which a close and a
  // reopen of the link on the same controller keep.
  TIMER owedTimer;
  TIMER owedLimit;
  int32_t owedAnswers;
  uint32_t owedRun;
  uint8_t owedUnconfirmed;
  uint8_t owedConfirmedKnown;
  uint32_t owedConfirmedAt;
  uint8_t owedController;
  // The ended ComPrimitive's own answer times (it may have brought them and
  // given them back): P2max, P2* and its completion limit.
  uint32_t owedP2Max;
  uint32_t owedP2Star;
  uint32_t owedCompletion;
  // What the layer last reported of the bus, for every request: the bus
  // time of the running request's confirmation (confirmedKnown), and an
  // answer that has begun and is not whole yet (answerBegun; its first
  // frame's bus time when known; answerEarly: no confirmation it could
  // answer had come when it began). answerTimer is the engine's own bound
  // on the hold of an answer under way.
  uint8_t requestOut;  // the running cycle's request was reported out
  uint8_t confirmedKnown;
  uint32_t confirmedAt;
  uint8_t answerBegun;
  uint8_t answerEarly;
  uint8_t answerBegunKnown;
  uint32_t answerBegunAt;
  TIMER answerTimer;
};

// The link table and the open-link list (visit order of the engine step).
extern FW_LINK PDU_links[PDU_LINK_COUNT];
extern uint16_t PDU_openLinks[PDU_LINK_COUNT];
extern int32_t PDU_openLinkCount;

// Global engine values.
extern uint32_t PDU_ulIgnition;  // 1 at start
extern uint32_t PDU_ulVersion;   // FFFFFFFE until PDU_vInit has finished

LINK_TYPE PDU_eLinkTypeOf(int32_t linkNumber);
const char* PDU_GetStatusName(LINK_STATUS status);
const char* PDU_GetCopTypeName(uint32_t type);

// Sets rub_Status, logs the change and updates the tester-present group.
void PDU_vSetLinkStatus(FW_LINK* link, LINK_STATUS status);

// The default protocol channel of a link, or nullptr.
PROT_CHANNEL* PDU_pDefaultChannel(FW_LINK* link);

// Big-endian field of 4 or 2 bytes by its size code; any other code gives 0.
uint32_t PDU_ulReadBigEndian(const uint8_t* bytes, uint32_t size);
