// Loading a shared library by absolute path and looking up its entry points
// (what LoadLibrary and GetProcAddress are on the original platform).
#pragma once

#include <string>

namespace zv::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library at `path`, which must be absolute: a bare or relative
  // name would let the loader's search path decide what runs. Any library
  // loaded before is released first.
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return handle_ != nullptr; }

  // Address of the exported symbol `name`, or nullptr.
  void* symbol(const char* name) const;

  // The loader's text for the last failure of open() or symbol().
  const std::string& lastError() const { return lastError_; }

 private:
  void* handle_ = nullptr;
  mutable std::string lastError_;
};

}  // namespace zv::platform
