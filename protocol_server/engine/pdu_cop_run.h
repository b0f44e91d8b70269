// The running ComPrimitive of a link: its small state fields, its start
// (handleUserMsg), its timers, the P3 pause, the cyclic-send slots, the
// receive-only ComPrimitives, the tester-present answers and the one routine
// that ends a ComPrimitive. Called by the engine step, the dispatcher and
// the tester-present senders.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/user_msg.h"

// FW_LINK::MsgSent
enum MSG_SENT : uint8_t {
  MSG_IDLE = 0,            // the head message may start
  MSG_DONE = 1,            // the ComPrimitive ends at the end of this step
  MSG_TP_SENT = 3,         // a tester present is on its way
  MSG_REQUEST = 4,         // the request is on its way, waits for P3, or is answered in part
  MSG_TP_DONE = 5,         // the tester present is answered or has failed
  MSG_TP_POSTPONED = 6,    // a tester present waits for the P3 pause
  MSG_KW_REPEAT_BLOCK = 7, // the last KW1281 block is to be repeated
};

// The one setter of MsgSent; a transition that no rule makes is logged to
// the debugger output.
void PDU_vSetMsgSent(FW_LINK* link, MSG_SENT state);
// Moves the state to MSG_DONE unless it is MSG_IDLE.
void PDU_vMarkDone(FW_LINK* link);
// Observer of every MsgSent change (tests); nullptr removes it.
using PDU_MSG_SENT_OBSERVER = void (*)(FW_LINK* link, uint8_t from, uint8_t to);
void PDU_vSetMsgSentObserver(PDU_MSG_SENT_OBSERVER observer);

// FW_LINK::previousCopSendMode
enum PREVIOUS_SEND_MODE : uint32_t {
  PREV_SEND_NONE = 0,
  PREV_SEND_PHYS_RESPONSE = 1,
  PREV_SEND_PHYS_NO_RESPONSE = 2,
  PREV_SEND_FUNC_RESPONSE = 3,
  PREV_SEND_FUNC_NO_RESPONSE = 4,
};

// FW_LINK::responseCode
enum RESPONSE_CODE : uint32_t { RESPONSE_TYPE0 = 0, RESPONSE_OTHER = 1, RESPONSE_NONE = 0xFF };
// FW_LINK::commState
enum COMM_STATE : uint8_t { COMM_SETUP_RUNNING = 0, COMM_IDLE = 1 };
// FW_LINK::requestMode
constexpr uint8_t REQUEST_MODE_FUNCTIONAL = 2;

// Negative-response codes that the engine handles.
constexpr uint8_t NRC_BUSY_REPEAT = 0x21;
constexpr uint8_t NRC_NOT_COMPLETE = 0x23;
constexpr uint8_t NRC_PENDING = 0x78;

// Channel error codes of the engine.
enum PDU_ENGINE_ERROR : uint16_t {
  ERR_RESPONSE_TIMEOUT = 305,
  ERR_APPLICATION_TIMEOUT = 307,
  ERR_NEG_RESP_COMPLETION = 308,
  ERR_CYCLIC_RESP_TIMEOUT = 309,
  ERR_REQUEST_TIMEOUT = 310,
  ERR_UNEXPECTED_POS_RESP = 312,
};

// --- the engine step's helpers (pdu_task.cpp) ---
void PDU_vSaveRequestCopy(const USER_MSG* msg, FW_LINK* link);
void PDU_vSetPreviousCopSendMode(FW_LINK* link, uint8_t requestMode, bool responseExpected);
bool PDU_bCollectsConcatenated(FW_LINK* link);
// The head of the link's queue (none when empty).
USER_MSG* PDU_pHead(FW_LINK* link);
// The default channel's PROT_CHANNEL or nullptr; the channel at `index`.
PROT_CHANNEL* PDU_pChannel(FW_LINK* link, int32_t index);

// --- starting (pdu_start.cpp) ---
void handleUserMsg(USER_MSG* msg);

// --- ComParams brought by a ComPrimitive (pdu_backup.cpp) ---
uint32_t PDU_vBackupComParams(FW_LINK* link);
uint32_t PDU_vRestoreComParams(FW_LINK* link);
struct comparam_A163;
bool PDU_bTesterPresentParamsChanged(const comparam_A163& set, const comparam_A163& backup);

// --- timers and P3 (pdu_timers.cpp) ---
void PDU_vStartApplTimer(FW_LINK* link);
void PDU_vRestartTesterPresentTimer(FW_LINK* link);
uint32_t PDU_ulRemainingP3(FW_LINK* link, bool physical);
uint32_t PDU_ulP3WaitFor(FW_LINK* link, int32_t numSendCycles, int32_t numReceiveCycles,
                         uint8_t requestMode);
uint32_t PDU_ulGetP3Wait(FW_LINK* link);
uint32_t PDU_ulGetRepeatLimit(FW_LINK* link);
void PDU_vResetP3Timer(FW_LINK* link);
// The transmission of a request restarts the P3 stopwatch on every link type.
void PDU_vRestartP3OnConfirm(FW_LINK* link);
// Makes a timer due at once (running, end = start = now).
void PDU_vMakeDue(TIMER* timer);
// True when the link restarts P3 from responses.
bool PDU_bP3FromResponse(FW_LINK* link);

// --- the end of a ComPrimitive (pdu_finish.cpp) ---
bool bReleaseError(USER_MSG* msg, FW_LINK* link);
void PDU_vFinishCop(USER_MSG* msg, FW_LINK* link);
// Restores and re-applies the ComParams a ComPrimitive brought, when flagged.
void PDU_vRestoreIfFlagged(FW_LINK* link);
// Clears the timers and flags of a ComPrimitive that has ended (the End of
// the engine step); also empties the pending list.
void PDU_vClearCopRun(FW_LINK* link);
// The end of a ComPrimitive on every path: finish (keep or release) the
// head, restore brought ComParams, clear the run state. With `release` the
// head leaves the queue whatever the keep rule says; `finalAckSent` tells
// that the final acknowledgement already went out for this hCop.
void PDU_vEndCop(FW_LINK* link, bool release, bool finalAckSent);
void PDU_vResetAllChannels(FW_LINK* link);
void HandleStartandStopComm(FW_LINK* link);
void PDU_vAddPendingChannel(FW_LINK* link, PROT_CHANNEL* ch);
bool PDU_vRemovePendingChannel(FW_LINK* link, PROT_CHANNEL* ch);
void PDU_vClearPending(FW_LINK* link);

// --- cyclic-send slots (pdu_cyclic.cpp); PDU_bAddCyclicCop is in cop.h ---
bool PDU_bIsCyclicCop(FW_LINK* link, uint32_t hCop);
bool PDU_RemoveCyclicCop(FW_LINK* link, uint32_t hCop);
void PDU_RemoveCyclicSlot(FW_LINK* link, int index);
bool PDU_bUpdateCyclicTimers(FW_LINK* link);
void PDU_vRequeueCyclicCops(FW_LINK* link);
void PDU_vCountSendCycle(FW_LINK* link, uint32_t hCop);
// A repeated ComPrimitive between two cycles: its slot keeps the link's send
// counts when the message leaves the queue, and gives them back to the link
// at the message's next start.
void PDU_vHoldSendCycles(FW_LINK* link, const USER_MSG* msg);
void PDU_vResumeSendCycles(FW_LINK* link, const USER_MSG* msg);

// --- receive-only ComPrimitives (pdu_rxonly.cpp); add and cancel in cop.h ---
struct RX_ONLY_COP;
void PDU_vCancelRxOnlyCop(FW_LINK* link, uint32_t hCop);
void PDU_FinishRxOnlyCop(RX_ONLY_COP* entry);
void PDU_HandleRxOnlyCopResult(RX_ONLY_COP* entry, const uint8_t* data, uint32_t length,
                               uint32_t urid, uint32_t acceptanceId);
bool PDU_bMatchRxOnlyCop(FW_LINK* link, const uint8_t* data, uint32_t length, uint32_t urid);
void PDU_vCheckRxOnlyCops(FW_LINK* link);

// --- an answer owed to an ended ComPrimitive (pdu_owed.cpp) ---
// The one wait for it, for every link type: the engine keeps its window,
// the layers report what they see (PDU_vLayerEvent, pdu_response.h).
// No ComPrimitive (the engine's own tester present): PDU_bOwedAnswerHolds
// with none.
constexpr uint32_t PDU_NO_HCOP = 0xFFFFFFFFu;
// Where a running ComPrimitive whose request went out ends before its
// answer is in (a cancel, an error inside its answer window, a send-only
// request at its confirmation), while it is still the link's running one:
// the link's next request waits until it is in or its window has passed.
void PDU_vAwaitOwedAnswer(FW_LINK* link);
// Engine step, before the head message `next` starts (a ComPrimitive or a
// ComParam command) and before the link's own tester present (nullptr):
// true while the link waits for an owed answer or an answer is under way.
// Only a further cycle of the ComPrimitive that owes passes.
bool PDU_bOwedAnswerHolds(FW_LINK* link, const USER_MSG* next);
// A whole answer (PDU_HandleExpectedResponses): true when it is taken as
// the owed answer, or as a response begun before the ended request went
// out, and dropped; a response pending restarts the wait with P2*.
bool PDU_bTakeOwedAnswer(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length);
// The link closes (a request on its way owes its answer) and opens again
// (on the same controller the wait goes on: the answer is owed on the bus).
void PDU_vOwedWaitAtClose(FW_LINK* link);
void PDU_vOwedWaitAtOpen(FW_LINK* link);
// The wait ends without its answer.
void PDU_vForgetOwedAnswer(FW_LINK* link);
// --- tester-present answers (pdu_tester_answer.cpp) ---
uint16_t handleExpTesterPresentResponses(FW_LINK* link, PROT_CHANNEL* ch, uint32_t length);
bool PDU_bTesterPresentRetry(FW_LINK* link, uint16_t code);
void PDU_vHandleTPError(FW_LINK* link);

// --- the layers' tables, by link type (pdu_layer_calls.cpp) ---
const struct PDU_LAYER_OPS* PDU_pOps(FW_LINK* link);
void PDU_vLayerReset(PROT_CHANNEL* ch);
void PDU_vLayerConnect(PROT_CHANNEL* ch);
void PDU_vLayerDisconnect(PROT_CHANNEL* ch);
void PDU_vLayerWaitNext(PROT_CHANNEL* ch);
void PDU_vLayerTask(PROT_CHANNEL* ch);
uint32_t PDU_ulLayerControl(PROT_CHANNEL* ch, uint8_t what, uint32_t arg = 0);
