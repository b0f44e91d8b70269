/*
 * Checks how trace text is split into prefixed lines and what reaches the output file named by an
 * environment variable, which is read back once the calls are done.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "device_tools/common/debug_trace.h"
#include "tests/support/test_support.h"

using zv::device::CDebugTrace;

namespace {
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(DebugTrace, LinesGetThePrefixAndALastNewline) {
  CDebugTrace t;
  ASSERT_TRUE(t.SetPrefix("zelvornapp: "));
  // An empty line inside the text still gets its prefix, while an empty text gives no line at all.
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"first\nsecond", "zelvornapp: first\nzelvornapp: second\n"},
      {"ends\n", "zelvornapp: ends\n"},
      {"", ""},
      {"a\n\nb\n", "zelvornapp: a\nzelvornapp: \nzelvornapp: b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lines(c.text), c.out) << c.text;
}

TEST(DebugTrace, OneOutputPerCallAndNothingWhileDisabled) {
  auto file = zv::test::freshDir("trace") / "out.txt";
  ::setenv("ZELVORN_DEBUG_OUTPUT", file.c_str(), 1);
  CDebugTrace t;
  t.SetPrefix("p: ");
  // Print adds the prefix and the missing newline; PrintA writes its formatted text as it stands.
  // Both also return 1 while disabled.
  EXPECT_EQ(t.Print("%s/%d", "10.0.0.1", 24), 1);
  EXPECT_EQ(t.PrintA("getnameinfo() failed: %d\n", 5), 1);
  t.SetEnabled(0);
  EXPECT_EQ(t.Print("hidden"), 1);
  EXPECT_EQ(t.PrintA("hidden"), 1);
  ::unsetenv("ZELVORN_DEBUG_OUTPUT");
  EXPECT_EQ(readFile(file), "p: 10.0.0.1/24\ngetnameinfo() failed: 5\n");
}
