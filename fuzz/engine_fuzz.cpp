// Fuzz target over the client message reader and the dispatcher: the input
// is a byte stream as the client would send it, cut into reads whose sizes
// come from the stream itself. Every complete message goes through the
// dispatcher of a freshly started engine, followed by engine steps.
//
// Built with libFuzzer by fuzz/build.sh (clang); the same file, with
// ZV_FUZZ_REPLAY, is the corpus replay test that ctest runs under ASan and
// UBSan (g++).
#include <cstddef>
#include <cstdint>
#include <cstring>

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

void onMessage(void* /*context*/, uint8_t* body, int32_t length) {
  if (body == nullptr) return;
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
    return true;
  }();
  (void)once;
  g_counter = 0;
  LOG_ubLogSwitch = 0;
  if (PDU_vInit() != 0) return 0;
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
  PDU_vExit();
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Runs every file of the corpus folders given on the command line.
int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++runs;
    }
  }
  std::printf("replayed %d inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
#endif
