#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "platform/event_log.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(EventLog, OneJsonLinePerRecordBelowTheRoot) {
  EXPECT_EQ(eventLogFile(), zv::test::root() / "eventlog" / "events.jsonl");
  EventSource src;
  EXPECT_FALSE(src.report(kEventInformation, 0, 1000, 0, "unregistered"));
  ASSERT_TRUE(src.registerSource("CAST REQUEST"));
  ASSERT_TRUE(src.report(kEventWarning, 0, 1000, ::getuid(), "Removed device:: \"x\"\n\tSerial: 1\n"));
  std::ifstream in(eventLogFile());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::ostringstream want;
  want << "{\"source\":\"CAST REQUEST\",\"type\":2,\"id\":1000,\"category\":0,\"uid\":" << ::getuid()
       << ",\"text\":\"Removed device:: \\\"x\\\"\\n\\tSerial: 1\\n\"}";
  EXPECT_EQ(line, want.str());
  EXPECT_FALSE(std::getline(in, line));
}
