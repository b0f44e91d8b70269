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
  int installMode = 0;        // 1 local installation, 2 physical installation, 3 update
  std::string globalFolder;   // the silent modes' global and local folders
  std::string localFolder;
  bool installCountIncreased = false;  // this run added one to the global InstallCount.txt
};

// The run's state, one per process.
RunState& runState();
uint32_t msiSetupTimeoutMs();

// The user's command line, for the parts of the run that ask for switches
// (the clean-up asks for keepTempDir); null before it is parsed.
const CommandLine* userCommandLine();
// The same record for the one change a run makes (an update keeps the
// previous local folder as localDir).
CommandLine& mutableUserCommandLine();

// Never returns: the log's finish, the summary, the exit line, the log
// closed, and the process ends with `exitCode` (all 32 bits).
[[noreturn]] void finishAndExit(uint32_t exitCode);

// Deletes the temporary folder unless keepTempDir is given.
bool cleanTempDir();

// The whole run; never returns.
[[noreturn]] void instlaunchMain(int argc, const char* const* argv);

}  // namespace zv::setup
