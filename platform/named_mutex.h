// Named mutexes in the one use the device-side programs make of them: a
// process holds a handle to a name, and another process tests whether the
// name exists, i.e. whether any process still holds a handle. A handle ends
// with its holder, also when the holder dies, and it is never inherited by
// child processes.
//
// Stand-in: the file <runtime>/mutex/<name> with a shared open-file-
// description lock per handle; existence is a conflicting lock. Names are
// letters, digits, '-', '_' and '.'.
#pragma once

#include <string_view>

namespace zv::platform {

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  ~NamedMutex() { close(); }

  // Creates the mutex or opens the existing one (ownership is never taken).
  // Returns 0 or a Windows error number.
  long createOrOpen(std::string_view name);
  // Opens the mutex only when it exists (kErrorFileNotFound otherwise).
  long open(std::string_view name);
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Whether any process holds a handle to `name`.
  static bool exists(std::string_view name);

 private:
  int fd_ = -1;
};

}  // namespace zv::platform
