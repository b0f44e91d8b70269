// Child for the process tests. Arguments:
//   exit <code>           end with that 32-bit code through exitProcess
//   sleep <ms> <code>     sleep, then end with the code
//   args <file> ...       write each further argument as one line into <file>
//                         (a Windows path), then end with 0
//   spawn <cmdline> <ms>  start the command line as a child, sleep, end with 7
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/win_path.h"

using namespace zv::platform;

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "exit" && argc > 2) exitProcess(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  if (verb == "sleep" && argc > 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    exitProcess(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (verb == "args" && argc > 2) {
    auto host = mapWindowsPath(argv[2]);
    if (!host) exitProcess(2);
    FILE* f = std::fopen(host->c_str(), "w");
    if (f == nullptr) exitProcess(3);
    for (int i = 3; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    exitProcess(0);
  }
  if (verb == "spawn" && argc > 3) {
    static ChildProcess child;  // left running on purpose
    if (!child.start(argv[2])) exitProcess(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    exitProcess(7);
  }
  exitProcess(87);
}
