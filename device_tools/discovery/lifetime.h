// zelvornapp's program frame: the command line and, in "/dynamic" mode, the
// lifetime that ends the process once zelvornlocate's mutex has been gone
// for "Time Multicast Request Allowed" ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zv::device {

inline constexpr const char* kServiceMutex = "Zelvorn-Service";
inline constexpr const char* kLocatorMutex = "Zelvorn-LOCATOR-IN-USE";

// The whole argument tail (arguments joined by single blanks), compared
// without regard to case with "/dynamic".
bool IsDynamicCommandLine(int argc, const char* const* argv);

// The lifetime loop of the dynamic mode; returns when the lifetime has run
// out and the locator's mutex is gone. `locatorInUse` tells whether it
// exists.
void RunDynamicLifetime(uint32_t periodMs, const std::function<bool()>& locatorInUse);

int wWinMain(int argc, const char* const* argv);

}  // namespace zv::device
