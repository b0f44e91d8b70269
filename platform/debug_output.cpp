#include "platform/debug_output.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zv::platform {

namespace {
const char* target() {
  const char* v = std::getenv("ZELVORN_DEBUG_OUTPUT");
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void writeAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}
}  // namespace

bool debugOutputEnabled() { return target() != nullptr; }

void debugOutput(const char* text) {
  const char* where = target();
  if (where == nullptr || text == nullptr) return;
  size_t len = std::strlen(text);
  if (std::strcmp(where, "stderr") == 0) {
    writeAll(STDERR_FILENO, text, len);
    return;
  }
  // One open and one O_APPEND write per line keeps lines of several
  // processes and threads whole in a shared file.
  int fd = ::open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, text, len);
  ::close(fd);
}

}  // namespace zv::platform
