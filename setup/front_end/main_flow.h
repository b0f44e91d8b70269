// instlaunch's program body: the start of a run (log, temporary folder,
// command line, extraction of the embedded programs, switch checks) and its
// ends (finishAndExit, cleanTempDir).
#pragma once

#include <cstdint>
#include <string>

#include "setup/front_end/command_line.h"

namespace zv::setup {

constexpr int kResourceInnerSetup = 101;
constexpr int kResourceRootEdit = 102;

// The run's state.
struct RunState {
  std::string exeFolder;      // Windows path of instlaunch's own folder; empty when unknown
  std::string tempFolder;     // from getTempDir
  std::string shortName;
  bool update = false;
  bool success = false;
  bool reboot = false;
  uint32_t setupExitCode = 0;
  uint32_t msiSetupTimeoutMs = 86400u * 1000u;
};

// The user's command line, for the parts of the run that ask for switches
// (the clean-up asks for keepTempDir); null before it is parsed.
const CommandLine* userCommandLine();

// Never returns: the log's finish, the summary, the exit line, the log
// closed, and the process ends with `exitCode` (all 32 bits).
[[noreturn]] void finishAndExit(uint32_t exitCode);

// Deletes the temporary folder unless keepTempDir is given.
bool cleanTempDir();

// The whole run; never returns.
[[noreturn]] void instlaunchMain(int argc, const char* const* argv);

}  // namespace zv::setup
