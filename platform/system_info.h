// What the setup asks about the machine it runs on: whether it runs as a
// 32-bit program on 64-bit Windows (IsWow64Process).
//
// ZELVORN_ROOT/system.ini, [System] WindowsBits=32 or 64 (default 64),
// says which Windows this machine stands for; the setup programs count as
// 32-bit programs, as they are on the original platform. [System]
// TimeScale (default 1) scales the setup's fixed pauses (90 s between
// setup retries, deletion retries), so that a test machine runs them fast.
#pragma once

namespace zv::platform {

// IsWow64Process for the calling process: true on
// 64-bit Windows. `available` is false when the machine says the function
// is missing (WindowsBits=none), in which case the answer is false.
bool isWow64Process(bool& available);

// The factor for fixed pauses, between 0 and 1.
double pauseTimeScale();

}  // namespace zv::platform
