// Test helper: continues the newest install log the way rootedit does and
// writes one line into it.
//   zv_log_appender <text>
// Exit code 0 when the line was written, 1 when the log could not be opened.
#include "platform/child_process.h"
#include "setup/common/install_log.h"

int main(int argc, char** argv) {
  using namespace zv::setup;
  if (!LogOpen(LogMode::ContinueNewest)) zv::platform::exitProcess(1);
  bool written = LogPrintf("appended: %s\n", argc > 1 ? argv[1] : "");
  LogClose();
  zv::platform::exitProcess(written ? 0 : 1);
}
