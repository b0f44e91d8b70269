// Test helper: holds files open the way the install log is held (write
// access, read sharing only), so other writers meet a sharing violation;
// with --reader as a reader that lets others read and write the file but
// not delete it.
//   zv_file_holder [--reader] <seconds> <windows path>...
// Prints "ready" once every file is held, then sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ops.h"

int main(int argc, char** argv) {
  namespace pf = zv::platform;
  const bool reader = argc > 1 && std::string(argv[1]) == "--reader";
  if (reader) {
    --argc;
    ++argv;
  }
  if (argc < 3) return 2;
  const uint32_t access = reader ? pf::kAccessRead : pf::kAccessWrite;
  const uint32_t share = reader ? (pf::kShareRead | pf::kShareWrite) : pf::kShareRead;
  std::vector<pf::WinFile> held(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    if (!held[static_cast<size_t>(i - 2)].open(argv[i], access, share, pf::Disposition::OpenAlways)) {
      std::fprintf(stderr, "cannot hold %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[1])));
  return 0;
}
