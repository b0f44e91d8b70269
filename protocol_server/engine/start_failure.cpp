/*
 * Formats the reason for a failed start, prints it on standard error with the exit code and hands
 * the code back, so callers can return it directly.
 */
#include "protocol_server/engine/start_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

int32_t linkserv_lStartFailed(int32_t code, const char* format, ...) {
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // A shell keeps the low 8 bits of the 32-bit code: -7 shows as 249.
  const unsigned shellCode = static_cast<uint32_t>(code) & 0xFFu;
  // Codes 0 to 255 look the same in a shell, so one number is enough.
  if (static_cast<uint32_t>(code) == shellCode) {
    std::fprintf(stderr, "%s: %s (exit code %d)\n", program_invocation_short_name, text, code);
  } else {
    std::fprintf(stderr, "%s: %s (exit code %d, %u in a shell)\n", program_invocation_short_name, text, code,
                 shellCode);
  }
  std::fflush(stderr);
  return code;
}
