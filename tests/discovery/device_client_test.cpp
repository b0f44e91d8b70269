/*
 * Runs the device client against a loopback TCP server that lives in the same process. The server
 * thread answers each full frame according to its mode, while the test thread checks the client's
 * result and the request counts. The last tests cover the cycle length of static devices and one
 * pass of their thread, which ends with a record in the response table.
 */
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

#include "device_tools/discovery/device_client.h"
#include "device_tools/discovery/static_devices.h"
#include "platform/sync.h"

using namespace zv::device;

namespace {

// A one-connection command port on 127.0.0.1 that answers every frame as
// `reply` says and counts the requests.
class FakeDevice {
 public:
  enum Mode { kOk, kRefuse, kSplit, kWrongId };
  explicit FakeDevice(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the kernel chose a free port and it has to be read
    // back. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns.
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener wakes a blocked accept(). With a client connected, join() waits
  // until that client closes, because serve() reads until then. The listener is closed only after
  // the thread is done with it.
  ~FakeDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    ++connections_;
    uint8_t frame[175];
    // MSG_WAITALL gathers a whole 175-byte frame; end of stream, an error or a partial frame ends
    // the loop.
    while (::recv(c, frame, sizeof(frame), MSG_WAITALL) == 175) {
      ++requests_;
      NET_FRAME f = DecodeNetFrame(frame);
      NET_FRAME r;
      // A reply repeats the request's id with a status flag added; kWrongId replaces that id with
      // 7 while still claiming success.
      r.id = f.id | (mode_ == kRefuse ? kReplyRefused : kReplySuccess);
      if (mode_ == kWrongId) r.id = kReplySuccess | 7;
      // The payload starts with its length, 159, in big-endian order, the size of the buffers the
      // tests pass. The serial sits at offset 40, where the tests look for it.
      PutBE32(r.payload.data(), 159);
      std::memcpy(r.payload.data() + 4, "Zelvorn", 7);
      std::memcpy(r.payload.data() + 12, "100", 4);
      std::memcpy(r.payload.data() + 40, "00000009", 8);
      auto bytes = EncodeNetFrame(r);
      if (mode_ == kSplit) {
        ::send(c, bytes.data(), 70, MSG_NOSIGNAL);
        // The pause lets the first 70 bytes arrive on their own, so the client has to go on
        // reading for the other 105.
        zv::platform::sleepMillis(30);
        ::send(c, bytes.data() + 70, 105, MSG_NOSIGNAL);
      } else {
        ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  Mode mode_;
  int listener_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace

TEST(DeviceClient, StatusRequestTextAndSplitReply) {
  FakeDevice dev(FakeDevice::kSplit);
  CDeviceClient c("127.0.0.1", dev.port());
  EXPECT_EQ(c.Sid().size(), 40u);  // "SID=" and a UUID: the request text has 54 characters
  ASSERT_TRUE(c.Connect());
  uint8_t resp[159];
  ASSERT_TRUE(c.GetDeviceStatus(resp));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(resp + 40), 8), "00000009");
  EXPECT_EQ(dev.requests(), 1);
  EXPECT_TRUE(c.Disconnect());
}

TEST(DeviceClient, RefusalOrWrongIdGivesThreeTriesOnOneConnection) {
  for (auto mode : {FakeDevice::kRefuse, FakeDevice::kWrongId}) {
    FakeDevice dev(mode);
    CDeviceClient c("127.0.0.1", dev.port());
    ASSERT_TRUE(c.Connect());
    uint8_t resp[159];
    EXPECT_FALSE(c.GetDeviceStatus(resp));
    c.Disconnect();
    // The server counts on its own thread and may lag behind the client. It accepts only once, so
    // three counted requests must have shared one connection.
    for (int i = 0; i < 100 && dev.requests() < 3; ++i) zv::platform::sleepMillis(5);
    EXPECT_EQ(dev.requests(), 3);
    EXPECT_EQ(dev.connections(), 1);
  }
}

TEST(DeviceClient, NoListenerOrNoNameFailsCleanly) {
  // Serves only to obtain a port that nobody listens on once the object is deleted; the short
  // connection before that lets its thread finish.
  FakeDevice* dead = new FakeDevice(FakeDevice::kOk);
  uint16_t port = dead->port();
  {
    CDeviceClient c("127.0.0.1", port);
    ASSERT_TRUE(c.Connect());
    c.Disconnect();
  }
  delete dead;
  CDeviceClient refused("127.0.0.1", port);
  EXPECT_FALSE(refused.Connect());
  // The .invalid domain is reserved and never resolves, so this fails at the name lookup and not
  // at the connection.
  CDeviceClient unnamed("no-such-host.invalid", port);
  EXPECT_FALSE(unnamed.Connect());
  uint8_t resp[159];
  EXPECT_FALSE(unnamed.GetDeviceStatus(resp));
  EXPECT_EQ(unnamed.Receive(resp), -1);
  std::string numeric;
  EXPECT_TRUE(ResolveHostName("127.0.0.1", numeric));
  EXPECT_EQ(numeric, "127.0.0.1");
  EXPECT_FALSE(ResolveHostName("", numeric));
}

TEST(StaticDevices, CyclePeriodIsAtLeastTenSteps) {
  EXPECT_EQ(StaticCycleSteps(50), 10u);
  EXPECT_EQ(StaticCycleSteps(0), 10u);
  // The values fit 10 ms a step: 5000 gives 500, while 50 would give 5 and is raised to 10.
  EXPECT_EQ(StaticCycleSteps(5000), 500u);
}

TEST(StaticDevices, AnEntryEntersTheConnectedAddress) {
  FakeDevice dev(FakeDevice::kOk);
  ResponseList table;
  DeviceByHostName component;
  component.table = &table;
  component.port = dev.port();
  StaticDeviceEntry entry;
  // This name cannot resolve, so a record in the table proves that ipAddress was used.
  entry.hostName = "ignored.invalid";
  entry.ipAddress = "127.0.0.1";
  entry.validityMs = 30000;
  entry.component = &component;
  // Called directly, not on a thread of its own, so the table can be read as soon as it returns
  // and the locals it points to stay alive.
  StaticDeviceThread(&entry);
  const DeviceRecord* r = nullptr;
  ASSERT_EQ(table.GetDevices(&r), 1u);
  EXPECT_STREQ(r[0].serial, "00000009");
  EXPECT_STREQ(r[0].ipv4, "127.0.0.1");
}
