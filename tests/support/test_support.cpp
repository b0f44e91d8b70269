/*
 * Gives a test program its own temporary root and runs its tests inside it. main() creates the
 * folder and publishes it through g_root and ZELVORN_ROOT before any test runs, so the helpers
 * that build on the root work only from then on. Paths to built files come from the environment or
 * the configured trees instead.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

namespace zv::test {

namespace {
std::filesystem::path g_root;

// A variable that is set but empty counts as unset.
std::filesystem::path envPath(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::filesystem::path(v) : std::filesystem::path(fallback);
}
}  // namespace

std::filesystem::path root() { return g_root; }
// The environment wins (ctest sets it); the configured trees are the
// fallback, so a test program started by hand finds them too.
std::filesystem::path buildDir() { return envPath("ZV_BUILD_DIR", ZV_DEFAULT_BUILD_DIR); }
std::filesystem::path sourceDir() { return envPath("ZV_SOURCE_DIR", ZV_DEFAULT_SOURCE_DIR); }
std::filesystem::path program(const std::string& name) { return buildDir() / "bin" / name; }
std::filesystem::path library(const std::string& name) { return buildDir() / "lib" / name; }

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds \' and
// reopens it: a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::filesystem::path freshDir(const std::string& hint) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = g_root / (hint + "." + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

bool waitUntil(const std::function<bool()>& state, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!state()) {
    // Looks once more, in case the state came true during the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return state();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zv::test

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvtest.XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in `tmpl`.
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  zv::test::g_root = tmpl;
  ::setenv("ZELVORN_ROOT", tmpl.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (std::getenv("ZV_KEEP_TEST_ROOT") == nullptr) std::filesystem::remove_all(tmpl, ec);
  return rc;
}
