/*
 * Checks how the service turns the machine's address table into one request-sending thread per
 * usable interface. UpdateInterfaceThreads is driven with hand-made rows, ApplyInterfacesKey
 * filters rows by registry values, and the last test runs the whole service loop against a table
 * that changes under it. Sends replaces the sockets with counters, so a thread's activity shows as
 * a growing count for its address. Those counters are written by the interface threads and read by
 * the test, hence the mutex.
 */
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>

#include "device_tools/common/settings.h"
#include "device_tools/discovery/service_main.h"
#include "platform/registry.h"

using namespace zv::device;
using zv::platform::IpAddrRow;
using zv::platform::kIpAddrPrimary;

namespace {

constexpr auto HKLM = zv::platform::RegHive::LocalMachine;

IpAddrRow row(uint32_t hostOrder, uint16_t type = kIpAddrPrimary, uint32_t prefixMask = 0xFFFFFF00u) {
  IpAddrRow r;
  std::memset(&r, 0, sizeof(r));
  r.addr = htonl(hostOrder);
  r.mask = htonl(prefixMask);
  r.type = type;
  return r;
}

// Counts the requests each interface thread sends, without sockets.
struct Sends {
  std::mutex m;
  std::map<uint32_t, int> perAddress;
  // The send hook keeps a pointer to this object, so a Sends must outlive every thread started
  // with its hooks.
  InterfaceThreadHooks hooks() {
    InterfaceThreadHooks h;
    h.openReceivers = false;
    h.send = [this](const DiscoveryRequest&, uint32_t a) {
      std::lock_guard<std::mutex> g(m);
      ++perAddress[a];
      return true;
    };
    return h;
  }
  // An address that has never sent counts as 0, since the map creates the missing entry.
  int count(uint32_t hostOrder) {
    std::lock_guard<std::mutex> g(m);
    return perAddress[htonl(hostOrder)];
  }
};

std::string events() {
  std::ifstream in(zv::platform::eventLogFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ServiceMain, ThreadsOnlyForPrimaryAddressesOtherThanLoopback) {
  Sends sends;
  ResponseList table;
  InterfaceList list;
  std::vector<IpAddrRow> cache = {row(0x7F000001u, kIpAddrPrimary, 0xFF000000u), row(0x0A000001u),
                                  row(0x0A000005u, 0), row(0x0A010001u)};
  UpdateInterfaceThreads(list, cache, &table, sends.hooks());
  EXPECT_NE(list.Find(htonl(0x0A000001u)), nullptr);
  EXPECT_NE(list.Find(htonl(0x0A010001u)), nullptr);
  EXPECT_EQ(list.Find(htonl(0x0A000005u)), nullptr);  // secondary
  EXPECT_EQ(list.Find(htonl(0x7F000001u)), nullptr);
  // Threads start on their own time, so this waits until both have sent, for about four seconds at
  // most.
  for (int i = 0; i < 2000 && (sends.count(0x0A010001u) == 0 || sends.count(0x0A000001u) == 0); ++i) {
    zv::platform::sleepMillis(2);
  }
  EXPECT_GT(sends.count(0x0A000001u), 0);
  EXPECT_EQ(sends.count(0x7F000001u), 0);

  cache.erase(cache.begin() + 1);  // 10.0.0.1 goes away
  // The same call starts and ends threads: it compares the list with the rows, so a row that is
  // missing now ends its thread.
  UpdateInterfaceThreads(list, cache, &table, sends.hooks());
  EXPECT_EQ(list.Find(htonl(0x0A000001u)), nullptr);
  EXPECT_NE(list.Find(htonl(0x0A010001u)), nullptr);
  std::string log = events();
  EXPECT_NE(log.find("Network interface: 10.0.0.1 located!"), std::string::npos);
  EXPECT_NE(log.find("Network interface: 10.0.0.1 switched down!"), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.1 located"), std::string::npos);
  // An empty table must end the remaining thread too, leaving no entry in the list.
  cache.clear();
  UpdateInterfaceThreads(list, cache, &table, sends.hooks());
  EXPECT_EQ(list.First(), nullptr);
}

TEST(ServiceMain, InterfacesValueZeroRemovesTheRowAndReadsOneAfterwards) {
  auto reg = zv::platform::RegistryStore::machine();
  std::vector<IpAddrRow> cache = {row(0x0A000001u), row(0x0A000002u), row(0x0A000003u)};
  EXPECT_FALSE(ApplyInterfacesKey(cache));  // no key: skipped
  ASSERT_EQ(reg.createKey(HKLM, kInterfacesKey), 0);
  ASSERT_EQ(reg.setDword(HKLM, "Software\\Tessan Brannoc GmbH\\Zelvorn\\Interfaces", "10.0.0.2", 0), 0);
  ASSERT_EQ(reg.setString(HKLM, kInterfacesKey, "10.0.0.1", "0"), 0);
  ASSERT_EQ(reg.setDword(HKLM, kInterfacesKey, "10.0.0.3", 5), 0);
  uint8_t zero8[8] = {};
  ASSERT_EQ(reg.setValue(HKLM, kInterfacesKey, "10.0.0.1x", zv::platform::RegType::Binary, zero8, 4), 0);
  // A zero is set back to 1 even when its name matches no row.
  ASSERT_EQ(reg.setDword(HKLM, kInterfacesKey, "not an address", 0), 0);
  EXPECT_TRUE(ApplyInterfacesKey(cache));
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].addr, htonl(0x0A000001u));
  EXPECT_EQ(cache[1].addr, htonl(0x0A000003u));
  EXPECT_EQ(reg.queryDword(HKLM, kInterfacesKey, "10.0.0.2"), 1u);
  EXPECT_EQ(reg.queryDword(HKLM, kInterfacesKey, "not an address"), 1u);
  EXPECT_EQ(reg.queryDword(HKLM, kInterfacesKey, "10.0.0.3"), 5u);
  EXPECT_FALSE(ApplyInterfacesKey(cache));  // nothing is 0 any more
}

TEST(ServiceMain, FollowsTheAddressTable) {
  auto reg = zv::platform::RegistryStore::machine();
  ASSERT_EQ(reg.createKey(HKLM, kSettingsKey), 0);
  // Written before the service starts, so that the setting is already there when its thread runs.
  ASSERT_EQ(reg.setDword(HKLM, kSettingsKey, "Time Network Changes", 20), 0);
  Sends sends;
  std::mutex m;
  std::vector<IpAddrRow> table = {row(0x0A000001u)};
  std::atomic<int> reads{0};
  ServiceMain service;
  service.hooks = sends.hooks();
  service.addressTable = [&](std::vector<IpAddrRow>& out) {
    // The service calls this while the test may be adding a row, so both sides take the same
    // mutex.
    std::lock_guard<std::mutex> g(m);
    ++reads;
    out = table;
    return true;
  };
  ASSERT_TRUE(StartThreadServiceMain(&service));
  for (int i = 0; i < 2000 && sends.count(0x0A000001u) == 0; ++i) zv::platform::sleepMillis(5);
  EXPECT_GT(sends.count(0x0A000001u), 0);
  {
    std::lock_guard<std::mutex> g(m);
    table.push_back(row(0x0A000002u));
  }
  for (int i = 0; i < 2000 && sends.count(0x0A000002u) == 0; ++i) zv::platform::sleepMillis(5);
  EXPECT_GT(sends.count(0x0A000002u), 0);
  service.run = false;
  // The hooks and the table callback refer to locals of this test, so the thread must have ended
  // before they go out of scope.
  service.thread.wait(zv::platform::kInfinite);
  std::string log = events();
  EXPECT_NE(log.find("Application started!"), std::string::npos);
  EXPECT_NE(log.find("Service loop entry"), std::string::npos);
  EXPECT_NE(log.find("Network interfaces have been changed!"), std::string::npos);
  EXPECT_NE(log.find("ThreadServiceMain --> Thread Id = "), std::string::npos);
}
