// The debugger output sink (what OutputDebugString is on the original
// platform). ZELVORN_DEBUG_OUTPUT names a file that lines are appended to, or
// "stderr"; when it is unset the output goes nowhere, as with no debugger.
#pragma once

namespace zv::platform {

// Writes `text` as it is (no newline is added). Safe from several threads.
void debugOutput(const char* text);

// True when debugOutput() writes anywhere.
bool debugOutputEnabled();

}  // namespace zv::platform
