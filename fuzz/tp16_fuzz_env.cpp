/*
 * Stands in for the CAN controller, log and engine calls a transport layer makes, and runs a byte
 * string against that layer as a small command program. The low four bits of an opcode pick the
 * action, the high four bits serve as its operand where one is used, and some actions take further
 * bytes. Calls made by the layer land in the fakes, which note frames, events and messages in
 * g_engine and draw their variable answers from g_match and g_engine. TP16FUZZ_vStartClock comes
 * before the layer is created, so that it starts on the fake counter with no locks held.
 */
#include "fuzz/tp16_fuzz_env.h"

#include <cstdarg>
#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"

FW_LINK::FW_LINK() = default;
FW_LINK::~FW_LINK() = default;
TesterPresentGroupLink::TesterPresentParams* FW_LINK::GetTesterPresentParams(TesterPresentParams* p) {
  return p;
}
void FW_LINK::ReportTesterPresent(uint16_t) {}
void FW_LINK::UpdateTesterPresentGroup() {}

uint8_t LOG_ubLogSwitch = 0;

namespace {

int64_t g_counter = 0;
int64_t counter() { return g_counter; }
uint8_t g_lastFrame[8];
uint8_t g_lastLength = 0;
uint8_t g_locks[0x800];
// Set by opcode 11. It is the response-matching result, and the values 2 and 4 also switch on
// PDU_bExpectMoreResponses and PDU_bIsApplTimerStarted.
uint8_t g_match = 1;
CAN_CONTROLLER g_controller;
Tp16FakeEngine g_engine;

}  // namespace

// ---- fake log ---------------------------------------------------------------
void LOG_vGetLocalTime(uint32_t* seconds, uint32_t* millis) {
  *seconds = 0;
  *millis = 0;
}

void LOG_Printf(uint8_t, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);  // the formats must hold for every argument
  va_end(args);
}

void LogCANData(const char*, uint8_t lengthByte, const PROT_CHANNEL*, const uint8_t* bytes) {
  // Volatile keeps the reads from being optimised away, so a sanitizer can notice a length beyond
  // the buffer. The top bit is masked off: 0x88 reads eight bytes.
  volatile uint8_t sink = 0;
  for (uint8_t i = 0; i < (lengthByte & 0x7F); ++i) sink = static_cast<uint8_t>(sink ^ bytes[i]);
}

// ---- fake controller ----------------------------------------------------------
CAN_CONTROLLER* can_pChannelController(const PROT_CHANNEL*) { return &g_controller; }
// A second lock on a held identifier fails until it is unlocked. Identifiers above 0x7FF have no
// slot, so they are granted each time and never count as locked.
bool can_bLockCanId(uint8_t, uint32_t id) {
  if (id > 0x7FF) return true;
  if (g_locks[id] != 0) return false;
  g_locks[id] = 1;
  return true;
}
bool can_bIsCanIdLocked(uint8_t, uint32_t id) { return id <= 0x7FF && g_locks[id] != 0; }
void can_vUnlockCanId(uint8_t, uint32_t id) {
  if (id <= 0x7FF) g_locks[id] = 0;
}
// Accepting a frame does not confirm it. Opcode 1 does that later with g_lastLength, so the input
// decides if and when a confirmation arrives.
uint8_t can_ubDataReq(uint8_t, uint32_t, uint8_t, uint32_t, const uint8_t* data, uint8_t length, PROT_CHANNEL*,
                      uint8_t, uint8_t) {
  if (length > 8) __builtin_trap();  // a layer never builds a frame above 8 bytes
  std::memcpy(g_lastFrame, data, length);
  g_lastLength = length;
  g_engine.lastSent.assign(data, data + length);
  ++g_engine.framesSent;
  return 0;
}
bool can_insertRxID(uint8_t, PROT_CHANNEL*, uint32_t) { return true; }
bool can_removeRxID(PROT_CHANNEL*, uint8_t, uint32_t) { return true; }
uint8_t can_removeAllRxID(uint8_t, PROT_CHANNEL*) { return 0; }
void can_StopTxErrRetry(PROT_CHANNEL*) {}

// ---- fake engine --------------------------------------------------------------
void PDU_vRestartTesterPresentTimer(FW_LINK*) {}
void PDU_vFinalizeCops(FW_LINK*, PROT_CHANNEL*) {}
uint8_t PDU_HandleExpectedResponses(PROT_CHANNEL*, uint32_t, const uint8_t* data, uint32_t length, uint32_t* acceptance) {
  if (length > 0) g_engine.whole.emplace_back(data, data + length);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);
  if (acceptance != nullptr) *acceptance = 1;
  return g_match;
}
void PDU_HandleTPDataCon(PROT_CHANNEL*, uint32_t) { ++g_engine.dataCon; }
void PDU_vStartMsgIndication(PROT_CHANNEL*, uint32_t, uint8_t) {}
// The length test comes first because byte 4 is read: 00 00 7F 21 78 gives 1, the same message cut
// to four bytes gives 0.
uint8_t PDU_HandleNegResp(PROT_CHANNEL*, const uint8_t* data, uint32_t length) {
  return length >= 5 && data[2] == 0x7F && data[4] == 0x78 ? 1 : 0;
}
bool PDU_bExpectMoreResponses(FW_LINK*) { return g_match == 2; }
bool PDU_bIsStopComm(FW_LINK*) { return false; }
void PDU_vLayerEvent(PROT_CHANNEL*, PDU_LAYER_EVENT event, uint32_t) { g_engine.events.push_back(event); }
bool PDU_bResponseExpected(PROT_CHANNEL*) { return g_engine.responseExpected; }
void PDU_vRetriggerApplTimer(PROT_CHANNEL*) {}
bool PDU_bIsApplTimerStarted(PROT_CHANNEL*) { return g_match == 4; }

Tp16FakeEngine& TP16FUZZ_engine() { return g_engine; }

void TP16FUZZ_vStartClock() {
  static bool clockSet = false;
  // The counter source is installed once per process; later runs only rewind g_counter, which the
  // source reads.
  if (!clockSet) {
    TIMER_vSetCounterSource(counter, 1000000);
    TIMER_vReadFrequency();
    clockSet = true;
  }
  std::memset(g_locks, 0, sizeof g_locks);
  g_counter = 0;
  g_match = 1;
  g_engine = Tp16FakeEngine{};
  TIMER_ulUpdateNow();
}

void TP16FUZZ_vAdvanceMs(uint32_t ms) {
  // The counter runs in microseconds. Widening before the multiplication keeps large values of ms
  // from wrapping at 32 bits.
  g_counter += int64_t{ms} * 1000;
  TIMER_ulUpdateNow();
}

int TP16FUZZ_iRun(const Tp16FuzzLayer& layer, const uint8_t* data, size_t size) {
  TP16FUZZ_vStartClock();
  FW_LINK link;
  link.linkNumber = 260;
  PROT_CHANNEL ch{};
  ch.link = &link;
  if (layer.create(&ch) != 0) return 0;
  size_t at = 0;
  // Setup follows create because it works on the channel's control block, and it uses up the first
  // input byte.
  if (size > 0) layer.setup(&ch, data[at++]);
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op & 0x0F) {
      case 0: {  // a received frame of up to 8 bytes
        // Opcode 0x30 announces three bytes, and 0x90 or above is held to eight. If the input ends
        // early, the remaining bytes stay zero but still count in n.
        const uint8_t n = static_cast<uint8_t>(op >> 4 > 8 ? 8 : op >> 4);
        uint8_t frame[8] = {};
        for (uint8_t i = 0; i < n && at < size; ++i) frame[i] = data[at++];
        layer.indication(&ch, frame, n, static_cast<uint32_t>(g_counter));
        break;
      }
      case 1: layer.confirmation(&ch, g_lastLength, static_cast<uint32_t>(g_counter)); break;
      // Fine time step: 0x52 moves the clock 5.1 ms. Opcode 3 is the coarse one, where 0x33 moves
      // it 300 ms.
      case 2: g_counter += int64_t{op >> 4} * 1000 + 100; TIMER_ulUpdateNow(); layer.task(&ch); break;
      case 3: g_counter += int64_t{op >> 4} * 100000; TIMER_ulUpdateNow(); layer.task(&ch); break;
      case 4: layer.fetch(&ch); break;
      case 5: {
        uint32_t n = at < size ? data[at++] : 0;
        // Reaches lengths above 255: opcode 0x25 with length byte 0x10 gives 16 * 16 + 2 = 258.
        // Lengths of 300 or more are passed on as 299.
        if (op >> 4 != 0) n = n * 16 + (op >> 4);
        uint8_t request[300] = {};
        const uint32_t take = n < sizeof request ? n : static_cast<uint32_t>(sizeof request);
        for (uint32_t i = 0; i < take && at < size; ++i) request[i] = data[at++];
        layer.request(&ch, request, n < sizeof request ? n : 299);
        break;
      }
      case 6: layer.connect(&ch); break;
      case 7: layer.disconnect(&ch); break;
      case 8: layer.reset(&ch); break;
      case 9: layer.setInProcess(&ch); break;
      case 10: if (layer.waitNext != nullptr) layer.waitNext(&ch); break;
      case 11: g_match = static_cast<uint8_t>(op >> 4); break;
      // Opcodes 12 to 15 run the task without moving the clock.
      default: layer.task(&ch); break;
    }
  }
  layer.destroy(&ch);
  return 0;
}
