// Fuzz target over the TP2.0 layer's receive path: a channel is set up
// against a well-behaved ECU, then the input is played as a sequence of
// events: frames received on the open channel (any length up to 8 and any
// content), confirmations of what the layer sent, time passing with the
// periodic step and result fetch, requests and the engine's wait for
// further responses.
//
// Built with libFuzzer by fuzz/build_tp20.sh (clang); the same file, with
// ZV_FUZZ_REPLAY, is the corpus replay test that ctest runs under ASan and
// UBSan (g++).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/protocols/tp20_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp20test::Harness h;
  tp20test::g.keepLog = false;
  if (!h.connect(data != nullptr && size > 0 ? data[0] & 0x0F : 15)) return 0;
  size_t pos = 1;
  while (pos < size) {
    const uint8_t event = data[pos++];
    switch (event >> 5) {
      case 0:
      case 1:
      case 2: {  // a received frame
        size_t n = event & 0x0F;
        if (n > 8) n = 8;
        if (n > size - pos) n = size - pos;
        tp20test::Bytes frame(data + pos, data + pos + n);
        pos += n;
        if (!frame.empty()) h.receive(frame);
        break;
      }
      case 3:
        h.confirm();
        break;
      case 4:
        h.advance(100u * (1u + (event & 0x1F)) * ((event & 0x10) ? 100u : 1u));
        h.step();
        break;
      case 5: {
        std::vector<uint8_t> request(1 + (event & 0x1F) * 9u, event);
        TP20_ubAppReq(h.ch(), request.data(), static_cast<uint32_t>(request.size()));
        break;
      }
      case 6:
        TP20_vSetInProcess(h.ch());
        break;
      default:
        if (event & 1) TP20_ResetCom(h.ch());
        else TP20_vDisConReq(h.ch());
        break;
    }
  }
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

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
