// The GETINFO exchange against an in-process stand-in for zelvornapp's
// mailslot server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/locate/mailslot_client.h"
#include "platform/mailslot.h"
#include "platform/sync.h"
#include "platform/uuid.h"

namespace zv::locate {
namespace {

// Answers each request with what `reply` makes of its reply-slot name.
class FakeServer {
 public:
  using Reply = std::function<std::vector<std::vector<uint8_t>>()>;
  explicit FakeServer(Reply reply) : reply_(std::move(reply)) {
    // The slot is created before the thread starts and before the constructor returns, so a client
    // made afterwards finds it. A constructor has no result to check, so a failure is reported
    // through EXPECT.
    EXPECT_EQ(slot_.create(kRequestSlot, 0600, 50), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    // The flag is looked at between reads, so the join lasts until the current read returns.
    run_ = false;
    thread_.join();
  }
  std::atomic<int> requests{0};

 private:
  void loop() {
    std::vector<uint8_t> buf(4096);
    while (run_) {
      size_t got = 0;
      if (slot_.read(buf.data(), buf.size(), &got) != 0) continue;
      // Counted before the reply name is looked at, so requests that get no answer count too.
      ++requests;
      auto name = device::MailslotRequestReplyName(buf.data(), got);
      if (!name) continue;
      platform::MailslotClient out;
      if (out.open(*name) != 0) continue;
      // Each element is written on its own, so a test can have one request answered by several
      // messages, or by none.
      for (const auto& r : reply_()) out.write(r.data(), r.size());
    }
  }
  Reply reply_;
  platform::MailslotServer slot_;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

// Serials count from 1, so the record at index 11 has "00000012". The modulo keeps the number
// within the eight digits of the format.
std::vector<device::DeviceRecord> records(size_t n) {
  std::vector<device::DeviceRecord> v(n);
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(v[i].type, sizeof(v[i].type), "Zelvorn");
    std::snprintf(v[i].serial, sizeof(v[i].serial), "%08u", static_cast<unsigned>((i + 1) % 100000000u));
  }
  return v;
}

// The reply slot's name is a fixed prefix followed by a UUID, whose text form has 36 characters. A
// second Close must be harmless, and opening again must give a new name.
TEST(MailslotClient, ReplySlotNameIsNewPerOpen) {
  CMailslotClient c;
  ASSERT_TRUE(c.Open());
  std::string first = c.ReplySlotName();
  ASSERT_EQ(first.rfind("\\\\.\\mailslot\\zelvorn_in-", 0), 0u);
  EXPECT_TRUE(platform::isUuidText(first.substr(first.size() - 36)));
  c.Close();
  c.Close();
  ASSERT_TRUE(c.Open());
  EXPECT_NE(c.ReplySlotName(), first);
}

// No server object exists here, so there is no request slot to open, and the call must fail
// without waiting for a reply.
TEST(MailslotClient, WithoutServerFailsAtOnce) {
  CMailslotClient c;
  ASSERT_TRUE(c.Open());
  std::vector<device::DeviceRecord> got;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetInfo(got));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(MailslotClient, LargeReplyGrowsTheBufferOnce) {
  auto recs = records(12);  // 12 + 12 * 123 bytes: more than 1024
  // The lambda refers to recs from the server's thread, so recs is declared first and outlives the
  // server.
  FakeServer server([&] { return std::vector<std::vector<uint8_t>>{device::BuildDeviceListReply(recs.data(), 12)}; });
  CMailslotClient c;
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(c.ReadBufferSize(), 1024u);
  std::vector<device::DeviceRecord> got;
  ASSERT_TRUE(c.GetInfo(got));
  ASSERT_EQ(got.size(), 12u);
  EXPECT_STREQ(got[11].serial, "00000012");
  // 12 + 12 * 123 is 1488 bytes. The buffer grows from 1024 to just that size and keeps it when
  // the client is closed and opened again, so the second exchange needs no growth.
  EXPECT_EQ(c.ReadBufferSize(), 12u + 12u * 123u);
  c.Close();
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(c.ReadBufferSize(), 12u + 12u * 123u);
  ASSERT_TRUE(c.GetInfo(got));
  EXPECT_EQ(got.size(), 12u);
}

TEST(MailslotClient, ReplyShapes) {
  auto recs = records(3);
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    bool ok;
    size_t count;
  } cases[] = {
      {"count 0", device::BuildDeviceListReply(nullptr, 0), true, 0},
      {"version text", device::BuildTextReply(device::kReplyVersion, "1.0.0.0"), false, 0},
      {"error text", device::BuildTextReply(device::kReplyError, "UNKNOWN COMMAND"), false, 0},
      {"too short", {1, 2, 3, 4, 5, 6, 7}, false, 0},
  };
  // A count beyond the bytes: only the records that came are taken.
  auto overstated = device::BuildDeviceListReply(recs.data(), 3);
  // The record count is a little-endian number at byte 8. It now claims 1000 records, while the
  // reply is cut to 308 bytes: the 12-byte header, two whole records and 50 bytes of a third. Only
  // the two whole ones may be returned.
  device::PutLE32(overstated.data() + 8, 1000);
  overstated.resize(12 + 2 * 123 + 50);
  for (auto& c : cases) {
    std::vector<uint8_t> reply = c.reply;
    // Created anew for each case and destroyed at the end of the round, because the next server
    // takes the same slot name.
    FakeServer server([&] { return std::vector<std::vector<uint8_t>>{reply}; });
    CMailslotClient client;
    ASSERT_TRUE(client.Open());
    // Starts with five records so that the expected count of 0 shows that old contents are
    // cleared, also when the call fails.
    std::vector<device::DeviceRecord> got(5);
    EXPECT_EQ(client.GetInfo(got), c.ok) << c.name;
    EXPECT_EQ(got.size(), c.count) << c.name;
  }
  FakeServer server([&] { return std::vector<std::vector<uint8_t>>{overstated}; });
  CMailslotClient client;
  ASSERT_TRUE(client.Open());
  std::vector<device::DeviceRecord> got;
  EXPECT_TRUE(client.GetInfo(got));
  EXPECT_EQ(got.size(), 2u);
}

TEST(MailslotClient, LateReplyIsNotTakenForTheNextOne) {
  auto one = records(1), two = records(2);
  std::atomic<int> n{0};
  // The first request is answered twice (a stale copy stays behind).
  FakeServer server([&] {
    // Request 0 gets the one-record reply twice; later requests get two records, so the size of
    // the result tells which reply was taken.
    int k = n++;
    if (k == 0) {
      return std::vector<std::vector<uint8_t>>{device::BuildDeviceListReply(one.data(), 1),
                                               device::BuildDeviceListReply(one.data(), 1)};
    }
    return std::vector<std::vector<uint8_t>>{device::BuildDeviceListReply(two.data(), 2)};
  });
  CMailslotClient c;
  ASSERT_TRUE(c.Open());
  std::vector<device::DeviceRecord> got;
  ASSERT_TRUE(c.GetInfo(got));
  EXPECT_EQ(got.size(), 1u);
  // Lets the second copy reach the reply slot before the next request, so that it is already
  // waiting there when GetInfo starts and has to be passed over.
  platform::sleepMillis(100);
  ASSERT_TRUE(c.GetInfo(got));
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace zv::locate
