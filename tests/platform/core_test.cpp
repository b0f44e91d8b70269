/*
 * Checks the platform layer's clocks, debug output, library loader and root directories against
 * real files, environment variables and a small shared library. The tests share no objects, but
 * the debug output test changes the process environment and unsets its variable again before it
 * ends.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/debug_output.h"
#include "platform/dynamic_library.h"
#include "platform/perf_counter.h"
#include "platform/zelvorn_root.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(PerfCounter, IsMonotonicAndMatchesItsFrequency) {
  uint64_t f = perfCounterFrequency();
  ASSERT_GE(f, 1000000u);
  uint64_t a = perfCounterNow();
  uint64_t b = perfCounterNow();
  EXPECT_LE(a, b);
  uint64_t ms = monotonicMillis();
  // f / 1000 is the ticks per millisecond, so both clocks must count from the same start; at
  // 1000000000 Hz the divisor is 1000000.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(perfCounterNow() / (f / 1000)), 5.0);
}

TEST(DebugOutput, OffWhenUnsetAndAppendsToTheNamedFile) {
  ::unsetenv("ZELVORN_DEBUG_OUTPUT");
  EXPECT_FALSE(debugOutputEnabled());
  debugOutput("dropped\n");

  auto file = zv::test::freshDir("dbg") / "out.txt";
  ::setenv("ZELVORN_DEBUG_OUTPUT", file.c_str(), 1);
  EXPECT_TRUE(debugOutputEnabled());
  debugOutput("first ");
  debugOutput("second\n");
  ::unsetenv("ZELVORN_DEBUG_OUTPUT");

  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "first second\n");
}

TEST(DynamicLibrary, LoadsByAbsolutePathOnly) {
  DynamicLibrary lib;
  // A bare file name must fail instead of going through the loader's search path.
  EXPECT_FALSE(lib.open("libzv_test_dynlib_fixture.so"));
  EXPECT_FALSE(lib.isOpen());
  ASSERT_TRUE(lib.open(ZV_DYNLIB_FIXTURE)) << lib.lastError();
  auto fn = reinterpret_cast<int (*)()>(lib.symbol("zv_fixture_answer"));
  ASSERT_NE(fn, nullptr);
  // fn points into the library, so the call has to come before close().
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(lib.symbol("no_such_symbol"), nullptr);
  EXPECT_FALSE(lib.lastError().empty());
  lib.close();
  EXPECT_FALSE(lib.isOpen());
  EXPECT_FALSE(lib.open("/nonexistent/lib.so"));
}

TEST(ZelvornRoot, FollowsTheEnvironment) {
  EXPECT_EQ(rootDir(), zv::test::root());
  EXPECT_EQ(runtimeDir(), zv::test::root() / "run");
  EXPECT_TRUE(std::filesystem::is_directory(runtimeDir()));
}
