// Many threads call the exported functions at once, in any order, against
// in-process devices on the fixed command port (run in a private network
// namespace) and an in-process stand-in for zelvornapp's mailslot server:
// lock and unlock the same serials, list during locks, query, and tear the
// library down and set it up again while device threads run. Meant to run
// under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/common/settings.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/mailslot_client.h"
#include "device_tools/locate/zelvornlocate.h"
#include "fake_device.h"
#include "fake_discovery.h"
#include "platform/mailslot.h"
#include "platform/registry.h"

namespace zv::locate {
namespace {

constexpr int kDevices = 6;  // serial 6 has no device behind its address

std::atomic<long> g_logLines{0};
void countLines(uint32_t, int, const char*) { ++g_logLines; }

TEST(LocatorStress, ExportedFunctionsFromManyThreads) {
  auto reg = platform::RegistryStore::machine();
  ASSERT_EQ(reg.createKey(platform::RegHive::LocalMachine, device::kSettingsKey), 0);
  reg.setDword(platform::RegHive::LocalMachine, device::kSettingsKey, "Time Lock Sign Host", 100);

  std::vector<std::unique_ptr<test::FakeDevice>> devices;
  for (int i = 0; i < kDevices - 1; ++i) {
    devices.push_back(std::make_unique<test::FakeDevice>("127.0.0." + std::to_string(i + 2), 7403));
    ASSERT_TRUE(devices.back()->ok()) << "device " << i;
  }
  // Device 2 refuses locks; device 4 answers late and sometimes not at all.
  devices[1]->setScript([](const device::NET_FRAME& f) {
    uint32_t id = f.id == 0 ? (device::kReplyRefused | f.id) : (device::kReplySuccess | f.id);
    return std::vector<test::ReplyPart>{{test::FakeDevice::frame(id)}};
  });
  std::atomic<int> tick{0};
  devices[3]->setScript([&](const device::NET_FRAME& f) {
    if (++tick % 7 == 0) return std::vector<test::ReplyPart>{};
    auto parts = test::FakeDevice::normalAnswer(f);
    parts[0].pauseBeforeMs = 30;
    return parts;
  });
  std::vector<device::DeviceRecord> records;
  for (int i = 0; i < kDevices; ++i) {
    char serial[16], address[20];
    std::snprintf(serial, sizeof(serial), "%08d", i + 1);
    std::snprintf(address, sizeof(address), "127.0.0.%d", i + 2);
    records.push_back(test::FakeDiscovery::Record(i == 4 ? "Other" : "Zelvorn", serial, address,
                                                  i % 2 == 0 ? "10100" : "00200"));
  }
  test::FakeDiscovery discovery(records);
  ASSERT_TRUE(discovery.ok());
  ASSERT_TRUE(Initialize());

  const std::set<ZV_DWORD> lockCodes = {0, 1, 3, 4, 5};
  std::atomic<bool> stop{false};
  std::mutex oldListUse;
  std::atomic<int> badCodes{0};
  std::atomic<long> calls{0};
  auto serialText = [](int n) {
    char s[16];
    std::snprintf(s, sizeof(s), "%08d", n);
    return std::string(s);
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      while (!stop) {
        std::string serial = serialText(1 + static_cast<int>(rng() % (kDevices + 1)));
        switch (rng() % 10) {
          case 0: {
            // The old-format list lives until the next GetDeviceList or
            // Deinitialize: a caller reading it keeps those calls apart.
            std::lock_guard<std::mutex> g(oldListUse);
            ZV_DWORD count = 0;
            DeviceResponse* list = nullptr;
            if (GetDeviceList(&count, &list) && count > 0) {
              volatile char c = list[count - 1].serial[7];
              (void)c;
            }
            break;
          }
          case 1: {
            if (NEW_DEVICE_ENTRY** b = GetNewDeviceList()) {
              for (size_t i = 0; b[i] != nullptr; ++i) {
                const auto* p = reinterpret_cast<const DEVICE_TAG_VALUE*>(b[i] + 1);
                while (p->tag != 0) ++p;
              }
              FreeNewDeviceList(b);
            }
            break;
          }
          case 2:
          case 3:
            if (lockCodes.count(LockDevice(serial.c_str())) == 0) ++badCodes;
            break;
          case 4:
          case 5:
            if (UnlockDevice(serial.c_str()) != 0) ++badCodes;
            break;
          case 6: {
            WLAN_INFO w;
            ZV_DWORD r = GetInfoWLAN(serial.c_str(), &w);
            if (r != 0 && r != 1 && r != 6) ++badCodes;
            break;
          }
          case 7: {
            int percent = 0;
            char text[16];
            ZV_DWORD r = UpdateStatus(serial.c_str(), &percent, text, sizeof(text));
            if (r != 0 && r != 6) ++badCodes;
            break;
          }
          case 8: {
            char text[64];
            ZV_DWORD size = static_cast<ZV_DWORD>(rng() % sizeof(text));
            ZV_DWORD r = GetError(text, &size);
            if (r != 0 && r != 7) ++badCodes;
            break;
          }
          default:
            SetApiLevel(static_cast<int>(rng() % 2));
            RegisterLogHandler(rng() % 2 ? &countLines : nullptr, 0);
            break;
        }
        ++calls;
      }
    });
  }
  // One thread tears the library down and sets it up again while the
  // others run.
  std::thread cycler([&] {
    for (int i = 0; i < 4 && !stop; ++i) {
      platform::sleepMillis(1500);
      std::lock_guard<std::mutex> g(oldListUse);
      Deinitialize();
      Initialize();
    }
  });
  platform::sleepMillis(8000);
  stop = true;
  cycler.join();
  for (auto& w : workers) w.join();
  RegisterLogHandler(nullptr, 0);

  EXPECT_EQ(badCodes, 0);
  EXPECT_GT(calls, 100);
  EXPECT_TRUE(Deinitialize());
  EXPECT_EQ(CLocator::Instance().RunningDeviceThreads(), 0);
  // Every device saw lock requests, and releases followed.
  for (int i : {0, 2}) {
    auto r = devices[static_cast<size_t>(i)]->requests();
    size_t locks = 0, releases = 0;
    for (const auto& f : r) {
      locks += f.id == 0;
      releases += f.id == 1;
    }
    EXPECT_GT(locks, 0u) << "device " << i;
    EXPECT_EQ(locks, releases) << "device " << i;
  }
}

}  // namespace
}  // namespace zv::locate
