// What instlaunch does once its switches have been checked: the mode
// decision, the graphical or silent run of the embedded setup and the
// completion of the installation. Never returns.
#pragma once

#include "setup/front_end/command_line.h"
#include "setup/front_end/main_flow.h"

namespace zv::setup {

[[noreturn]] void runInstallation(RunState& run, const CommandLine& commandLine);

}  // namespace zv::setup
