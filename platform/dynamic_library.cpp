/*
 * Owns at most one dlopen handle: open() drops the previous library before trying the new path,
 * symbol() searches the current one, and destruction releases it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace zv::platform {

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path) {
  close();
  if (path.empty() || path.front() != '/') {
    lastError_ = "library path is not absolute: " + path;
    return false;
  }
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* err = ::dlerror();
    lastError_ = err != nullptr ? err : "dlopen failed";
    return false;
  }
  return true;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  ::dlerror();
  // A null result alone gives no reason, so the stale loader error was cleared above and the text
  // read below belongs to this lookup.
  void* sym = ::dlsym(handle_, name);
  if (sym == nullptr) {
    const char* err = ::dlerror();
    lastError_ = err != nullptr ? err : std::string("symbol not found: ") + name;
  }
  return sym;
}

}  // namespace zv::platform
