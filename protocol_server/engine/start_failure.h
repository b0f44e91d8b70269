// The one line on standard error with which a server says why it ended
// during start-up. The debugger output has the details, but whoever started
// the server from a shell or a service sees only this and the exit code.
#pragma once

#include <cstdint>

// Writes "<program>: <text> (exit code N)" to standard error, with the code
// the shell sees when it is negative, and returns `code`.
int32_t linkserv_lStartFailed(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
