// Fuzz target over the TP1.6 layer's receive path: frames from the ECU in
// any state the input steers the layer into, with its confirmations,
// time-outs, requests, fetches and connection requests in between. Built
// with libFuzzer by fuzz/build.sh; with ZV_FUZZ_REPLAY the corpus replay
// that ctest runs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/tp16_fuzz_env.h"
#include "protocol_server/protocols/tp16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void fetch(PROT_CHANNEL* ch) {
  int32_t r = 0;
  uint32_t h = 0, t = 0;
  TP16_ubAppInd(ch, &r, &h, &t);
  TP16_CONTROL* b = TP16_pBlock(ch);
  // What the engine would read: never beyond the buffer (a header longer
  // than a short result is left to the engine, which strips it only from
  // longer ones).
  if (r > 0 && static_cast<uint32_t>(r) + h > TP16_BUFFER_SIZE + TP16_HEADER_AREA) __builtin_trap();
  if (b->index > TP16_BUFFER_SIZE) __builtin_trap();
}

void request(PROT_CHANNEL* ch, const uint8_t* data, uint32_t n) {
  uint32_t left = 0;
  TP16_ubAppReq(ch, data, n, &left);
}

void connect(PROT_CHANNEL* ch) {
  TP16_vInitCom(ch);
  TP16_vConReq(ch);
}

void disconnect(PROT_CHANNEL* ch) { TP16_vDisConReq(ch); }
void indication(PROT_CHANNEL* ch, const uint8_t* d, uint8_t n, uint32_t t) { TP16_ubCanInd(d, ch, n, t); }

void setup(PROT_CHANNEL* ch, uint8_t v) {
  TP16_CONTROL* b = TP16_pBlock(ch);
  comparam_P89 cp = b->cp;
  cp.CPM_XQTP_T1 = 100;
  cp.CPM_XQTP_TE = 50;
  cp.CPM_XQTP_TSetup = 50;
  cp.CPM_XQTP_TConf = 100;
  cp.CPM_XQTP_TWaitEcuDc = 100;
  cp.CP_HeaderFormatKW = static_cast<uint8_t>(v % 10);
  cp.CP_EnableConcatenation = (v >> 4) & 1;
  cp.CPM_XQTP_LastFrameNoAck = (v >> 5) & 1;
  cp.CPM_XQTP_ChecksumCheck = (v >> 6) & 1;
  cp.CPM_XQTP_BusTypeClass = static_cast<uint8_t>((v >> 6) % 3);
  TP16_vSetComParams(ch, &cp);
  if (v & 0x80) {
    const uint8_t entry[24] = {0, 0, 0, 1, 0x10, 0x80, 0, 0, 0, 0, 7, 0x40, 0, 0, 2, 0, 0, 0, 7, 0x41, 0, 0, 2, 1};
    TP16_SetURID(ch, entry, sizeof entry);
  } else {
    const uint8_t entry[24] = {0xFF, 0xFF, 0xFF, 0xFE, 0x10, 0x80, 1, 0, 0, 0, 7, 0x40, 0, 0, 2, 0, 0, 0, 7, 0x41, 0, 0, 2, 1};
    TP16_SetURID(ch, entry, sizeof entry);
  }
}

const Tp16FuzzLayer kLayer = {
    TP16_iCreate, TP16_vDestroy, connect, disconnect, TP16_ResetCom, TP16_vTask, fetch, request,
    TP16_vSetInProcess, nullptr, indication, TP16_vCanCon, setup,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return TP16FUZZ_iRun(kLayer, data, size);
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() {}
#endif
