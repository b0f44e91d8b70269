// The text that PassThruGetLastError returns: set by every failing call.
#pragma once

#include <string>

namespace zv::sim::j2534 {

// Records `text` as the last error and returns `code`, so that failing paths
// read `return failWith(ERR_INVALID_MSG, "...")`.
long failWith(long code, std::string text);
const std::string& lastErrorText();

}  // namespace zv::sim::j2534
