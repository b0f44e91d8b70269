#include "setup/front_end/installation.h"

#include "setup/common/install_log.h"

namespace zv::setup {

void runInstallation(RunState&, const CommandLine&) {
  // The installation steps (mode decision, embedded setup, root file,
  // uninstall entry) are not part of this build yet: say so and fail
  // rather than report an installation that did not happen.
  LogPrintf("Error: The installation steps are not part of this build of the setup.\n");
  cleanTempDir();
  finishAndExit(30);
}

}  // namespace zv::setup
