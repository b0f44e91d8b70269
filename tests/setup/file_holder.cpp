// Test helper: holds files open the way the install log is held (write
// access, read sharing only), so other writers meet a sharing violation.
//   zv_file_holder <seconds> <windows path>...
// Prints "ready" once every file is held, then sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/file_ops.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<zv::platform::WinFile> held(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    if (!held[static_cast<size_t>(i - 2)].open(argv[i], zv::platform::kAccessWrite, zv::platform::kShareRead,
                                               zv::platform::Disposition::OpenAlways)) {
      std::fprintf(stderr, "cannot hold %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[1])));
  return 0;
}
