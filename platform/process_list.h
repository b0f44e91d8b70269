// The processes of the machine (what a Tool Help snapshot lists) and ending
// one of them by its identifier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::platform {

struct ProcessEntry {
  int pid = 0;
  int parentPid = 0;
  std::string exeName;  // file name of the program, e.g. "msiexec.exe"
};

// Every process that can be seen, in identifier order.
std::vector<ProcessEntry> processSnapshot();

// The file name of the process's program (its first module) when the
// process can be opened for reading, as its owner or root can; "" for
// another user's process, one that has ended (also while its parent has not
// reaped it) or one that does not exist.
std::string processModuleName(int pid);

// True when `pid` is `ancestor` or one of its descendants in `snapshot`.
bool isInProcessTree(const std::vector<ProcessEntry>& snapshot, int pid, int ancestor);

// Ends the process at once (TerminateProcess). When it was started through
// ChildProcess its parent reads `exitCode` as its exit code. False with the
// last error set when the process cannot be ended.
bool terminateProcessById(int pid, uint32_t exitCode);

}  // namespace zv::platform
