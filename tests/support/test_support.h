// Shared by every unit test program: main() gives the process a fresh,
// private ZELVORN_ROOT (removed at exit) and these helpers find built files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace zv::test {

// The ZELVORN_ROOT of this test process.
std::filesystem::path root();

// The build tree (ZV_BUILD_DIR, set by ctest) and files in it.
std::filesystem::path buildDir();
std::filesystem::path program(const std::string& name);  // build/bin/<name>
std::filesystem::path library(const std::string& name);  // build/lib/<name>

// The source tree (ZV_SOURCE_DIR).
std::filesystem::path sourceDir();

// A new empty folder below root().
std::filesystem::path freshDir(const std::string& hint);

// `text` as one word of a /bin/sh command line, whatever blanks or quotes
// it holds (a path below a TMPDIR with blanks, say).
std::string shellQuoted(const std::string& text);

// Waits until `state` holds, for at most `bound`; true when it holds. A test
// checks a state this way, not right after an event that usually comes
// before it: the kernel and other processes finish at a pace of their own.
bool waitUntil(const std::function<bool()>& state, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace zv::test
