// The three silent installation modes (qb! or passive): the physical
// installation, one more local installation of an installed version, and
// the update of an older version under the same short name. All end in the
// main flow's completion, roll-back or exit.
#pragma once

#include <string>

#include "setup/front_end/command_line.h"
#include "setup/front_end/main_flow.h"

namespace zv::setup {

[[noreturn]] void physicalInstallation(RunState& run, const CommandLine& cmd);
[[noreturn]] void localInstallation(RunState& run, const CommandLine& cmd);
[[noreturn]] void updateInstallation(RunState& run);

// The embedded setup without dialogs (mode 2 or 3), with its retries and
// its repeat after a configuration-only result.
bool runEmbeddedSetupSilent(RunState& run, int mode);
// Only 1.20.019 to 1.20.040 can be updated.
bool checkUpdateAbility(const std::string& version, bool& sameVersion, bool& newer);
void transferIniSettings(const RunState& run);

}  // namespace zv::setup
