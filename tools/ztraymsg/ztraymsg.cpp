// ztraymsg: posts one of the update popup's window messages, for tests and
// for people trying the popup by hand.
//   ztraymsg progress SERIAL PERCENT
//   ztraymsg reboot SERIAL WAIT_MS
//   ztraymsg type DEVICE_TYPE
//   ztraymsg quit SERIAL
//   ztraymsg find               (exit 0 when the popup's window exists)
// Exit codes: 0 posted (or found), 1 no such window or its queue is full,
// 2 a bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_tools/tray/tray_model.h"
#include "platform/window_message.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ztraymsg progress SERIAL PERCENT | reboot SERIAL WAIT_MS | type DEVICE_TYPE |"
               " quit SERIAL | find\n");
  return 2;
}

bool number(const char* text, int64_t& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::device;
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "find") {
    if (argc != 2) return usage();
    return zv::platform::findWindow(kTrayWindowTitle) ? 0 : 1;
  }
  uint32_t message = 0;
  int want = 0;
  if (cmd == "progress") {
    message = WM_TRAY_UPDATE_PROGRESS, want = 2;
  } else if (cmd == "reboot") {
    message = WM_TRAY_UPDATE_REBOOT, want = 2;
  } else if (cmd == "type") {
    message = WM_TRAY_DEVICE_TYPE, want = 1;
  } else if (cmd == "quit") {
    message = WM_TRAY_UPDATE_QUIT, want = 1;
  } else {
    return usage();
  }
  if (argc != 2 + want) return usage();
  int64_t w = 0, l = 0;
  if (!number(argv[2], w) || (want == 2 && !number(argv[3], l))) {
    std::fprintf(stderr, "ztraymsg: not a number\n");
    return 2;
  }
  if (!zv::platform::postMessage(kTrayWindowTitle, message, w, l)) {
    std::fprintf(stderr, "ztraymsg: no window \"%s\" takes the message\n", kTrayWindowTitle);
    return 1;
  }
  return 0;
}
