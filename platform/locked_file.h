// Small state files that several processes share: read and changed under an
// exclusive lock on "<file>.lock", rewritten through a temporary file and a
// rename, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>

namespace zv::platform {

// Holds the lock file of `file` locked while it lives (creating the lock file
// with `mode` and the folder when missing; the folder is owner-only when
// `mode` is).
class FileLock {
 public:
  FileLock(const std::filesystem::path& file, bool exclusive, unsigned mode = 0644);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole file; true with an empty text when it does not exist.
bool readWholeFile(const std::filesystem::path& file, std::string& text);
// Writes `text` to a new temporary file of mode `mode` beside `file`, flushes
// it and renames it over `file`; nothing changes when that fails.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text, unsigned mode);

}  // namespace zv::platform
