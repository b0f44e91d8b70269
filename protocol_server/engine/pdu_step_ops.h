// The records of the engine step's layer operations (PDU_LAYER_OPS::request,
// ::fetch, ::control): the request handed over, the result fetched, and the
// few flags of a layer's block that the step reads or sets. The step also
// calls the tasks of other modules (tester present, K-line, ECU timing)
// through PDU_STEP_HOOKS, each of which may be left empty.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

// The request that handleUserMsg hands to a layer.
enum PDU_REQUEST_KIND : uint8_t {
  PDU_REQ_DATA = 0,       // the ComPrimitive's request bytes
  PDU_REQ_SEQUENCE = 1,   // raw CAN: start a raw sequence (RAW_ubStartSequence)
  PDU_REQ_CONNECT = 2,    // KW1281 on TP1.6: TP16KW_vConReq
  PDU_REQ_DISCONNECT = 3, // KW1281 on TP1.6: TP16KW_vDisConReq
};

struct PDU_REQUEST {
  uint8_t kind;            // PDU_REQUEST_KIND
  uint8_t copType;         // PDU_COPT
  uint8_t requestMode;     // the link's addressing mode (2 functional)
  uint8_t flags;           // byte 19 of the ComPrimitive (raw CAN gets it whole)
  int32_t numReceiveCycles;
  const uint8_t* data;
  uint32_t length;         // full width; a layer that cannot carry it refuses
  uint8_t internal;        // 1: the engine's own request (tester present, stop), not a client's
};

// The raw CAN layer's transmit buffer: a raw CAN request carries at most
// this many bytes (plus its 4-byte identifier in raw mode).
constexpr uint32_t PDU_RAW_TX_BUFFER = 4096;

// Outcome of a request hand-over.
enum PDU_REQUEST_RESULT : uint8_t {
  PDU_REQ_NOT_TAKEN = 0,
  PDU_REQ_TAKEN = 1,
  PDU_REQ_REFUSED = 2,  // refused for good: no further attempts
};

// The result fetch of one channel (R, E, H of the fetch contract). The layer
// also writes the channel's response time stamp and information word.
struct PDU_FETCH {
  int32_t result;      // > 0 bytes waiting; 0 nothing; -1 failed; -2 lost; -3 done without data
  uint16_t error;      // the layer's error value E
  uint32_t header;     // H: bytes of the layer's header in front of the result
};

constexpr int32_t PDU_FETCH_FAILED = -1;
constexpr int32_t PDU_FETCH_CONNECTION_LOST = -2;
constexpr int32_t PDU_FETCH_DONE_NO_DATA = -3;

// Block flags and controls that the step reads or sets (PDU_STEP_OPS::control).
enum PDU_LAYER_CONTROL : uint8_t {
  PDU_CTL_SET_IDLE = 0,              // application / receive state 0
  PDU_CTL_DROP_SEQUENCE = 1,         // raw CAN: sequence state and length 0
  PDU_CTL_CONNECTION_CLOSED = 2,     // TP1.6, TP2.0: 1 while the connection is closed or closing
  PDU_CTL_STATE_TIMER_REMAINING = 3, // TP1.6: remaining time of the state timer
  PDU_CTL_NRC_ARRIVED = 4,           // TP2.0, TP1.6: arg = the handled response code
  PDU_CTL_STARTCOMM_PENDING = 5,     // KW1281 on TP1.6: a StartComm answer is pending
  PDU_CTL_ACK_ANSWER = 6,            // KW1281 on TP1.6: acknowledgement-answer flag
  PDU_CTL_CONN_REPORT = 7,           // KW1281 on TP1.6: 1 when a (dis)connection finished
  PDU_CTL_CLEAR_CONN_REPORT = 8,
  PDU_CTL_BLOCK_COUNT = 9,           // KW1281 on TP1.6: blocks in the block table
  PDU_CTL_SELECT_BLOCK = 10,         // copy block arg to the buffer start; its length
  PDU_CTL_CLEAR_BLOCKS = 11,         // empty the table, clear the pending-StartComm flag
  PDU_CTL_WAIT_NEXT_BLOCK = 12,      // TP16KW_vWaitNextBlock
  PDU_CTL_STORE_ACCEPTANCE = 13,     // arg = acceptance identifier of the StartComm answer
  PDU_CTL_EMPTY_RESULT = 14,         // KW1281 on K-line: empty-result flag
  PDU_CTL_RESULT_PENDING = 15,       // KWP2000 on K-line: KWP2000_bResultPending
  PDU_CTL_BAUD_RATE = 16,            // the detected or current baud rate, 0 when unknown
  PDU_CTL_BAUD_DETECT_OWNER = 17,    // ISO 15765-2 StartComm: own the baud-rate detection
  PDU_CTL_MON_START = 18,
  PDU_CTL_MON_STOP = 19,
  PDU_CTL_MON_SNAPSHOT = 20,         // controller snapshot into the second buffer; its length
  PDU_CTL_CONNECTION_OPEN = 21,      // KW1281 on TP1.6: 1 while the connection is open
  PDU_CTL_IDLE_COLLECT = 22,         // KW1281 on TP1.6: 1 while blocks are collected on idle
  PDU_CTL_ANSWER_UNDER_WAY = 23,     // 1 while KW1281 on K-line finishes an exchange that lost its ComPrimitive
};

// KW1281 driver state for the start hold of the KW1281-on-K-line link.
enum PDU_KW1281_DRIVER : uint8_t { KW1281_NOT_CONNECTED = 0, KW1281_BUSY = 1, KW1281_IDLE = 2 };

struct PDU_STEP_HOOKS {
  void (*testerPresentGroups)(void);   // ProcessTesterPresentGroups
  void (*klineTasks)(void);            // kbase_vTask, KWP2000_vTask, KW1281_InputCb
  bool (*isGrouped)(FW_LINK* link);    // its group sends its tester present
  void (*sendTesterPresent)(FW_LINK* link);  // the sender of the link's type
  void (*ecuTimingCapture)(FW_LINK* link, PROT_CHANNEL* ch);
  void (*ecuTimingApply)(FW_LINK* link);
  uint8_t (*kw1281Driver)(void);       // PDU_KW1281_DRIVER
  void (*kw1281TesterPresentTimeout)(void);
};

void PDU_vSetStepHooks(const PDU_STEP_HOOKS* hooks);
const PDU_STEP_HOOKS& PDU_rStepHooks(void);
