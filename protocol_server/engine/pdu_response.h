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

// --- what a layer sees of its requests and answers (pdu_owed.cpp) ---
// The engine alone keeps the wait for an answer that an ended ComPrimitive
// still owes (and every other state of it): a layer keeps none, and never
// asks itself whether an answer is owed. It reports what it sees on the bus
// or the line, each event once, as it happens, whether a ComPrimitive runs
// or not, the engine's own tester present included:
//
//   PDU_EVENT_CONFIRMED  the last frame (or byte) of a request is out: its
//                        echo or transmit confirmation came. Reported
//                        beside PDU_HandleTPDataCon while the request runs,
//                        and alone when it comes after the request's
//                        ComPrimitive has ended (a cancel, a close).
//   PDU_EVENT_BEGUN      the first frame (or byte) of a message of the
//                        ECU's that will take more than this frame: the
//                        answer is under way. A one-frame answer needs no
//                        report of its own: it begins and is whole at once.
//   whole / pending      a whole answer, a response pending among them, is
//                        reported by handing it to PDU_HandleExpectedResponses
//                        (the one way every answer reaches the engine); it
//                        returns PDU_MATCH_NONE for an answer the engine took
//                        as owed (and dropped), which is then nobody's result.
//   PDU_EVENT_UNPLACED   a frame the layer cannot place (cut, broken, another
//                        ECU's, a reception that failed or ran out of time):
//                        an answer under way ends without being whole; a
//                        running request's answer window is broken, and the
//                        ComPrimitive, which ends with the layer's error,
//                        owes the answer the ECU may still send.
//
// `busTime` is when the event was on the bus or the line by the device's own
// clock (microseconds; its stamps, never the time the device handed the
// frame over), or PDU_NO_BUS_TIME where the layer has none: the engine then
// judges by the order of the reports. A response whose first frame was on
// the bus before the ended request's confirmation is no answer to it,
// wherever it ends; the engine tells by these stamps (or that order).
//
// The engine holds the link's next request, every ComParam command and its
// own tester present while an answer is owed or under way, whatever their
// hCop; only a further cycle of the running repeated ComPrimitive passes.
// Every hold has a bound of the engine's own.
constexpr uint32_t PDU_NO_BUS_TIME = 0xFFFFFFFFu;
enum PDU_LAYER_EVENT : uint8_t {
  PDU_EVENT_CONFIRMED = 1,
  PDU_EVENT_BEGUN = 2,
  PDU_EVENT_UNPLACED = 3,
};
void PDU_vLayerEvent(PROT_CHANNEL* ch, PDU_LAYER_EVENT event, uint32_t busTime = PDU_NO_BUS_TIME);
// True while an answer is owed and no ComPrimitive runs (for log texts and
// for a layer that must not act on what it takes in then, e.g. a change of
// speed or of addresses an owed answer would carry).
bool PDU_bAnswerOwed(FW_LINK* link);
