// Random and mutated input from outside never makes the parsers read out of
// bounds or crash (run under ASan/UBSan).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fstream>
#include <random>

#include "device_tools/discovery/exchange.h"
#include "device_tools/discovery/multicast.h"
#include "platform/clock_source.h"
#include "platform/ini_profile.h"
#include "tests/support/test_support.h"

using namespace zv::device;

namespace {
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
}  // namespace

TEST(InputFuzz, DatagramsAndMailslotRequests) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Never advanced, so the table's view of time does not depend on how long the loop runs.
  zv::platform::ManualClock clock;
  ResponseList table(clock);
  auto good = BuildMailslotRequest("", "GETINFO");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  for (int i = 0; i < 3000; ++i) {
    size_t n = rng() % 400;
    std::vector<uint8_t> m = randomBytes(rng, n);
    // The head written below fills exactly bytes 0 to 15, hence the minimum of 16. Its length
    // field is either 159 or the true size, so the two can disagree.
    if (i % 3 == 0 && n >= 16) {  // mostly well-formed heads, random tails
      PutBE32(m.data(), rng() % 2 ? 159 : static_cast<uint32_t>(n));
      std::memcpy(m.data() + 4, "Zelvorn", 8);
      std::memcpy(m.data() + 12, "100", 4);
    }
    // Exact-size copies, so ASan sees any read beyond the message.
    std::vector<uint8_t> exact(m.begin(), m.end());
    const uint8_t* p = exact.empty() ? nullptr : exact.data();
    if (p != nullptr) {
      ParseDeviceResponse(p, reinterpret_cast<sockaddr*>(&from), sizeof(from), exact.size(), &table, 0);
      IsDiscoveryRequest(p, exact.size(), kDeviceTag);
      HandleExchangeRequest(p, exact.size(), table);
    }
    // Takes a strict prefix of a valid request, from nothing up to one byte short, so cuts fall in
    // every field over the run.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(rng() % good.size()));
    if (!cut.empty()) HandleExchangeRequest(cut.data(), cut.size(), table);
  }
  const DeviceRecord* r = nullptr;
  uint32_t n = table.GetDevices(&r);
  for (uint32_t i = 0; i < n; ++i) {
    // The bounds also show that the stored text is terminated, whatever bytes the datagram held.
    EXPECT_LE(std::strlen(r[i].serial), 8u);
    EXPECT_LE(std::strlen(r[i].alias), 25u);
  }
}

TEST(InputFuzz, IniFiles) {
  std::mt19937 rng(99);
  auto dir = zv::test::freshDir("inifuzz");
  for (int i = 0; i < 200; ++i) {
    auto bytes = randomBytes(rng, rng() % 600);
    for (auto& b : bytes) {
      // About one byte in four becomes a character with meaning in INI syntax, so sections and
      // keys turn up often enough to get past the first checks.
      if (rng() % 4 == 0) b = "[]=;\n\r \""[rng() % 8];
    }
    std::string name = "f";
    name += std::to_string(i);
    name += ".ini";
    auto file = dir / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Section names found in the noise are fed back into the lookup, so odd names are tried as
    // well as odd contents.
    for (const auto& s : zv::platform::iniSectionNames(file)) {
      // A missing key is a normal result here; a value that is found must respect the limit of 199
      // characters.
      auto v = zv::platform::iniString(file, s, "IpAddress", 199);
      if (v) {
        EXPECT_LE(v->size(), 199u);
      }
    }
  }
}
