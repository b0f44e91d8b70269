/*
 * Fakes the engine and the CAN controller around the TP2.0 layer, so that a test can drive one
 * channel frame by frame on a clock it sets. The fake functions record into the shared g or answer
 * from fields the test sets there. A frame the layer queues lands in g.sent and stays unconfirmed
 * until confirm() echoes it; receive() plays the ECU's side, and step() runs the layer and fetches
 * its result. The constructor resets g and the counter, so two Harness objects must not be alive
 * at once.
 */
#include "tests/protocols/tp20_harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"

namespace tp20test {
Engine g;
}  // namespace tp20test

using tp20test::g;

// ---- Fakes of the engine and the controller layer ------------------------------------

FW_LINK::FW_LINK() = default;
FW_LINK::~FW_LINK() = default;
TesterPresentGroupLink::TesterPresentParams* FW_LINK::GetTesterPresentParams(TesterPresentParams* p) {
  return p;
}
void FW_LINK::ReportTesterPresent(uint16_t) {}
void FW_LINK::UpdateTesterPresentGroup() {}

uint8_t LOG_ubLogSwitch = 1;
void LOG_vGetLocalTime(uint32_t* seconds, uint32_t* millis) {
  *seconds = 0;
  *millis = 0;
}
void LOG_Printf(uint8_t, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g.keepLog) g.log.emplace_back(text);
}
void LogCANData(const char*, uint8_t, const PROT_CHANNEL*, const uint8_t*) {}

namespace {
CAN_CONTROLLER g_controller[3];
int64_t g_counter = 0;
int64_t counter() { return g_counter; }
}  // namespace

CAN_CONTROLLER* can_pChannelController(const PROT_CHANNEL* channel) {
  if (channel == nullptr || channel->controllerNumber > 2) return nullptr;
  CAN_CONTROLLER* c = &g_controller[channel->controllerNumber];
  c->index = channel->controllerNumber;
  // Copied again on each lookup, so a test that changes g.baud in mid-run is seen at the layer's
  // next call.
  c->currentBaudrate = g.baud;
  return c;
}
uint8_t can_ubDataReq(uint8_t, uint32_t, uint8_t, uint32_t identifier, const uint8_t* data, uint8_t length,
                      PROT_CHANNEL*, uint8_t, uint8_t) {
  // The payload is copied, so the record stays valid when the caller reuses its buffer.
  g.sent.push_back({identifier, tp20test::Bytes(data, data + length)});
  return 0;
}
bool can_insertRxID(uint8_t, PROT_CHANNEL*, uint32_t id) {
  g.rxIds.push_back(id);
  return true;
}
// Removes one entry per call: an identifier inserted twice stays registered once.
bool can_removeRxID(PROT_CHANNEL*, uint8_t, uint32_t id) {
  for (auto it = g.rxIds.begin(); it != g.rxIds.end(); ++it) {
    if (*it == id) {
      g.rxIds.erase(it);
      return true;
    }
  }
  return false;
}
uint8_t can_removeAllRxID(uint8_t, PROT_CHANNEL*) {
  g.rxIds.clear();
  return 1;
}
// One bit per 11-bit identifier, 32 to a word: 0x300 is 768, so word 24, bit 0.
bool can_bIsCanIdLocked(uint8_t bus, uint32_t id) {
  return bus < 3 && id <= 0x7FF && (g.locked[bus][id / 32] & (1u << (id % 32))) != 0;
}
bool can_bLockCanId(uint8_t bus, uint32_t id) {
  if (bus >= 3) return false;
  // Identifiers beyond the bitmap are granted without a record, so they never read as locked and
  // can be locked repeatedly.
  if (id > 0x7FF) return true;
  if (can_bIsCanIdLocked(bus, id)) return false;
  g.locked[bus][id / 32] |= 1u << (id % 32);
  return true;
}
void can_vUnlockCanId(uint8_t bus, uint32_t id) {
  if (bus < 3 && id <= 0x7FF) g.locked[bus][id / 32] &= ~(1u << (id % 32));
}
void can_StopTxErrRetry(PROT_CHANNEL*) { ++g.stopRetry; }

uint8_t PDU_HandleExpectedResponses(PROT_CHANNEL*, uint32_t, const uint8_t* data, uint32_t length,
                                    uint32_t* acceptanceId) {
  const std::vector<uint8_t> message(data, data + length);
  for (auto it = g.owed.begin(); it != g.owed.end(); ++it) {
    if (*it != message) continue;
    // Each owed entry answers for one message only; a second identical message goes on to
    // g.responses.
    g.owed.erase(it);
    ++g.owedTaken;
    return 0;
  }
  g.responses.push_back(message);
  *acceptanceId = 7;
  return g.matchResult;
}
void PDU_HandleTPDataCon(PROT_CHANNEL*, uint32_t) { ++g.dataConfirmed; }
void PDU_vFinalizeCops(FW_LINK*, PROT_CHANNEL*) { ++g.finalized; }
void PDU_vStartMsgIndication(PROT_CHANNEL*, uint32_t, uint8_t) { ++g.starts; }
uint8_t PDU_HandleNegResp(PROT_CHANNEL*, const uint8_t*, uint32_t) { return g.negativeHandled; }
uint8_t PDU_ubCheckNrcHandling(PROT_CHANNEL*, uint8_t) { return g.nrcHandling; }
void PDU_vRetriggerApplTimer(PROT_CHANNEL*) {}
bool PDU_bResponseExpected(PROT_CHANNEL*) { return true; }
void PDU_vLayerEvent(PROT_CHANNEL*, PDU_LAYER_EVENT event, uint32_t) { g.events.push_back(event); }

// ---- The harness -------------------------------------------------------------------------

namespace tp20test {

Harness::Harness() {
  // Must come before the TP20 calls below, whose effects on the fakes would otherwise be wiped.
  g = Engine{};
  g_counter = 0;
  // At 1000000 counts a second one count is one microsecond, the unit advance() adds.
  TIMER_vSetCounterSource(counter, 1000000);
  TIMER_vReadFrequency();
  TIMER_clock.origin = 0;
  TIMER_ulUpdateNow();
  link_ = new FW_LINK();
  link_->linkNumber = 200;
  link_->linkType = LINK_TYPE_TP20;
  channel_.link = link_;
  channel_.linkNumber = 200;
  comparam_vLoadDefaults(comparam_setT72, reinterpret_cast<uint8_t*>(&params_));
  TP20_iCreate(&channel_);
  TP20_InitCom(&channel_);
  apply();
  // The engine's default entry: comfort diagnosis, 0x740, 0x200, 0x300, 0x201.
  const Bytes entry = unhex("FFFFFFFE 01 00 00000740 00000200 00000300 00000201");
  TP20_SetURID(&channel_, entry.data(), static_cast<uint32_t>(entry.size()));
}

Harness::~Harness() {
  // Needs the control block, so it runs before the delete.
  TP20_vDeleteCanIds(&channel_);
  delete static_cast<TP20_CONTROL*>(channel_.controlBlock);
  delete link_;
  TIMER_vSetCounterSource(nullptr, 0);
}

void Harness::advance(uint32_t us) {
  g_counter += us;
  TIMER_ulUpdateNow();
}

uint32_t Harness::now() const { return TIMER_clock.now; }

int32_t Harness::step(int32_t* resultLength) {
  // The task goes first so that the fetch sees what this step brought about.
  TP20_vTask(&channel_);
  int32_t length = 0;
  uint32_t flag = 0;
  uint32_t time = 0;
  const int32_t e = TP20_ubAppInd(&channel_, &length, &flag, &time);
  if (resultLength != nullptr) *resultLength = length;
  return e;
}

// Echoes the oldest frame not yet echoed, which is the last one only if the earlier ones were
// confirmed. The frame counts as used even when the layer does not accept the echo, so a retry
// moves on to the next.
bool Harness::confirm() {
  if (confirmed_ >= g.sent.size()) return false;
  const Sent& s = g.sent[confirmed_++];
  if (!TP20_bConfirms(&channel_, s.data.data(), static_cast<uint8_t>(s.data.size()))) return false;
  TP20_vCanCon(&channel_, static_cast<uint8_t>(s.data.size()), now());
  return true;
}

void Harness::receive(const Bytes& frame) {
  TP20_ubCanInd(frame.data(), &channel_, static_cast<uint8_t>(frame.size()), now());
}

bool Harness::runUntilSent(uint32_t limitUs) {
  // Only frames queued from here on count. With limitUs 10000 the loop makes up to 101 steps, and
  // on success the clock stays at the sending step.
  const size_t before = g.sent.size();
  for (uint32_t t = 0; t <= limitUs; t += 100) {
    step();
    if (g.sent.size() > before) return true;
    advance(100);
  }
  return false;
}

bool Harness::connect(uint8_t ecuBlockSize, uint8_t ecuT1, uint8_t ecuT3) {
  TP20_InitCom(&channel_);
  if (TP20_vConReq(&channel_) != 1) return false;
  if (!runUntilSent() || !confirm()) return false;
  const uint32_t rx = b()->CPM_XQTP_PhysRespIdCon;
  // Identifiers travel low byte first: rx 0x300 goes as 00 03, and 40 07 gives the layer 0x740 to
  // send on.
  receive({0x00, 0xD0, static_cast<uint8_t>(rx), static_cast<uint8_t>(rx >> 8), 0x40, 0x07, 0x01});
  if (!runUntilSent() || !confirm()) return false;
  receive({0xA1, ecuBlockSize, ecuT1, 0xFF, ecuT3, 0xFF});
  return step() == TP20_READY && b()->TpState == TP20_OPENED;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char two[4];
  for (uint8_t x : bytes) {
    std::snprintf(two, sizeof two, "%02X", x);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  // The pending high digit survives skipped characters, so "7 F" gives 0x7F; an odd last digit is
  // dropped.
  int nibble = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

}  // namespace tp20test
