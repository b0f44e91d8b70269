// What instlaunch does once its switches have been checked: the pre-install
// clean-up, the mode decision, the graphical run of the embedded setup,
// and the two ways every installation ends (completion or roll-back). The
// silent modes are in silent_modes.h. None of these returns.
#pragma once

#include <cstdint>
#include <string>

#include "setup/front_end/command_line.h"
#include "setup/front_end/main_flow.h"

namespace zv::setup {

[[noreturn]] void runInstallation(RunState& run, const CommandLine& commandLine);

// Entered with the root-file entry in place: verification, uninstall entry,
// driver settings, clean-up, exit 0 (or 3010 when a reboot is needed).
[[noreturn]] void completeInstallation(RunState& run);

// Removes what this run made, then ends with `exitCode`.
[[noreturn]] void rollBackAndExit(uint32_t exitCode, const std::string& globalDir, const std::string& localDir);

// The removal of a failed embedded setup's package: the physical step's
// removal status and the roll-back line as the result says.
void rollBackPackage(const std::string& globalDir);

// The exit code after a failed embedded setup: its own code when instlaunch
// hands it on, else `otherwise`. A rolled-back run never reports 3010
// ("completed, reboot required").
uint32_t failedSetupExitCode(uint32_t setupCode, uint32_t otherwise);

// Adds the root-file entry for the global folder and completes, or rolls
// back with 53.
[[noreturn]] void addRootEntryAndComplete(RunState& run);

// Folders compared as Windows does: case-insensitively, dots resolved,
// trailing separators ignored.
bool sameFolder(const std::string& a, const std::string& b);

}  // namespace zv::setup
