// Running child programs for the setup: a wait with a time-out, retries,
// and the forced end of Windows Installer processes that a timed-out child
// left running.
#pragma once

#include <cstdint>
#include <string>

namespace zv::setup {

// Ends every "msiexec.exe" that this process started, directly or through
// its children.
void killProcessByName();

// True for 13, 87, 120, 1259, 1601 to 1654 and 3010.
bool isMsiPassThroughCode(uint32_t exitCode);

// Runs "<program> <arguments>" (the program path quoted when it needs it)
// and waits at most `timeoutMs` (platform kInfinite: no limit). With
// `closeLog` the summary is printed and the install log closed while the
// child runs. True when the child ran to its end with exit code 0. A child
// that had to be ended after the time-out counts as failed, with exit code
// 1460 (time-out). When the child cannot be started, `exitCode` keeps its
// value.
bool ExecuteAndWait(const std::string& program, const std::string& arguments, uint32_t& exitCode,
                    bool closeLog, uint32_t timeoutMs);

// ExecuteAndWait, repeated after 90 s while the exit code is not 0, at most
// `retries` more times; the result of the last attempt.
bool ExecuteAndWaitWithRetry(const std::string& program, const std::string& arguments, uint32_t& exitCode,
                             bool closeLog, uint32_t timeoutMs, int retries);

}  // namespace zv::setup
