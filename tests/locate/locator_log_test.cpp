// The locator's log lines and its handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_tools/locate/locator_log.h"

namespace zv::locate {
namespace {

// One call of a handler, with the text copied so that it can be compared after the call has
// returned.
struct Line {
  uint32_t context;
  int level;
  std::string text;
};
// Handlers are plain functions, so each writes to its own global list; the lists show which
// handler got a line.
std::vector<Line> g_first, g_second;
void first(uint32_t c, int level, const char* line) { g_first.push_back({c, level, line}); }
void second(uint32_t c, int level, const char* line) { g_second.push_back({c, level, line}); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_first.clear();
    g_second.clear();
    // The context 77 is there to be told apart from the 0 that the handler is expected to receive.
    RegisterLogHandler(&first, 77);
  }
  void TearDown() override { RegisterLogHandler(nullptr, 0); }
};

TEST_F(LogTest, LinesEndInOneNewlineWithTheirLevel) {
  LogError("%s", "");
  LogWarning("already ends\n");
  LogInfo("value %d", 7);
  LogTrace("trace");
  // The trace variants return 1. LogTraceText takes its text literally, so the "%s" survives,
  // while the other two format it. LogTraceW is the one that adds no newline.
  EXPECT_EQ(LogTraceTrue("t%c", 'x'), 1);
  EXPECT_EQ(LogTraceText("given %s"), 1);
  EXPECT_EQ(LogTraceW("wide %s", "no newline"), 1);
  std::vector<std::pair<int, std::string>> want = {
      {'e', "\n"},       {'w', "already ends\n"}, {'i', "value 7\n"},      {'t', "trace\n"},
      {'t', "tx\n"},     {'t', "given %s\n"},     {'t', "wide no newline"}};
  ASSERT_EQ(g_first.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g_first[i].context, 0u);  // whatever RegisterLogHandler was given
    EXPECT_EQ(g_first[i].level, want[i].first);
    EXPECT_EQ(g_first[i].text, want[i].second);
  }
}

TEST_F(LogTest, HandlerReplacedAndRemoved) {
  LogInfo("one");
  // One handler is active at a time: "two" reaches only the second, and after the null handler
  // "three" reaches neither.
  EXPECT_EQ(RegisterLogHandler(&second, 0), 0u);
  LogInfo("two");
  RegisterLogHandler(nullptr, 0);
  LogInfo("three");
  ASSERT_EQ(g_first.size(), 1u);
  ASSERT_EQ(g_second.size(), 1u);
  EXPECT_EQ(g_second[0].text, "two\n");
}

TEST_F(LogTest, StatesLoggedOnChangeOnlyAndPerDevice) {
  // Each memory holds the last states of one device. The result is true when a line was logged:
  // repeating 0 on a gives false, while going from 0 to 3 and back to 0 logs twice.
  StateMemory a, b;
  EXPECT_TRUE(LogDeviceState(a, 0));
  EXPECT_FALSE(LogDeviceState(a, 0));
  EXPECT_TRUE(LogDeviceState(b, 1));   // another device keeps its own memory
  EXPECT_FALSE(LogDeviceState(a, 0));
  EXPECT_TRUE(LogDeviceState(a, 3));
  EXPECT_TRUE(LogDeviceState(a, 0));
  EXPECT_TRUE(LogUpdateState(a, 0));   // the update state is its own kind
  // A value without a name still counts as a change and is logged with a common text.
  EXPECT_TRUE(LogDeviceState(a, 42));
  EXPECT_TRUE(LogUpdateState(a, 7));
  std::vector<std::string> want = {"ESTATE_DEVICE_NORMAL\n", "ESTATE_DEVICE_ERROR\n",
                                   "ESTATE_DEVICE_IMAGE_UPDATE_PROCESS\n", "ESTATE_DEVICE_NORMAL\n",
                                   "ESTATE_UPDATE_IDLE\n", "ERROR UNKNOWN STATE\n", "ERROR UNKNOWN STATE\n"};
  ASSERT_EQ(g_first.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g_first[i].text, want[i]);
    EXPECT_EQ(g_first[i].level, 't');
  }
}

// A handler that logs again on the same thread must not deadlock.
void reentrant(uint32_t, int, const char* line) {
  // The nested call comes back here with "inner\n", which does not match, so the nesting ends
  // after one level. The line is stored after the nested call, which is why "inner" comes first in
  // the list.
  if (std::string(line) == "outer\n") LogInfo("inner");
  g_first.push_back({0, 'i', line});
}

TEST_F(LogTest, HandlerMayLogAgain) {
  RegisterLogHandler(&reentrant, 0);
  LogInfo("outer");
  ASSERT_EQ(g_first.size(), 2u);
  EXPECT_EQ(g_first[0].text, "inner\n");
}

}  // namespace
}  // namespace zv::locate
