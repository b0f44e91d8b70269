// DeviceIoctl: a named ioctl with name and value pairs sent to the device's
// web interface ("/ioctl/<name>"), and the pairs of its answer returned in
// one block that the caller frees with FreeDeviceIoctl.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

inline constexpr size_t kIoctlAnswerBytes = 13384;

// The time one attempt of a named ioctl may take: a web interface that
// accepts and never answers must not hold the caller for good. The bound is
// each attempt's; the connection retries (ten, 1000 ms apart, for a refused
// connection or an empty answer) are kept in full beside it.
inline constexpr uint32_t kDeviceIoctlLimitMs = 10000;
// That time for the whole process (tests shorten it); 0 restores the default.
void SetDeviceIoctlLimit(uint32_t ms);
uint32_t DeviceIoctlLimit();
// The pause before each connection retry for the whole process (tests
// shorten it); 0 restores the client's 1000 ms.
void SetDeviceIoctlRetryDelay(uint32_t ms);
uint32_t DeviceIoctlRetryDelay();

using IoctlPairs = std::vector<std::pair<std::string, std::string>>;

// The exchange itself: `in` null when the caller's pairs cannot be used
// ("Invalid ioctl request" once the device is found); `out` the answer's pairs.
// Each attempt ends within DeviceIoctlLimit(); a caller with a deadline of
// its own (the WLAN switch's time-out) gives `callLimitMs`, within which the
// whole exchange, its retries included, then ends (0: none).
ZV_DWORD DeviceIoctlPairs(const char* serial, const char* name, const IoctlPairs* in, IoctlPairs& out,
                          uint32_t callLimitMs = 0);

// The exported form: the answer's pairs in one block (FreeDeviceIoctl).
ZV_DWORD RunDeviceIoctl(const char* serial, const char* name, const IOCTL_PAIR* in, int inCount,
                        IOCTL_PAIR** out, int* outCount);

// The pairs of an answer: one per line holding '=' (name before the first
// '=', value the rest); lines are split at every run of CR and LF.
std::vector<std::pair<std::string, std::string>> ParseIoctlAnswer(const std::string& answer);
// One allocation: the pairs, then their texts. Null when it fails.
IOCTL_PAIR* BuildIoctlBlock(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zv::locate
