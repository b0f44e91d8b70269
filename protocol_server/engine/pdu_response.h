// The engine operations that the protocol layers call while a ComPrimitive
// runs: response matching, transmit confirmation, start of a response,
// negative responses, the application timer and a few state queries. All of
// them run inside the engine step, on the server's single thread.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

struct comparam_ChangeSpeed;

// Result of PDU_HandleExpectedResponses.
enum PDU_MATCH : uint8_t {
  PDU_MATCH_NONE = 0,         // not taken by the running ComPrimitive
  PDU_MATCH_TYPE0 = 1,        // an expected response of type 0 matched
  PDU_MATCH_TESTER_PRESENT = 2,  // the link waits for a tester-present answer
  PDU_MATCH_OTHER = 4,        // an expected response of another type matched
};

constexpr uint32_t PDU_ACCEPTANCE_NONE = 0xFFFFFFFEu;

uint8_t PDU_HandleExpectedResponses(PROT_CHANNEL* ch, uint32_t urid, const uint8_t* data,
                                    uint32_t length, uint32_t* acceptanceId);
void PDU_HandleTPDataCon(PROT_CHANNEL* ch, uint32_t timeStamp);
// The P3 pause before a ComPrimitive's first hand-over: its request is not
// on the bus or the line yet, so nothing that arrives now answers it (a
// late answer to the one before would otherwise end it unsent).
bool PDU_bInP3PauseBeforeRequest(FW_LINK* link);
void PDU_vFinalizeCops(FW_LINK* link, PROT_CHANNEL* ch);
void PDU_vStartMsgIndication(PROT_CHANNEL* ch, uint32_t timeStamp, uint8_t tpFlag);
const comparam_ChangeSpeed* PDU_HandleChangeSpeedMessage(FW_LINK* link, const uint8_t* data,
                                                         uint32_t length);
uint8_t PDU_HandleNegResp(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length);
uint8_t PDU_HandleTPNegativeResponse(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length,
                                     uint8_t checkSid);
// True for a negative response 7F xx whose response code (CP_RCByteOffset of
// the link's A163 set) is 0x78, response pending.
bool PDU_bIsResponsePending(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length);
void PDU_vRetriggerApplTimer(PROT_CHANNEL* ch);
void PDU_vBlockApplTimer(PROT_CHANNEL* ch);
void PDU_vUnblockApplTimer(PROT_CHANNEL* ch);
bool PDU_bIsStopComm(FW_LINK* link);
bool PDU_bExpectMoreResponses(FW_LINK* link);
// Asked by a connection-oriented layer right after PDU_HandleTPDataCon:
// false when the request it has just got out (a ComPrimitive's or the
// engine's own tester present) expects no response and has ended with its
// confirmation. Nothing is owed to it then, and the layer is ready for the
// next request at once.
bool PDU_bResponseExpected(PROT_CHANNEL* ch);
uint8_t PDU_ubCheckNrcHandling(PROT_CHANNEL* ch, uint8_t code);
bool PDU_bIsApplTimerStarted(PROT_CHANNEL* ch);
bool PDU_bIsURIDCanId(FW_LINK* link, uint32_t canId);
bool PDU_bKW1281NoResponseExpected(void);
uint32_t PDU_ulGetApplTimeout(FW_LINK* link);

// --- an answer owed to an ended ComPrimitive (pdu_owed.cpp) ---
// The engine keeps the wait for it; a layer reports what it sees.
// What a layer sees while an answer is owed:
// the ended request's last frame is out (its confirmation came after the
// ComPrimitive ended): the window starts now; nothing before it answers.
void PDU_vOwedRequestConfirmed(PROT_CHANNEL* ch);
// A complete response while no ComPrimitive runs and an answer is owed:
// true when it is taken as that answer (and dropped); a response pending
// restarts the wait with P2*.
bool PDU_bTakeOwedAnswer(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length);
// The same for a layer that reads the answer itself: a whole answer that
// is no response pending, or a response pending.
void PDU_vOwedAnswerIn(PROT_CHANNEL* ch);
void PDU_vOwedAnswerPending(PROT_CHANNEL* ch);
// The running request's answer window is broken by what the layer cannot
// place (a cut frame, a frame of another ECU): the ComPrimitive ends with
// that error, and the answer the ECU may still send to it is owed.
void PDU_vAnswerWindowBroken(PROT_CHANNEL* ch);
// True while an answer is owed and no ComPrimitive runs.
bool PDU_bAnswerOwed(FW_LINK* link);
