// The thread's last Windows error and the system's message texts for the
// error numbers, so that "%s failed with error %d: %s" lines read as they do
// on the original platform.
#pragma once

#include <cstdint>
#include <string>

namespace zv::platform {

// What GetLastError/SetLastError are: one value per thread.
uint32_t lastError();
void setLastError(uint32_t code);

// The Windows error number that stands for a POSIX errno value. ENOENT maps
// to kErrorFileNotFound; callers that know the parent folder is missing
// report kErrorPathNotFound themselves.
uint32_t winErrorFromErrno(int err);

// The system message text for `code`, in English, ending in CR LF as the
// message table's texts do; codes without a text give "Unknown error <n>.\r\n".
std::string systemMessage(uint32_t code);

}  // namespace zv::platform
