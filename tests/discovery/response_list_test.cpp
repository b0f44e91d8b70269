/*
 * Feeds hand-built device answers through ParseDeviceResponse into a ResponseList and checks what
 * GetDevices then hands out: which messages are taken, how full-width fields end, and how entries
 * are sorted, refreshed and dropped. Most tests build a message with answer(), pass it on with
 * parse() as if it came from a chosen IPv4 address, and read the table back as serials or whole
 * records. Time comes from a ManualClock, so entries age only when a test advances it. Additions
 * and removals are also looked up in the event log file, which may already hold text from earlier
 * tests.
 */
#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "device_tools/discovery/response_list.h"
#include "platform/event_log.h"

using namespace zv::device;
using zv::platform::ManualClock;

namespace {

// The buffer is never smaller than 159 bytes, so the fixed-offset copies stay inside it even when
// a test later claims that fewer bytes were received. serial must have 8 readable bytes.
std::vector<uint8_t> answer(const char* serial, size_t size = 159, uint32_t lengthField = 159,
                            const char* marker = "100") {
  std::vector<uint8_t> m(size < 159 ? 159 : size, 0);
  PutBE32(m.data(), lengthField);
  std::memcpy(m.data() + 4, "Zelvorn", 7);
  // Four bytes take the three marker characters and their NUL.
  std::memcpy(m.data() + 12, marker, 4);
  std::memcpy(m.data() + 35, "00100", 5);
  std::memcpy(m.data() + 40, serial, 8);
  std::memcpy(m.data() + 48, "C01", 3);
  std::memcpy(m.data() + 51, "Alias", 5);
  return m;
}

sockaddr_in from(const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// received is separate from m.size(), so a 159-byte buffer can be presented as a datagram of 158
// or 3 bytes.
bool parse(ResponseList& t, const std::vector<uint8_t>& m, size_t received, const char* ip = "10.0.0.2") {
  sockaddr_in a = from(ip);
  return ParseDeviceResponse(m.data(), reinterpret_cast<sockaddr*>(&a), sizeof(a), received, &t, 0);
}

// The serials are copied into strings at once, so the result no longer depends on the table's own
// records when the table changes.
std::vector<std::string> serials(ResponseList& t) {
  const DeviceRecord* r = nullptr;
  uint32_t n = t.GetDevices(&r);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(r[i].serial);
  return out;
}

// Gives an empty string when the log file does not exist yet.
std::string eventLog() {
  std::ifstream in(zv::platform::eventLogFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ParseDeviceResponse, ChecksLengthAndMarkerInsideTheMessage) {
  ManualClock clock;
  ResponseList t(clock);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    size_t received;
    bool taken;
  } cases[] = {
      {"exact", answer("00000001"), 159, true},
      {"160 bytes saying 159", answer("00000002", 160), 160, true},
      {"158 bytes saying 159", answer("00000003"), 158, false},
      {"wrong marker", answer("00000004", 159, 159, "101"), 159, false},
      {"length field 160", answer("00000005", 160, 160), 160, false},
      {"length field 16", answer("00000006", 159, 16), 16, false},
      {"three bytes", answer("00000007"), 3, false},
  };
  // All cases share one table, so the serial check after the loop also proves that no refused
  // message left an entry behind.
  for (const auto& c : cases) EXPECT_EQ(parse(t, c.msg, c.received), c.taken) << c.what;
  EXPECT_EQ(serials(t), (std::vector<std::string>{"00000001", "00000002"}));
  EXPECT_FALSE(ParseDeviceResponse(nullptr, nullptr, 0, 159, &t, 0));
}

TEST(ParseDeviceResponse, FullWidthFieldsEndInANulAndAddressIsTheSender) {
  ManualClock clock;
  ResponseList t(clock);
  auto m = answer("12345678");
  // The type fills bytes 4 to 11 and the status bytes 35 to 39, directly before the serial at 40.
  // Without a terminator added in the record, the strings would run on into the next field.
  std::memset(m.data() + 4, 'T', 8);   // type without NUL
  std::memset(m.data() + 35, 'S', 5);  // status without NUL
  std::memset(m.data() + 51, 'A', 25);
  ASSERT_TRUE(parse(t, m, 159, "192.168.100.200"));
  const DeviceRecord* r = nullptr;
  ASSERT_EQ(t.GetDevices(&r), 1u);
  EXPECT_STREQ(r[0].type, "TTTTTTTT");
  EXPECT_STREQ(r[0].status, "SSSSS");
  EXPECT_EQ(std::string(r[0].alias), std::string(25, 'A'));
  EXPECT_STREQ(r[0].clip, "C01");
  EXPECT_STREQ(r[0].ipv4, "192.168.100.200");
  EXPECT_STREQ(r[0].ipv6, "");
}

TEST(ResponseList, KeepsSerialOrderAndTheLaterSenderWins) {
  const size_t logStart = eventLog().size();
  ManualClock clock;
  ResponseList t(clock);
  // A marker address that is only compared, never read: an empty table must return 0 and leave the
  // caller's pointer as it was.
  const DeviceRecord* untouched = reinterpret_cast<const DeviceRecord*>(&t);
  const DeviceRecord* r = untouched;
  EXPECT_EQ(t.GetDevices(&r), 0u);
  EXPECT_EQ(r, untouched);
  ASSERT_TRUE(parse(t, answer("00000002"), 159, "10.0.0.2"));
  ASSERT_TRUE(parse(t, answer("00000001"), 159, "10.0.0.1"));
  ASSERT_TRUE(parse(t, answer("00000003"), 159, "10.0.0.3"));
  ASSERT_TRUE(parse(t, answer("00000002"), 159, "10.0.0.9"));
  ASSERT_EQ(t.GetDevices(&r), 3u);
  EXPECT_STREQ(r[0].serial, "00000001");
  EXPECT_STREQ(r[1].serial, "00000002");
  EXPECT_STREQ(r[1].ipv4, "10.0.0.9");
  EXPECT_STREQ(r[2].serial, "00000003");
  // Only text written since logStart counts, otherwise additions logged by earlier tests would
  // spoil the count of three.
  std::string log = eventLog().substr(logStart);
  size_t added = 0;
  for (size_t p = 0; (p = log.find("Added device:: Zelvorn", p)) != std::string::npos; ++p) ++added;
  EXPECT_EQ(added, 3u);  // the refresh is silent
  EXPECT_NE(log.find("\"type\":0"), std::string::npos);
  EXPECT_NE(log.find("\\n\\tSerial:    00000001\\n\\tStatus:    00100\\n\\tClip:      C01\\n"
                     "\\tAlias:     Alias\\n\\tIPV4 Addr: 10.0.0.1\\n\\tIPV6 Addr: \\n"),
            std::string::npos);
}

TEST(ResponseList, EntriesExpireAfterTheirValidity) {
  ManualClock clock;
  ResponseList t(clock);
  t.SetDefaultValidity(1500);
  DeviceRecord a{};
  std::memcpy(a.serial, "00000001", 8);
  DeviceRecord b{};
  std::memcpy(b.serial, "00000002", 8);
  // AddOrUpdate returns 1 for a new serial and 0 when it refreshes a known one.
  EXPECT_EQ(t.AddOrUpdate(a, 0), 1);       // default validity
  EXPECT_EQ(t.AddOrUpdate(b, 30000), 1);   // a static device's validity
  EXPECT_EQ(t.AddOrUpdate(a, 0), 0);
  // The limit is inclusive: at 1500 ms the first entry still stands, and one millisecond later it
  // goes. The second has 30000 ms and stays.
  clock.advance(1500);
  t.ExpirePass();
  EXPECT_EQ(serials(t).size(), 2u);
  clock.advance(1);
  t.ExpirePass();
  EXPECT_EQ(serials(t), (std::vector<std::string>{"00000002"}));
  EXPECT_NE(eventLog().find("\"type\":2,\"id\":1000,\"category\":0,\"uid\":"), std::string::npos);
  EXPECT_NE(eventLog().find("Removed device:: "), std::string::npos);
}

TEST(ResponseList, ExpiryThreadRemovesWithinAboutOneSecond) {
  ManualClock clock;
  ResponseList t(clock);
  DeviceRecord a{};
  std::memcpy(a.serial, "00000001", 8);
  t.AddOrUpdate(a, 100);
  ASSERT_TRUE(t.Start());
  clock.advance(101);
  // The clock is manual but the expiry thread runs in real time, so this polls for up to 300 x 10
  // ms, about three seconds.
  for (int i = 0; i < 300 && !serials(t).empty(); ++i) zv::platform::sleepMillis(10);
  EXPECT_TRUE(serials(t).empty());
  t.Stop();
}
