// Where the machine-wide state that stands for the Windows side lives: the
// registry store, mapped drives and special folders, the runtime folder with
// mailslots, named mutexes and window endpoints, and the log sinks.
#pragma once

#include <filesystem>

namespace zv::platform {

// ZELVORN_ROOT, or /var/lib/zelvorn when it is unset or empty.
std::filesystem::path rootDir();

// ZELVORN_ROOT/run, or /run/zelvorn without ZELVORN_ROOT. Created on demand.
std::filesystem::path runtimeDir();

// Creates `dir` and its parents with the given mode for the folders it makes.
// Returns false (errno set) when the folder cannot be made.
bool ensureDir(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace zv::platform
