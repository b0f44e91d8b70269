// Fuzz target over the client message reader and the dispatcher: the input
// is a byte stream as the client would send it, cut into reads whose sizes
// come from the stream itself. Every complete message goes through the
// dispatcher, followed by engine steps. The engine is started once; after
// each input only what an input can change is reset: the records of the
// links its messages named, the protocol layers and the global switches.
//
// Built with libFuzzer by fuzz/build.sh (clang); the same file, with
// ZV_FUZZ_REPLAY, is the corpus replay test that ctest runs under ASan and
// UBSan (g++).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int64_t g_counter = 0;
int64_t fuzzCounter() { return g_counter; }

// A controller layer that grants every reservation, so that links open and
// the paths of open links are reached without a device.
bool grant(PROT_CHANNEL* ch, uint8_t) { return ch->link->controllerNumber <= 1; }
bool grantAll() { return true; }
bool release(PROT_CHANNEL*) { return true; }
bool grantKline(PROT_CHANNEL*) { return true; }
void releaseKline(PROT_CHANNEL*) {}
bool filters(PROT_CHANNEL*, uint8_t, uint8_t, const URID_ENTRY*, uint8_t, const URID_ENTRY*) {
  return true;
}
void noFilters(PROT_CHANNEL*, uint8_t) {}
uint32_t battery() { return 12800; }

const PDU_CONTROLLER_OPS kController = [] {
  PDU_CONTROLLER_OPS ops{};
  ops.init = grant;
  ops.initAll = grantAll;
  ops.deinit = release;
  ops.initKline = grantKline;
  ops.deinitKline = releaseKline;
  ops.registerFilters = filters;
  ops.unregisterFilters = noFilters;
  ops.readVBatt = battery;
  return ops;
}();

// Links named by the messages of the current input (bytes 1-2 of every
// client message).
std::vector<bool> g_named(PDU_LINK_COUNT, false);
std::vector<int32_t> g_namedList;

void noteLink(const uint8_t* body, int32_t length) {
  if (length < 3) return;
  const int32_t link = (body[1] << 8) | body[2];
  if (link >= PDU_LINK_COUNT || g_named[static_cast<size_t>(link)]) return;
  g_named[static_cast<size_t>(link)] = true;
  g_namedList.push_back(link);
}

// Back to the state of a freshly started engine for everything the input
// touched.
void resetEngine() {
  for (int32_t link : g_namedList) {
    PDU_vResetLinkRecord(link);
    g_named[static_cast<size_t>(link)] = false;
  }
  g_namedList.clear();
  PDU_vRestartLayers();
  LOG_ubLogSwitch = 0;
  PDU_ulIgnition = 1;
  TIMER_clock.origin = 0;
  g_counter = 0;
  TIMER_ulUpdateNow();
}

void onMessage(void* /*context*/, uint8_t* body, int32_t length) {
  if (body == nullptr) return;
  noteLink(body, length);
  USER_MSG* msg = PDU_pNewUserMsg(body, length);
  if (msg == nullptr) {
    delete[] body;
    return;
  }
  PDU_vVciTaskIndication(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    TIMER_vSetCounterSource(fuzzCounter, 1000000);
    TIMER_vReadFrequency();
    PDU_vSetControllerOps(&kController);
    i2sInitChannel(&i2sClientChannel);  // not connected: server messages are dropped
    g_counter = 0;
    LOG_ubLogSwitch = 0;
    return PDU_vInit() == 0;
  }();
  if (!once) return 0;
  i2sReader reader;
  i2sInitReader(&reader, -1, onMessage, &i2sClientChannel, 70000);
  size_t pos = 0;
  while (pos < size) {
    // One byte chooses how many of the following bytes form one read.
    size_t chunk = 1 + data[pos] % 64;
    ++pos;
    if (chunk > size - pos) chunk = size - pos;
    if (chunk == 0) break;
    i2sReceive(static_cast<int32_t>(chunk), &reader, data + pos);
    pos += chunk;
    g_counter += 150;
    TIMER_ulUpdateNow();
    PDU_vTask();
  }
  i2sFreeReader(&reader);
  resetEngine();
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() { PDU_vExit(); }
#endif
