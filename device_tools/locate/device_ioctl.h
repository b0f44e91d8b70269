// DeviceIoctl: a named ioctl with name and value pairs sent to the device's
// web interface ("/ioctl/<name>"), and the pairs of its answer returned in
// one block that the caller frees with FreeDeviceIoctl.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

inline constexpr size_t kIoctlAnswerBytes = 13384;

using IoctlPairs = std::vector<std::pair<std::string, std::string>>;

// The exchange itself: `in` null when the caller's pairs cannot be used
// ("Invalid ioctl request" once the device is found); `out` the answer's pairs.
ZV_DWORD DeviceIoctlPairs(const char* serial, const char* name, const IoctlPairs* in, IoctlPairs& out);

// The exported form: the answer's pairs in one block (FreeDeviceIoctl).
ZV_DWORD RunDeviceIoctl(const char* serial, const char* name, const IOCTL_PAIR* in, int inCount,
                        IOCTL_PAIR** out, int* outCount);

// The pairs of an answer: one per line holding '=' (name before the first
// '=', value the rest); lines are split at every run of CR and LF.
std::vector<std::pair<std::string, std::string>> ParseIoctlAnswer(const std::string& answer);
// One allocation: the pairs, then their texts. Null when it fails.
IOCTL_PAIR* BuildIoctlBlock(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zv::locate
