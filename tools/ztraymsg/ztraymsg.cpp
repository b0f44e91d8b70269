// ztraymsg: posts one of the update popup's window messages, for tests and
// for people trying the popup by hand.
//   ztraymsg progress SERIAL PERCENT
//   ztraymsg reboot SERIAL WAIT_MS
//   ztraymsg type DEVICE_TYPE
//   ztraymsg quit SERIAL
//   ztraymsg find               (exit 0 when the popup's window exists)
// Exit codes: 0 posted (or found), 1 no such window or its queue is full,
// 2 a bad command line.
#include <cstdio>
#include <string>

#include "device_tools/tray/tray_model.h"
#include "platform/window_message.h"
#include "tools/cli/tool_usage.h"
#include "tools/ztraymsg/tray_args.h"

namespace {

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: ztraymsg progress SERIAL PERCENT | reboot SERIAL WAIT_MS | type DEVICE_TYPE |"
      " quit SERIAL | find\n"
      "Exit 0 posted (or found), 1 no such window or its queue is full, 2 a bad command line.\n",
      help);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::device;
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "find") {
    if (argc != 2) return usage();
    return zv::platform::findWindow(kTrayWindowTitle) ? 0 : 1;
  }
  zv::tools::TrayCommand command;
  if (!zv::tools::trayCommand(cmd, command) || argc != 2 + command.args) return usage();
  int64_t w = 0, l = 0;
  if (!zv::tools::trayNumberArg(argv[2], w) || (command.args == 2 && !zv::tools::trayNumberArg(argv[3], l))) {
    std::fprintf(stderr, "ztraymsg: not a number\n");
    return 2;
  }
  if (!zv::platform::postMessage(kTrayWindowTitle, command.message, w, l)) {
    std::fprintf(stderr, "ztraymsg: no window \"%s\" takes the message\n", kTrayWindowTitle);
    return 1;
  }
  return 0;
}
