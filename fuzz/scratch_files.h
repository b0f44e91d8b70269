// For harnesses over files: a scratch folder of the process's own, the
// bytes of a file, and the oracle's abort.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace zv::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// "<temp>/zv-<name>-fuzz-<pid>", made once.
inline std::filesystem::path scratchFolder(const std::string& name) {
  static const std::filesystem::path dir = [&] {
    auto d = std::filesystem::temp_directory_path() / ("zv-" + name + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zv::fuzz
