// Cost of the serving loop and of the dispatcher: one pass of the loop
// (clock, engine step, zero-time-out poll) with no links and with many
// links open, and the dispatch of one client message.
//   build/bin/engine_bench [--benchmark_filter=...]
// A pass visits every open link, so its cost grows with the open links:
// BM_ServingLoopPass reports, besides the time of a pass, the counter
// us_per_open_link, the time a pass spends on each open link (the pass
// minus a pass with no link open, divided by the open links), both in CPU
// time of the thread so that other work on the machine does not count.
// When the difference drowns in noise there is no counter but a label
// saying so.
//
// Google Benchmark's "Library was built as DEBUG" warning concerns the
// benchmark library the distribution ships (built without NDEBUG), not this
// program: the context lines above it say how engine_bench was built.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/wire.h"

namespace {

// A controller layer that grants every reservation, CAN and K-line, so
// that every link the benchmark opens is open without a device (without
// the K-line half the two KWP2000-on-K-line links among them would be
// refused, and a pass would visit fewer links than its argument says).
bool grant(PROT_CHANNEL*, uint8_t) { return true; }
bool grantAll() { return true; }
bool release(PROT_CHANNEL*) { return true; }
bool grantKline(PROT_CHANNEL*) { return true; }
void releaseKline(PROT_CHANNEL*) {}
const PDU_CONTROLLER_OPS kController = [] {
  PDU_CONTROLLER_OPS ops{};
  ops.init = grant;
  ops.initAll = grantAll;
  ops.deinit = release;
  ops.initKline = grantKline;
  ops.deinitKline = releaseKline;
  return ops;
}();

void discard(void*, uint8_t* body, int32_t) { delete[] body; }

// The engine with a client socket in the select registry, as serveClient
// sets it up; server messages are written to a channel without a peer
// reader and therefore dropped.
class Engine {
 public:
  explicit Engine(int openLinks) {
    PDU_vSetControllerOps(&kController);
    TIMER_vReadFrequency();
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_);
    i2sInitChannel(&i2sClientChannel);
    PDU_vInit();
    i2sResetSelectRegistry();
    i2sInitReader(&reader_, sv_[0], discard, nullptr, PDU_MAX_MESSAGE_LENGTH);
    i2sRegisterChannel(&node_, &reader_, sv_[0]);
    for (int n = 0; n < openLinks; ++n) dispatch(openMessage(static_cast<uint16_t>(n)));
  }
  ~Engine() {
    PDU_vExit();
    i2sUnregisterChannel(&node_);
    close(sv_[0]);
    close(sv_[1]);
    PDU_vSetControllerOps(nullptr);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static std::vector<uint8_t> openMessage(uint16_t link) {
    std::vector<uint8_t> m(15, 0);
    WIRE_vPutU16(m.data() + 1, link);
    m[3] = 6;
    m[4] = 14;
    return m;
  }

  static void dispatch(const std::vector<uint8_t>& body) {
    auto* data = new uint8_t[body.size()];
    std::memcpy(data, body.data(), body.size());
    PDU_vVciTaskIndication(PDU_pNewUserMsg(data, static_cast<int32_t>(body.size())));
  }

 private:
  int sv_[2] = {-1, -1};
  i2sReader reader_{};
  i2sSelectNode node_{};
};

void servingLoopPass() {
  TIMER_ulUpdateNow();
  PDU_vTask();
  i2sPoll();
}

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU microseconds of one pass with no link open, measured apart.
double passWithoutLinksUs() {
  Engine engine(0);
  constexpr int kPasses = 20000;
  const double start = threadCpuUs();
  for (int i = 0; i < kPasses; ++i) servingLoopPass();
  return (threadCpuUs() - start) / kPasses;
}

void BM_ServingLoopPass(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const double baseUs = links > 0 ? passWithoutLinksUs() : 0.0;
  Engine engine(links);
  if (PDU_openLinkCount != links) {
    // The figure would be a pass over fewer links than it is labelled with.
    state.SkipWithError("not every link opened: the fake controller refused some");
    return;
  }
  const double start = threadCpuUs();
  for (auto _ : state) servingLoopPass();
  const double took = threadCpuUs() - start;
  state.counters["open_links"] = static_cast<double>(PDU_openLinkCount);
  if (links > 0 && state.iterations() > 0) {
    const double perLink = (took / static_cast<double>(state.iterations()) - baseUs) / PDU_openLinkCount;
    if (perLink > 0) {
      state.counters["us_per_open_link"] = perLink;
    } else {
      state.SetLabel("us_per_open_link n/a: no longer than a pass without links (measurement noise)");
    }
  }
}
BENCHMARK(BM_ServingLoopPass)->Arg(0)->Arg(10)->Arg(200)->Arg(385);

void BM_DispatchControl(benchmark::State& state) {
  Engine engine(0);
  std::vector<uint8_t> msg{6, 0xFF, 0xFF, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) Engine::dispatch(msg);
}
BENCHMARK(BM_DispatchControl);

void BM_DispatchComPrimitive(benchmark::State& state) {
  Engine engine(1);
  std::vector<uint8_t> msg(32, 0);
  msg[0] = 2;
  WIRE_vPutU32(msg.data() + 11, 1);  // one send
  WIRE_vPutU32(msg.data() + 15, 1);  // one response
  msg[20] = 4;
  WIRE_vPutU32(msg.data() + 21, 2);
  msg[30] = 0x3E;
  FW_LINK* link = &PDU_links[0];
  for (auto _ : state) {
    Engine::dispatch(msg);  // queued on link 0
    state.PauseTiming();
    PDU_vReleaseUserMsg(queue_pop(&link->queue));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DispatchComPrimitive);

void BM_ReaderFraming(benchmark::State& state) {
  // The reader cutting a 1024-byte read into control messages.
  std::vector<uint8_t> stream;
  while (stream.size() + 16 <= 1024) {
    const uint8_t m[16] = {0, 0, 0, 12, 6, 0xFF, 0xFF, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
    stream.insert(stream.end(), m, m + 16);
  }
  i2sReader reader{};
  i2sInitReader(&reader, -1, discard, nullptr, PDU_MAX_MESSAGE_LENGTH);
  for (auto _ : state) i2sReceive(static_cast<int32_t>(stream.size()), &reader, stream.data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReaderFraming);

}  // namespace

int main(int argc, char** argv) {
#ifdef NDEBUG
  benchmark::AddCustomContext("engine_bench build", "optimised, NDEBUG (a release tree)");
#else
  benchmark::AddCustomContext("engine_bench build", "with assertions (no NDEBUG): figures are not representative");
#endif
  benchmark::AddCustomContext("benchmark library",
                              "the distribution's; a DEBUG warning below is about that library's own build");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
