// DeviceIoctl against a listed device whose web interface is a scripted
// server on loopback (the record's address carries the server's port).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "device_tools/common/settings.h"
#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/locator_log.h"
#include "device_tools/locate/wlan_switch.h"
#include "device_tools/locate/zelvornlocate.h"
#include "fake_discovery.h"
#include "fake_http.h"
#include "platform/registry.h"

namespace zv::locate {
namespace {

using test::HttpAnswer;
using test::HttpRequest;

TEST(IoctlAnswer, PairsPerLine) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseIoctlAnswer("Mode=2\r\nAck=1\r\nOK"), (P{{"Mode", "2"}, {"Ack", "1"}}));
  EXPECT_EQ(ParseIoctlAnswer("\n\r\nA=b=c\r\r\n=empty\nB=\n"), (P{{"A", "b=c"}, {"", "empty"}, {"B", ""}}));
  EXPECT_TRUE(ParseIoctlAnswer("").empty());
}

// A loopback port that nothing listens on: connections to it are refused.
uint16_t refusingPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

// The transfer lines of the log, one per failed attempt.
std::mutex g_errorsLock;
std::vector<std::string> g_errors;
void captureErrors(uint32_t, int level, const char* line) {
  std::lock_guard<std::mutex> g(g_errorsLock);
  if (level == 'e' && std::strncmp(line, "curl(", 5) == 0) g_errors.push_back(line);
}

class DeviceIoctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegistryStore::machine().deleteTree(platform::RegHive::LocalMachine, device::kSettingsKey);
    std::string address = "127.0.0.1:" + std::to_string(web_.port());
    // 00000003's web interface refuses connections.
    std::string refusing = "127.0.0.1:" + std::to_string(refusingPort());
    discovery_ = std::make_unique<test::FakeDiscovery>(
        std::vector<device::DeviceRecord>{test::FakeDiscovery::Record("Zelvorn", "00000001", address.c_str()),
                                          test::FakeDiscovery::Record("Zelvorn", "00000003", refusing.c_str())});
    ASSERT_TRUE(discovery_->ok());
    ASSERT_TRUE(Initialize());
    NEW_DEVICE_ENTRY** list = GetNewDeviceList();
    ASSERT_NE(list, nullptr);
    FreeNewDeviceList(list);
  }
  void TearDown() override {
    Deinitialize();
    discovery_.reset();
  }
  std::string lastError() {
    char text[256];
    ZV_DWORD size = sizeof(text);
    GetError(text, &size);
    return text;
  }
  test::FakeHttp web_;
  std::unique_ptr<test::FakeDiscovery> discovery_;
};

TEST_F(DeviceIoctlTest, PairsInAndOut) {
  web_.setScript([](const HttpRequest&) { return HttpAnswer{200, "Mode=2\r\nAck=1\r\nOK"}; });
  char name[] = "Mode", value[] = "WLAN.Inf";
  IOCTL_PAIR in[] = {{name, value}};
  IOCTL_PAIR* out = reinterpret_cast<IOCTL_PAIR*>(1);
  int count = -1;
  ASSERT_EQ(DeviceIoctl("1", "WlanModeSwitch", in, 1, &out, &count), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(out[0].name, "Mode");
  EXPECT_STREQ(out[0].value, "2");
  EXPECT_STREQ(out[1].name, "Ack");
  EXPECT_STREQ(out[1].value, "1");
  FreeDeviceIoctl(out);
  auto r = web_.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head.substr(0, r[0].head.find("\r\n")), "POST /ioctl/WlanModeSwitch HTTP/1.1");
  EXPECT_NE(r[0].body.find("name=\"Mode\"\r\n\r\nWLAN.Inf\r\n"), std::string::npos) << r[0].body;

  web_.setScript([](const HttpRequest&) { return HttpAnswer{200, "no pairs here"}; });
  ASSERT_EQ(DeviceIoctl("00000001", "GetWlanSettings", nullptr, 0, &out, &count), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(DeviceIoctlTest, Failures) {
  IOCTL_PAIR* out = nullptr;
  int count = 0;
  EXPECT_EQ(DeviceIoctl("00000002", "GetWlanSettings", nullptr, 0, &out, &count), 3u);
  web_.setScript([](const HttpRequest&) { return HttpAnswer{404, ""}; });
  EXPECT_EQ(DeviceIoctl("00000001", "GetWlanSettings", nullptr, 0, &out, &count), 1u);
  EXPECT_EQ(lastError(), "HTTP response code 404");
  char bad[] = "a;FILE=/etc/passwd", ok[] = "x";
  IOCTL_PAIR in[] = {{ok, bad}};
  EXPECT_EQ(DeviceIoctl("00000001", "GetWlanSettings", in, 1, &out, &count), 1u);
  EXPECT_EQ(DeviceIoctl("00000001", "../cgi-bin/fupload.cgi", nullptr, 0, &out, &count), 1u);
  EXPECT_EQ(lastError(), "Invalid ioctl request");
  EXPECT_EQ(web_.requests().size(), 1u);  // only the 404 went out
  EXPECT_EQ(out, nullptr);
}

// A web interface that accepts and never answers: every request ends within
// its limit (a short one here; 10 s by default) with the transfer's
// time-out, and the functions that make requests come back with 1.
TEST_F(DeviceIoctlTest, HungWebInterfaceEndsWithinTheLimit) {
  EXPECT_EQ(DeviceIoctlLimit(), kDeviceIoctlLimitMs);
  EXPECT_EQ(kDeviceIoctlLimitMs, 10000u);
  web_.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.stopReading = true;
    return a;
  });
  SetDeviceIoctlLimit(400);
  struct Case {
    const char* name;
    std::function<ZV_DWORD()> call;
    const char* error;
  } cases[] = {
      {"DeviceIoctl",
       [] {
         IOCTL_PAIR* out = nullptr;
         int count = 0;
         return DeviceIoctl("00000001", "GetWlanSettings", nullptr, 0, &out, &count);
       },
       "Timeout was reached"},
      {"GetSSIDsModeAndCertExpDate",
       [] {
         char text[200];
         return GetSSIDsModeAndCertExpDate("00000001", text, sizeof(text));
       },
       "Timeout was reached"},
      // No time-out of its own: each request gets the ioctl limit.
      {"SwitchWlanMode", [] { return SwitchWlanMode("00000001", 1, 0); }, "PC WLAN not available or not activated"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, c.call);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), 1u) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400)) << c.name;
    EXPECT_EQ(lastError(), c.error) << c.name;
  }
  SetDeviceIoctlLimit(0);
  EXPECT_EQ(DeviceIoctlLimit(), kDeviceIoctlLimitMs);
}

// The bound belongs to each attempt: the ten connection retries are kept
// in full however long they take together, for DeviceIoctl and for the WLAN
// functions that post through it (a short bound and pause here; 10 000 ms
// and 1000 ms by default). An empty answer gets the post and its ten
// retries; a refused connection eleven attempts; both end with 1.
TEST_F(DeviceIoctlTest, RetriesAreKeptInFullBesideEachAttemptsBound) {
  EXPECT_EQ(DeviceIoctlRetryDelay(), 1000u);
  web_.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.closeWithoutAnswer = true;
    return a;
  });
  SetDeviceIoctlLimit(200);
  SetDeviceIoctlRetryDelay(60);  // eleven attempts take far longer than the bound
  RegisterLogHandler(&captureErrors, 0);
  struct Call {
    const char* name;
    std::function<ZV_DWORD(const char* serial)> call;
  } calls[] = {
      {"DeviceIoctl",
       [](const char* serial) {
         IOCTL_PAIR* out = nullptr;
         int count = 0;
         return DeviceIoctl(serial, "GetWlanSettings", nullptr, 0, &out, &count);
       }},
      {"GetSSIDsModeAndCertExpDate",
       [](const char* serial) {
         char text[200];
         return GetSSIDsModeAndCertExpDate(serial, text, sizeof(text));
       }},
      // Without a time-out of its own the switch's settings request keeps
      // its retries too.
      {"SwitchWlanMode", [](const char* serial) { return SwitchWlanMode(serial, 1, 0); }},
  };
  struct Host {
    const char* serial;
    const char* error;  // the curl line of each attempt
  } hosts[] = {{"00000001", "Server returned nothing (no headers, no data)"},
               {"00000003", "Couldn't connect to server"}};
  for (const Host& host : hosts) {
    for (const Call& c : calls) {
      {
        std::lock_guard<std::mutex> g(g_errorsLock);
        g_errors.clear();
      }
      const size_t before = web_.requests().size();
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(c.call(host.serial), 1u) << c.name << " " << host.serial;
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10 * 60)) << c.name;
      std::vector<std::string> errors;
      {
        std::lock_guard<std::mutex> g(g_errorsLock);
        errors = g_errors;
      }
      ASSERT_EQ(errors.size(), 11u) << c.name << " " << host.serial;
      for (const std::string& line : errors) EXPECT_NE(line.find(host.error), std::string::npos) << line;
      if (host.serial == std::string("00000001")) {
        EXPECT_EQ(web_.requests().size() - before, 11u) << c.name;
      }
    }
  }
  RegisterLogHandler(nullptr, 0);
  SetDeviceIoctlRetryDelay(0);
  SetDeviceIoctlLimit(0);
  EXPECT_EQ(DeviceIoctlRetryDelay(), 1000u);
}

}  // namespace
}  // namespace zv::locate
