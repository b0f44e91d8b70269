// Starting a program the way the shell's "open" verb does on the original
// platform: the program runs on its own, detached from the caller. Here it
// is started without a shell in a new session (a Ctrl-C at the caller's
// terminal does not reach it) and handed to init, so the caller is left
// with no child to reap. It inherits no descriptors beyond standard input,
// output and error.
#pragma once

#include <string>
#include <vector>

namespace zv::platform {

// Starts the host program `path` with `args`. True when the program was
// started; false (errno set) when it could not be executed.
bool shellExecuteOpen(const std::string& path, const std::vector<std::string>& args);

}  // namespace zv::platform
