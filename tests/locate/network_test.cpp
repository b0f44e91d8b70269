// The device commands against a scripted device on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/network.h"
#include "fake_device.h"

namespace zv::locate {
namespace {

using test::FakeDevice;
using test::ReplyPart;

// Guards g_lines, which the log handler appends to and the tests read.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
// Puts the level in front as a single character, so an error line starts with "e:" and a warning
// with "w:". The tests compare these strings whole, including the newline the logger ends them
// with.
void capture(uint32_t, int level, const char* line) {
  std::lock_guard<std::mutex> g(g_linesLock);
  g_lines.push_back(std::string(1, static_cast<char>(level)) + ":" + line);
}

class NetworkTest : public ::testing::Test {
 protected:
  // Connects net_ to the fake device on the port it was given. The SID 0x0012ABCD has leading
  // zeros on purpose: the command texts must show it with eight digits, as 0012ABCD.
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    RegisterLogHandler(&capture, 0);
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines.clear();
    net_.SetAddress("127.0.0.1");
    net_.SetPort(device_.port());
    net_.SetSid(0x0012ABCD);
    ASSERT_TRUE(net_.Connect());
  }
  void TearDown() override {
    net_.Destroy();
    RegisterLogHandler(nullptr, 0);
  }
  // Returns a copy made under the lock, so a test can index it while the handler may still add
  // lines.
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(g_linesLock);
    return g_lines;
  }
  // Runs f and returns how long it took; f's own answer goes out through result. The steady clock
  // keeps changes of the system time out of the limits the tests check.
  static double secondsOf(const std::function<bool()>& f, bool* result) {
    auto t0 = std::chrono::steady_clock::now();
    *result = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Port 0 lets the system choose a free one. Declared before net_, the device is destroyed after
  // it.
  FakeDevice device_{"127.0.0.1", 0};
  CNetwork net_;
};

// No script is set, so the fake device gives its normal answers. DeviceLock takes its parameter
// from SetLockParameter, while DeviceLocksign sends its own argument. The requests are compared in
// the order of the calls, which is why id 1, the release, comes last.
TEST_F(NetworkTest, CommandTextsCarryTheSid) {
  ModuleVersions v;
  uint8_t wlan[kWlanInfoSize];
  net_.SetLockParameter(2000);
  ASSERT_TRUE(net_.DeviceLock());
  ASSERT_TRUE(net_.DeviceLocksign(0));
  ASSERT_TRUE(net_.DeviceLocksign(20000));
  ASSERT_TRUE(net_.DeviceRequestModules(v));
  ASSERT_TRUE(net_.DeviceGetInfoWLAN(wlan));
  ASSERT_TRUE(net_.DeviceRelease());
  auto r = device_.requests();
  ASSERT_EQ(r.size(), 6u);
  struct Want {
    uint32_t id, param;
    const char* text;
  } want[] = {{0, 2000, "LOCK REQUEST;SID=0012ABCD"}, {2, 0, "LOCK SIGN;SID=0012ABCD"},
              {2, 20000, "LOCK SIGN;SID=0012ABCD"},   {3, 0, "REQUEST MODULES;SID=0012ABCD"},
              {4, 0, "WLAN INFO;SID=0012ABCD"},       {1, 0, "LOCK RELEASE;SID=0012ABCD"}};
  // Each command goes out as a full frame of 175 bytes, however short its text. The string
  // comparison also needs a NUL after the text in the payload.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i].length, 175u);
    EXPECT_EQ(r[i].id, want[i].id);
    EXPECT_EQ(r[i].parameter, want[i].param);
    EXPECT_STREQ(reinterpret_cast<const char*>(r[i].payload.data()), want[i].text);
  }
  EXPECT_EQ(v.image, "4.1r00-5431-479");
  EXPECT_EQ(v.module, "DIAG");
  EXPECT_EQ(v.version, "2.3.0");
  // The WLAN block holds big-endian words; these two are read at byte offsets 0 and 40.
  EXPECT_EQ(device::GetBE32(wlan), 44u);
  EXPECT_EQ(device::GetBE32(wlan + 40), 10u);
}

// A refusal that carries the id of the request is a final answer. The call must not go on reading
// until the silence limit of about a second, hence the bound of half a second.
TEST_F(NetworkTest, RefusalEndsAtOnce) {
  device_.setScript([](const device::NET_FRAME& f) {
    return std::vector<ReplyPart>{{FakeDevice::frame(device::kReplyRefused | f.id)}};
  });
  bool ok = true;
  double s = secondsOf([&] { return net_.DeviceLock(); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(s, 0.5);
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "e:CNetwork::DeviceLock(): remote operation failed\n");
}

// A reply's id is the success bit 0x80000000 plus the command's id. 0x80000002 therefore answers
// command 2 and not the lock, which is command 0: it is skipped with a warning, and the next frame
// ends the call with success.
TEST_F(NetworkTest, OtherIdFirstThenSuccess) {
  device_.setScript([](const device::NET_FRAME&) {
    return std::vector<ReplyPart>{{FakeDevice::frame(0x80000002)}, {FakeDevice::frame(0x80000000)}};
  });
  EXPECT_TRUE(net_.DeviceLock());
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "w:CNetwork::DeviceLock(): Id mismatch, Try 0, expected 0x80000000, got 0x80000002\n");
}

// Only 100 of the 175 bytes arrive. The lower bound shows that the call waited for the rest, the
// upper one that it did not wait a second time.
TEST_F(NetworkTest, ShortReplyThenSilenceFailsAfterOneSecond) {
  device_.setScript([](const device::NET_FRAME& f) {
    auto b = FakeDevice::frame(device::kReplySuccess | f.id);
    b.resize(100);
    return std::vector<ReplyPart>{{b}};
  });
  bool ok = true;
  double s = secondsOf([&] { return net_.DeviceLock(); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 1.8);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "w:CNetwork::DeviceLock(): size mismatch, expected 175, got 100\n");
}

// The reply comes as 60 bytes and, 100 ms later, the other 115. The second call would fail or log
// a mismatch if the first had left bytes of its reply in the stream.
TEST_F(NetworkTest, SplitReplyIsGathered) {
  device_.setScript([](const device::NET_FRAME& f) {
    auto b = FakeDevice::frame(device::kReplySuccess | f.id);
    std::vector<uint8_t> head(b.begin(), b.begin() + 60), tail(b.begin() + 60, b.end());
    return std::vector<ReplyPart>{{head}, {tail, 100}};
  });
  EXPECT_TRUE(net_.DeviceLocksign(0));
  EXPECT_TRUE(net_.DeviceLocksign(0));
  EXPECT_TRUE(lines().empty());
}

// The 25 frames come 200 ms apart, about 5 seconds in all, and 0x80000063 belongs to command 99,
// which was not sent. No gap is long enough to count as silence, so only the limit on the whole
// exchange, about 3 seconds, can end the call before the flood does.
TEST_F(NetworkTest, StrayFloodEndsAtTheExchangeDeadline) {
  device_.setScript([](const device::NET_FRAME&) {
    std::vector<ReplyPart> parts;
    for (int i = 0; i < 25; ++i) parts.push_back({FakeDevice::frame(0x80000063), 200});
    return parts;
  });
  bool ok = true;
  double s = secondsOf([&] { return net_.DeviceLocksign(0); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_GE(s, 2.9);
  EXPECT_LT(s, 4.5);
}

// For this command a success id is not enough: the text must also hold an image key. "VERSION=1.0"
// has none, so the call reads on until the silence ends it after about a second.
TEST_F(NetworkTest, ModuleReplyWithoutImageKeyKeepsReading) {
  device_.setScript([](const device::NET_FRAME& f) {
    return std::vector<ReplyPart>{{FakeDevice::frame(device::kReplySuccess | f.id, "VERSION=1.0")}};
  });
  ModuleVersions v{"keep", "keep", "keep"};
  bool ok = true;
  double s = secondsOf([&] { return net_.DeviceRequestModules(v); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_GE(s, 0.9);
  EXPECT_EQ(v.image, "keep");  // untouched without a successful reply
}

// The scripted part sends no bytes and closes the connection. That has to be told apart from
// silence, so the call returns without waiting and logs its own message.
TEST_F(NetworkTest, ClosedByPeer) {
  device_.setScript([](const device::NET_FRAME&) { return std::vector<ReplyPart>{{{}, 0, true}}; });
  bool ok = true;
  double s = secondsOf([&] { return net_.DeviceRelease(); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(s, 0.5);
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "e:CNetwork::DeviceRelease(): connection closed by peer\n");
}

// A connection whose wait for the socket fails the way a poll can fail
// (out of kernel memory).
class FailingWaitNetwork : public CNetwork {
 protected:
  device::TcpWaitResult WaitSocket(bool, uint32_t) override {
    // The number left in errno is the one Send and Recv put into their log lines.
    errno = ENOMEM;
    return device::TcpWaitResult::Failed;
  }
};

// A failed wait is reported as the failed select, not as a failed send or
// receive or a time-out, and ends the call at once.
TEST_F(NetworkTest, FailedWaitIsLoggedAsTheFailedSelect) {
  // This connection is real, so the wait is the only thing that can fail in Send and Recv.
  FailingWaitNetwork failing;
  failing.SetAddress("127.0.0.1");
  failing.SetPort(device_.port());
  ASSERT_TRUE(failing.Connect());
  CNetwork closed;  // never connected: no socket to wait on
  struct Case {
    CNetwork* net;
    int error;
  } cases[] = {{&failing, ENOMEM}, {&closed, EBADF}};
  for (const Case& c : cases) {
    {
      // Each case starts with an empty log, since its two lines are compared as the complete list.
      std::lock_guard<std::mutex> g(g_linesLock);
      g_lines.clear();
    }
    device::NetFrameBytes frame{};
    uint8_t buffer[device::kNetFrameSize];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.net->Send(frame));
    EXPECT_EQ(c.net->Recv(buffer), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));  // no time-out waited for
    EXPECT_EQ(lines(), (std::vector<std::string>{"e:CNetwork::Send: select() failed: " + std::to_string(c.error) + "\n",
                                                 "e:CNetwork::Recv: select() failed: " + std::to_string(c.error) + "\n"}));
  }
  EXPECT_TRUE(device_.requests().empty());  // nothing went out
  failing.Destroy();
}

// The image key is found in upper, lower or mixed case and with a prefix. In
// "SysImage==1.0&&&APP===7 " repeated separators count as one and the trailing blank is dropped,
// which gives image 1.0, module APP and version 7. "IMAGE=" still returns true, because the key
// counts even without a value.
TEST(ModuleReply, Parts) {
  struct Case {
    const char* text;
    bool image;
    const char* version;
    const char* module;
    const char* moduleVersion;
  } cases[] = {
      {"IMAGE=4.1r00-5431-479&DIAG=2.3.0", true, "4.1r00-5431-479", "DIAG", "2.3.0"},
      {"image = 4.1r00-5431-479 & DIAG = 2.3.0", true, "4.1r00-5431-479", "DIAG", "2.3.0"},
      {"SysImage==1.0&&&APP===7 ", true, "1.0", "APP", "7"},
      {"VERSION=1.0", false, "", "", ""},
      {"no separator", false, "", "", ""},
      {"IMAGE=", true, "", "", ""},
      {"IMAGE=1.0", true, "1.0", "", ""},
      {"IMAGE=1.0&DIAG", true, "1.0", "DIAG", ""},
  };
  for (const auto& c : cases) {
    // The zeroed buffer ends the text with a NUL, as in a received frame that is longer than its
    // text.
    uint8_t payload[device::kNetFramePayload] = {};
    std::memcpy(payload, c.text, std::strlen(c.text));
    ModuleVersions v;
    EXPECT_EQ(ParseModuleReply(payload, sizeof(payload), v), c.image) << c.text;
    EXPECT_EQ(v.image, c.version) << c.text;
    EXPECT_EQ(v.module, c.module) << c.text;
    EXPECT_EQ(v.version, c.moduleVersion) << c.text;
  }
}

// The first payload has no NUL, so the limit of 80 characters ends the text: 6 for "IMAGE=" leave
// 74 for the value. In the second the buffer's 8 bytes end it first, and "12" replaces the earlier
// value.
TEST(ModuleReply, ReadsAtMostEightyCharactersAndNeverPastTheBuffer) {
  std::vector<uint8_t> payload(device::kNetFramePayload, 'x');
  std::memcpy(payload.data(), "IMAGE=", 6);
  ModuleVersions v;
  EXPECT_TRUE(ParseModuleReply(payload.data(), payload.size(), v));
  EXPECT_EQ(v.image.size(), 80u - 6u);
  uint8_t tiny[8] = {'I', 'M', 'A', 'G', 'E', '=', '1', '2'};  // no NUL at all
  EXPECT_TRUE(ParseModuleReply(tiny, sizeof(tiny), v));
  EXPECT_EQ(v.image, "12");
}

// The seconds go out as a 64-bit big-endian number. 1704067200 is 0x65920080, so the upper four
// bytes are zero.
TEST(SetTime, PayloadForNewYear2024) {
  uint8_t payload[8];
  EncodeSetTime(payload, 1704067200);  // 2024-01-01 00:00:00 as local seconds
  const uint8_t want[8] = {0, 0, 0, 0, 0x65, 0x92, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(payload, want, 8), 0);
}

// The listing's own descriptor is counted too, but equally in each call, so two counts can be
// compared.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(NetworkConnect, NoDeviceLeavesNoSocket) {
  CNetwork net;
  // A port where nothing listens: the connect is refused.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address asks for port 0, so bind picks a free port. It is read back before the
  // close gives it up.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  net.SetAddress("127.0.0.1");
  net.SetPort(ntohs(sa.sin_port));
  size_t before = openDescriptors();
  // Twenty failed attempts make a socket left open by each one show up clearly in the count.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(net.Connect());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(net.Connected());
  EXPECT_FALSE(net.DeviceLocksign(0));  // no socket: fails at once
}

}  // namespace
}  // namespace zv::locate
