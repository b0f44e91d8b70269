/*
 * Checks the request and reply protocol of the exchange, first by calling its handler directly and
 * then through real mailslots. A request names the slot for its answer, so the tests cover which
 * names are accepted, what each command returns and which requests get no answer. Malformed
 * messages are cut or filled at chosen offsets to show that the handler keeps to the given length.
 * The final test starts the server, sends a request and reads the reply from its own slot.
 */
#include <gtest/gtest.h>

#include "device_tools/discovery/exchange.h"
#include "platform/mailslot.h"
#include "platform/uuid.h"

using namespace zv::device;

namespace {

const std::string kSlot = "\\\\.\\mailslot\\zelvorn_in-0123abcd-0123-4567-89ab-0123456789ab";

// Builds a normal request, then overwrites the little-endian type at offset 4, so a test can send
// a type other than 1.
std::vector<uint8_t> request(const std::string& name, const std::string& command, uint32_t type = 1) {
  auto m = BuildMailslotRequest(name, command);
  PutLE32(m.data() + 4, type);
  return m;
}

// Skips the three 32-bit words that head a reply and reads up to a NUL, so it suits only replies
// that carry text.
std::string text(const std::vector<uint8_t>& reply) {
  return std::string(reinterpret_cast<const char*>(reply.data() + 12));
}

}  // namespace

TEST(Exchange, ReplySlotsOnlyOfTheLocatorsForm) {
  EXPECT_TRUE(IsAllowedReplySlot(kSlot));
  EXPECT_TRUE(IsAllowedReplySlot("\\\\.\\mailslot\\zelvorn_in"));
  // Case does not matter, neither in the prefix nor in the hexadecimal digits.
  EXPECT_TRUE(IsAllowedReplySlot("\\\\.\\MailSlot\\ZELVORN_IN-0123ABCD-0123-4567-89AB-0123456789AB"));
  // Each entry breaks the form in its own way, such as another base name, a path where the UUID
  // belongs, a remote host or one digit too many.
  for (const char* bad : {"\\\\.\\mailslot\\zelvorn_out", "\\\\.\\mailslot\\zelvorn_in-",
                          "\\\\.\\mailslot\\zelvorn_in-../../x", "\\\\host\\mailslot\\zelvorn_in",
                          "\\\\.\\mailslot\\zelvorn_in-0123abcd-0123-4567-89ab-0123456789abc",
                          "\\\\.\\mailslot\\zelvorn_in_0123abcd-0123-4567-89ab-0123456789ab",
                          "/dev/log", ""}) {
    EXPECT_FALSE(IsAllowedReplySlot(bad)) << bad;
  }
}

TEST(Exchange, AnswersPerRequest) {
  ResponseList table;
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    bool answered;
    uint32_t type;
    size_t total;
    std::string text;
  } cases[] = {
      {"version", request(kSlot, "GETVERSION"), true, 2, 20, "1.0.0.0"},
      {"lower-case getinfo, empty table", request(kSlot, "getinfo"), true, 3, 12, ""},
      {"unknown four letters", request(kSlot, "ABCD"), true, 0, 34, "UNKNOWN COMMAND: ABCD"},
      {"type 2", request(kSlot, "GETINFO", 2), false, 0, 0, ""},
      {"four bytes", std::vector<uint8_t>(4, 1), false, 0, 0, ""},
      {"slot not allowed", request("\\\\.\\mailslot\\other", "GETINFO"), false, 0, 0, ""},
      {"empty name: default slot", request("", "GETVERSION"), true, 2, 20, "1.0.0.0"},
  };
  for (const auto& c : cases) {
    auto a = HandleExchangeRequest(c.msg.data(), c.msg.size(), table);
    ASSERT_EQ(a.has_value(), c.answered) << c.what;
    if (!a) continue;
    EXPECT_EQ(GetLE32(a->reply.data() + 4), c.type) << c.what;
    EXPECT_EQ(a->reply.size(), c.total) << c.what;
    EXPECT_EQ(GetLE32(a->reply.data()), c.total) << c.what;
    // An empty table's type 3 reply ends after its 12 header bytes, so reading text from it would
    // run past the end.
    if (c.type != 3) {
      EXPECT_EQ(text(a->reply), c.text) << c.what;
    }
  }
  // The command starts at offset 140, so GETINFO with its NUL makes 148 bytes.
  auto d = HandleExchangeRequest(request("", "GETINFO").data(), 148, table);
  EXPECT_EQ(d->replySlot, kDefaultReplySlot);
}

TEST(Exchange, BadlyFormedRequestsReadNothingBeyondTheMessage) {
  ResponseList table;
  // 200 bytes of type 1 without a NUL after the command start.
  std::vector<uint8_t> noNul = request(kSlot, "");
  noNul.resize(200);
  // Overwrites everything from the command's first byte, its NUL included, so only the message
  // length can stop the search.
  std::fill(noNul.begin() + 140, noNul.end(), 'A');
  auto a = HandleExchangeRequest(noNul.data(), noNul.size(), table);
  ASSERT_TRUE(a);
  EXPECT_EQ(text(a->reply), "UNKNOWN COMMAND: INVALID COMMAND");
  EXPECT_EQ(a->replySlot, kSlot);

  // A request that ends right after the name field.
  auto shortReq = request(kSlot, "GETINFO");
  a = HandleExchangeRequest(shortReq.data(), 140, table);
  ASSERT_TRUE(a);
  EXPECT_EQ(text(a->reply), "UNKNOWN COMMAND: INVALID COMMAND");
  // Cut inside the name field: no reply slot, no answer.
  EXPECT_FALSE(HandleExchangeRequest(shortReq.data(), 60, table));
  // A name field without its NUL.
  std::vector<uint8_t> noName = request(kSlot, "GETINFO");
  // The name field holds 64 two-byte characters from offset 8 to 135; setting each low byte leaves
  // no terminator among them.
  for (size_t i = 8; i < 136; i += 2) noName[i] = 'z';
  EXPECT_FALSE(HandleExchangeRequest(noName.data(), noName.size(), table));
  // An over-long command.
  auto longCmd = request(kSlot, std::string(1024, 'C'));
  a = HandleExchangeRequest(longCmd.data(), longCmd.size(), table);
  ASSERT_TRUE(a);
  EXPECT_EQ(text(a->reply), "UNKNOWN COMMAND: INVALID COMMAND");
}

TEST(Exchange, ServesTheMailslot) {
  ResponseList table;
  DeviceRecord rec{};
  std::memcpy(rec.serial, "00000042", 8);
  table.AddOrUpdate(rec, 0);
  Exchange ex;
  ex.table = &table;
  ASSERT_TRUE(StartExchange(&ex));
  zv::platform::MailslotServer reply;
  // The reply slot must exist before the request goes out, or the server would have nowhere to
  // deliver its answer.
  ASSERT_EQ(reply.create(kSlot, 0600, 3000), 0);
  zv::platform::MailslotClient server;
  // The server may not have its slot ready when StartExchange returns, so opening is retried for
  // about three seconds.
  for (int i = 0; i < 300 && server.open(kExchangeSlot) != 0; ++i) zv::platform::sleepMillis(10);
  ASSERT_TRUE(server.isOpen());
  auto req = request(kSlot, "GETINFO");
  ASSERT_EQ(server.write(req.data(), req.size()), 0);
  uint8_t buf[512];
  size_t got = 0;
  ASSERT_EQ(reply.read(buf, sizeof(buf), &got), 0);
  // One record takes 123 bytes after the 12-byte header. The word at offset 8 is the record count,
  // and the serial starts 9 bytes into the record.
  ASSERT_EQ(got, 135u);
  EXPECT_EQ(GetLE32(buf + 8), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf + 12 + 9), "00000042");
  // A second server cannot take the name while this one runs.
  zv::platform::MailslotServer second;
  EXPECT_NE(second.create(kExchangeSlot, 0600, 0), 0);
  // Must come before the locals go out of scope, since the running server uses both ex and the
  // table.
  StopExchange(&ex);
}
