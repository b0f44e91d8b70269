// Fuzz target over the KW1281-on-TP1.6 layer's receive path: ECU frames and
// blocks in any state the input steers the layer into, with confirmations,
// time-outs, requests, fetches and connection requests in between. Built
// with libFuzzer by fuzz/build.sh; with ZV_FUZZ_REPLAY the corpus replay
// that ctest runs.
#include <cstddef>
#include <cstdint>

#include "fuzz/tp16_fuzz_env.h"
#include "protocol_server/protocols/tp16kw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void fetch(PROT_CHANNEL* ch) {
  int32_t r = 0;
  uint32_t h = 0, t = 0;
  const int32_t e = TP16KW_ubAppInd(ch, &r, &h, &t);
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  // The collected data may fill its buffer exactly, while the idle data must stay below its size;
  // a trap here makes the fuzzer report the input.
  if (b->collectLength > TP16KW_BUFFER_SIZE || b->idleLength >= TP16KW_IDLE_SIZE) __builtin_trap();
  // Only result 3 leads to the idle records. Selecting each in turn exercises the record walk over
  // whatever the input has stored.
  if (e == 3) {
    const uint32_t n = TP16KW_ulIdleRecords(b);
    for (uint32_t i = 0; i < n; ++i) TP16KW_ulSelectIdleRecord(b, i);
  }
}

// The lowest bit of the length doubles as the last argument, so odd and even requests take
// different values without using another input byte.
void request(PROT_CHANNEL* ch, const uint8_t* data, uint32_t n) { TP16KW_ubAppReq(ch, data, n, n & 1); }

void connect(PROT_CHANNEL* ch) {
  TP16KW_vInitCom(ch);
  TP16KW_vConReq(ch);
}

void disconnect(PROT_CHANNEL* ch) { TP16KW_vDisConReq(ch); }
void indication(PROT_CHANNEL* ch, const uint8_t* d, uint8_t n, uint32_t t) { TP16KW_ubCanInd(d, ch, n, t); }

// Timing values are fixed and the bits of v choose the options: 0x25 gives 5BaudMode 1 and turns
// on concatenation and RemoveHeader, with the other switches off.
void setup(PROT_CHANNEL* ch, uint8_t v) {
  TP16KW_CONTROL* b = TP16KW_pBlock(ch);
  // Starts from the block's current values, so members not set below keep them, whereas k starts
  // from zero.
  comparam_Q82 q = b->q82;
  comparam_K63 k{};
  q.CPM_XQTP_T1 = 100;
  q.CPM_XQTP_TE = 50;
  q.CPM_XQTP_TRespTolerance = 50;
  q.CPM_XQTP_TConf = 100;
  q.CPM_XQTP_TWaitEndComm = 10;
  q.CPM_XQTP_TDisconnect = 100;
  q.CP_5BaudMode = static_cast<uint8_t>(v & 3);
  q.CP_EnableConcatenation = (v >> 2) & 1;
  q.CPM_XQTP_LastFrameNoAck = (v >> 3) & 1;
  k.CPM_XQ1281_GenerateHeader = (v >> 4) & 1;
  k.CPM_XQ1281_RemoveHeader = (v >> 5) & 1;
  k.CPM_XQ1281_SkipLeadingAckBlocks = (v >> 6) & 1;
  k.CPM_XQ1281_RespToStopComm = (v >> 7) & 1;
  k.CPM_XQ1281_MaxNoAck1Ecu = 2;
  k.CPM_XQ1281_MaxNoAck1TG = 2;
  k.CPM_XQ1281_SkipAckCompletionTimeout = 100000;
  TP16KW_vSetComParams(ch, &q, &k);
  const uint8_t entry[22] = {0, 0, 3, 0x87, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  TP16KW_SetURID(ch, entry, sizeof entry);
}

// Entries are matched by position with Tp16FuzzLayer. Several share one signature, so swapping two
// of them would still compile. Waiting for the next block is supplied here, which gives opcode 10
// an effect.
const Tp16FuzzLayer kLayer = {
    TP16KW_iCreate, TP16KW_vDestroy, connect, disconnect, TP16KW_ResetCom, TP16KW_vTask, fetch, request,
    TP16KW_vSetInProcess, TP16KW_vWaitNextBlock, indication, TP16KW_vCanCon, setup,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return TP16FUZZ_iRun(kLayer, data, size);
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() {}
#endif
