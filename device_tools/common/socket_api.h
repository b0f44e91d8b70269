// Start-up of the socket layer. BSD sockets need none; the calls are kept
// balanced so that callers written for the original platform stay correct.
#pragma once

namespace zv::device {

// Always succeeds here; balance each success with StopWindowsSocketAPI.
bool StartWindowsSocketAPI();
void StopWindowsSocketAPI();
// How many start-ups are open (for tests).
int WindowsSocketAPIUsers();

}  // namespace zv::device
