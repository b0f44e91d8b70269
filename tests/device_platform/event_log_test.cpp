#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "platform/event_log.h"
#include "platform/json_text.h"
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

// Device texts are 8-bit: a Latin-1 alias must not make a line that a JSON
// reader refuses. Well-formed UTF-8 stays, every other byte is read as
// Latin-1.
TEST(JsonText, BytesThatAreNoUtf8AreReadAsLatin1) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"Caf\xe9 M\xfcller", "Caf\xc3\xa9 M\xc3\xbcller"},        // Latin-1
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},                            // already UTF-8
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // 3 and 4 bytes
      {"\xc3", "\xc3\x83"},                                      // cut sequence
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // overlong form
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},              // surrogate
      {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8FromAnyText(c.in), c.out) << c.in;
}

TEST(EventLog, ALatin1TextMakesAUtf8Line) {
  EventSource src;
  ASSERT_TRUE(src.registerSource("Zelvorn"));
  ASSERT_TRUE(src.report(kEventSuccess, 0, 1000, 0, "Added device:\n\tAlias:     Caf\xe9 M\xfcller\n"));
  std::ifstream in(eventLogFile());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const nlohmann::json record = nlohmann::json::parse(line);  // throws on bytes that are no UTF-8
  EXPECT_EQ(record["text"], "Added device:\n\tAlias:     Caf\xc3\xa9 M\xc3\xbcller\n");
  EXPECT_EQ(record["source"], "Zelvorn");
}
