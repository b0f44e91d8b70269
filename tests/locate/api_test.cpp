// The exported functions that need no device: errors, registration,
// start-up and the codes for serials that are not listed or not locked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_tools/common/settings.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/registration.h"
#include "device_tools/locate/zelvornlocate.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

// Calls the locator's exported functions directly and checks their return codes against the state
// they share, namely the CLocator singleton, the machine registry and the in-use mutex. Tests
// write the registry values that the functions read and take out those that would disturb a later
// start. Initialize and Deinitialize belong together: the mutex exists between them, and a second
// Deinitialize returns false.
constexpr auto HKLM = platform::RegHive::LocalMachine;

// The size is the room on the way in and the length with the NUL on the way out. The 26 characters
// need 27: with 26 the call returns 7 and leaves size alone, with 27 it succeeds. A null buffer or
// size also gives 7.
TEST(LocatorApi, GetErrorNeedsRoomForTheNul) {
  CLocator& l = CLocator::Instance();
  l.SetLastErrorText("Registry settings corrupt!");  // 26 characters
  char buf[64];
  ZV_DWORD size = 26;
  EXPECT_EQ(GetError(buf, &size), 7u);
  EXPECT_EQ(size, 26u);
  size = 27;
  EXPECT_EQ(GetError(buf, &size), 0u);
  EXPECT_EQ(size, 27u);
  EXPECT_STREQ(buf, "Registry settings corrupt!");
  size = 64;
  EXPECT_EQ(GetError(buf, &size), 0u);  // reading does not clear it
  EXPECT_EQ(size, 27u);
  EXPECT_EQ(GetError(nullptr, &size), 7u);
  EXPECT_EQ(GetError(buf, nullptr), 7u);
  std::string longText(2000, 'x');
  l.SetLastErrorText(longText.c_str());
  std::vector<char> big(2048);
  size = 2048;
  EXPECT_EQ(GetError(big.data(), &size), 0u);
  // The count includes the NUL, so the 2000 characters were cut to 1023.
  EXPECT_EQ(size, 1024u);
}

// None of these calls needs Initialize or valid pointers. SetApiLevel hands back the level it was
// given.
TEST(LocatorApi, FixedAnswers) {
  EXPECT_EQ(GetRunningModules(nullptr, nullptr, nullptr, nullptr, nullptr), 9u);
  EXPECT_EQ(SetApiLevel(3), 3);
  EXPECT_EQ(SetApiLevel(0), 0);
  EXPECT_EQ(RegisterLogHandler(nullptr, 5), 0u);
}

// Unregistering must succeed even with nothing registered. Registering stores the path of an
// existing library and a DUMMY module entry; unregistering removes both but keeps the Module
// Versions key above DUMMY, where other entries may stand.
TEST(LocatorApi, RegisterAndUnregister) {
  auto reg = platform::RegistryStore::machine();
  EXPECT_EQ(DllUnregisterServer(), ZV_S_OK);  // nothing there yet
  ASSERT_EQ(DllRegisterServer(), ZV_S_OK);
  auto lib = reg.queryString(HKLM, kProductKey, "Library");
  ASSERT_TRUE(lib.has_value());
  EXPECT_TRUE(std::filesystem::exists(*lib)) << *lib;
  // Written in capitals here and as "Software" below; registry key names ignore case, so both mean
  // the same key.
  const char* entry = "SOFTWARE\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions\\DUMMY\\1.0.0";
  EXPECT_EQ(reg.queryDword(HKLM, entry, "Image Boot Timeout"), 20000u);
  EXPECT_EQ(reg.queryString(HKLM, entry, "Image File"), "c:\\zelvorn-package\\dummy-image.tgz");
  EXPECT_EQ(reg.queryString(HKLM, entry, "Module File"), "c:\\zelvorn-package\\dummy-module.tgz");
  EXPECT_EQ(reg.queryString(HKLM, entry, "Image Version"), "0");
  EXPECT_EQ(reg.queryString(HKLM, entry, "Module Version"), "0");
  EXPECT_EQ(DllUnregisterServer(), ZV_S_OK);
  EXPECT_FALSE(reg.queryString(HKLM, kProductKey, "Library").has_value());
  EXPECT_FALSE(reg.keyExists(HKLM, "Software\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions\\DUMMY"));
  EXPECT_TRUE(reg.keyExists(HKLM, "Software\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions"));
}

// The version comes from the file that the Library value names, not from the registry itself. A
// path without a file gives an empty string.
TEST(LocatorApi, PackageVersionFromTheLibraryFile) {
  auto reg = platform::RegistryStore::machine();
  ASSERT_EQ(reg.createKey(HKLM, kProductKey), 0);
  auto so = test::library("libzelvornlocate.so");
  ASSERT_TRUE(std::filesystem::exists(so));
  reg.setString(HKLM, kProductKey, "Library", so.string());
  EXPECT_EQ(PackageVersion(), "1.0.0.0");
  reg.setString(HKLM, kProductKey, "Library", "/nonexistent/lib.so");
  EXPECT_EQ(PackageVersion(), "");
  reg.deleteValue(HKLM, kProductKey, "Library");
}

TEST(LocatorApi, LifecycleWithoutDiscovery) {
  auto reg = platform::RegistryStore::machine();
  // An earlier run may have left the key, and with it Initialize could start a program and wait.
  reg.deleteTree(HKLM, device::kSettingsKey);
  // No Settings key: nothing is started and nothing waited for.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Initialize());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(platform::NamedMutex::exists(kInUseMutex));
  // A value no call would produce by chance, to show that a failed GetDeviceList leaves count
  // untouched.
  ZV_DWORD count = 99;
  DeviceResponse* list = nullptr;
  EXPECT_FALSE(GetDeviceList(&count, &list));  // no zelvornapp
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(GetNewDeviceList(), nullptr);
  // Locking an unknown or null serial fails with 3, while unlocking one counts as done and returns
  // 0.
  EXPECT_EQ(LockDevice("00000001"), 3u);
  EXPECT_EQ(LockDevice(nullptr), 3u);
  EXPECT_EQ(UnlockDevice("00000001"), 0u);
  EXPECT_EQ(UnlockDevice(nullptr), 0u);
  WLAN_INFO info;
  EXPECT_EQ(GetInfoWLAN("1", &info), 6u);
  int percent = 0;
  char text[8];
  EXPECT_EQ(UpdateStatus("1", &percent, text, sizeof(text)), 6u);
  EXPECT_TRUE(Deinitialize());
  EXPECT_FALSE(platform::NamedMutex::exists(kInUseMutex));
  EXPECT_FALSE(Deinitialize());  // sockets were not started
}

// A shell script stands in for the program and writes its arguments to a marker file, which proves
// both that it was started and how.
TEST(LocatorApi, InitializeStartsZelvornappWithDynamic) {
  auto dir = test::freshDir("start");
  auto marker = dir / "started.txt";
  auto script = dir / "fake_zelvornapp.sh";
  {
    // The enclosing block closes the stream, so the script is complete before Initialize runs it.
    std::ofstream f(script);
    f << "#!/bin/sh\necho \"$@\" > " << zv::test::shellQuoted(marker.string()) << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto reg = platform::RegistryStore::machine();
  ASSERT_EQ(reg.createKey(HKLM, device::kSettingsKey), 0);
  reg.setString(HKLM, device::kSettingsKey, "zelvornapp", script.string());
  reg.setDword(HKLM, device::kSettingsKey, "Time Multicast Request Allowed", 1);
  // Initialize must block for at least these 300 milliseconds, which the check after it measures.
  reg.setDword(HKLM, device::kSettingsKey, "Time Init Wait", 300);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Initialize());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // The script runs as a process of its own and may finish later than Initialize, so this polls
  // for up to 100 times 20 ms, or two seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) platform::sleepMillis(20);
  std::ifstream in(marker);
  std::string args;
  std::getline(in, args);
  // The script echoes all its arguments, so equality also rules out any further ones.
  EXPECT_EQ(args, "/dynamic");
  EXPECT_TRUE(Deinitialize());
  // Takes the script's path out of the registry so that no later Initialize starts it.
  reg.deleteTree(HKLM, device::kSettingsKey);
}

}  // namespace
}  // namespace zv::locate
