// Fuzz target over the engine's rule for answers (tests/engine_model): the
// input's bytes make every choice of a client and an ECU around the real
// engine and ISO 15765-2 layer; a run that breaks the rule aborts with the
// rule, what broke it and the run's last events, unless it is of a class
// the engine is known to break today (kOpenKinds: printed only).
//
// Built with libFuzzer by fuzz/build.sh (clang); with ZV_FUZZ_REPLAY it is
// the corpus replay test that ctest runs under ASan and UBSan.
#include <cstdio>
#include <cstdlib>

#include "tests/engine_model/engine_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zv::model::Finding f = zv::model::runModel(data, size);
  if (!f.failed) return 0;
  if (zv::model::isOpenKind(f.kind)) {
    std::fprintf(stderr, "open class %d: %s: %s\n", f.kind, f.property.c_str(), f.detail.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s", f.text().c_str());
  std::abort();
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() { zv::model::endModel(); }
#endif
