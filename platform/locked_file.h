// Small state files that several processes share: read and changed under an
// exclusive lock on "<file>.lock", rewritten through a temporary file and a
// rename, so a reader never sees half a file. Every wait for a lock has a
// bound (kLockWaitBound unless the caller gives another): a holder that is
// stopped or stuck makes the waiter fail, never hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zv::platform {

// How long a stand-in waits for a lock another process holds before the call
// fails (with kErrorTimeout).
constexpr std::chrono::milliseconds kLockWaitBound{5000};

// Runs `attempt` until it takes the lock or `bound` has passed, with short
// pauses between the tries. `attempt` gives 0 when it holds the lock, EAGAIN,
// EWOULDBLOCK or EACCES while another holds it, or any other errno for a
// failure that waiting does not mend. 0, that errno, or ETIMEDOUT.
int takeLockWithin(std::chrono::milliseconds bound, const std::function<int()>& attempt);

// Holds the lock file of `file` locked while it lives (creating the lock file
// with `mode` and the folder when missing; the folder is owner-only when
// `mode` is). The lock file is opened for reading only, so another user may
// take a lock file that its first user created. ok() is false, with error()
// the Windows error number, when the lock file cannot be opened or another
// holder keeps the lock for longer than `bound` (kErrorTimeout).
class FileLock {
 public:
  FileLock(const std::filesystem::path& file, bool exclusive, unsigned mode = 0644,
           std::chrono::milliseconds bound = kLockWaitBound);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t error() const { return error_; }

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// The whole file; true with an empty text when it does not exist.
bool readWholeFile(const std::filesystem::path& file, std::string& text);
// Writes `text` to a new temporary file of mode `mode` beside `file`, flushes
// it and renames it over `file`; nothing changes when that fails.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text, unsigned mode);

}  // namespace zv::platform
