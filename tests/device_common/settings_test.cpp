/*
 * Covers how settings are read from the machine registry, and the paired set-up and release of
 * mailslot security and the socket API. A missing key leaves the caller's fields as they are,
 * whereas a present key with an unusable value puts that field at its default. The second test
 * rewrites values under one key and reads them again into the same object, so its steps depend on
 * their order.
 */
#include <gtest/gtest.h>

#include "device_tools/common/mailslot_security.h"
#include "device_tools/common/settings.h"
#include "device_tools/common/socket_api.h"
#include "platform/registry.h"

using namespace zv::device;
using zv::platform::RegHive;
using zv::platform::RegistryStore;

TEST(Settings, MissingKeyKeepsEveryDefault) {
  Registry r;
  r.dwTimeRequest = 1;  // a preset of the caller stays
  EXPECT_FALSE(r.RetrieveValues());
  EXPECT_EQ(r.dwTimeRequest, 1u);
  EXPECT_EQ(r.dwTimeMaster, 60000u);
  EXPECT_EQ(ReadDebugViewSetting(), 0u);
  Registry d;
  EXPECT_EQ(d.dwTimeRequest, 5000u);
  EXPECT_EQ(d.dwTimeResponseValid, 10000u);
  EXPECT_EQ(d.dwTimeResponseValidStatic, 30000u);
  EXPECT_EQ(d.dwTimeRequestGapStatic, 5000u);
  EXPECT_EQ(d.dwTimeNetworkChanges, 1000u);
  EXPECT_EQ(d.dwTimeMulticastRequestAllowed, 0u);
  EXPECT_TRUE(d.iniFileStaticDevices.empty());
}

TEST(Settings, ValuesOfOtherTypesTakeTheirDefaults) {
  auto reg = RegistryStore::machine();
  const auto HKLM = RegHive::LocalMachine;
  // The key is named in another case than the reader uses.
  ASSERT_EQ(reg.createKey(HKLM, "SOFTWARE\\Tessan Brannoc GmbH\\Zelvorn\\Settings"), 0);
  ASSERT_EQ(reg.setDword(HKLM, kSettingsKey, "Time Request", 300), 0);
  // A number stored as text is not converted: dwTimeMaster takes 60000, not 2000, and the read as
  // a whole still succeeds.
  ASSERT_EQ(reg.setString(HKLM, kSettingsKey, "Time Master", "2000"), 0);
  ASSERT_EQ(reg.setDword(HKLM, kSettingsKey, "Time Multicast Request Allowed", 3000), 0);
  ASSERT_EQ(reg.setString(HKLM, kSettingsKey, "Zelvorn INI-File Static Devices", "/etc/s.ini"), 0);
  ASSERT_EQ(reg.setDword(HKLM, kSettingsKey, "DebugView", 1), 0);
  Registry r;
  ASSERT_TRUE(r.RetrieveValues());
  EXPECT_EQ(r.dwTimeRequest, 300u);
  EXPECT_EQ(r.dwTimeMaster, 60000u);
  EXPECT_EQ(r.dwTimeMulticastRequestAllowed, 3000u);
  EXPECT_EQ(r.iniFileStaticDevices, "/etc/s.ini");
  EXPECT_EQ(ReadDebugViewSetting(), 1u);

  ASSERT_EQ(reg.setString(HKLM, kSettingsKey, "Zelvorn INI-File Static Devices", std::string(1023, 'x')), 0);
  ASSERT_TRUE(r.RetrieveValues());
  EXPECT_EQ(r.iniFileStaticDevices.size(), 1023u);
  // One character past the longest accepted path of 1023. The value is dropped, not cut, and the
  // path from the previous read must not survive in r.
  ASSERT_EQ(reg.setString(HKLM, kSettingsKey, "Zelvorn INI-File Static Devices", std::string(1024, 'x')), 0);
  ASSERT_TRUE(r.RetrieveValues());
  EXPECT_TRUE(r.iniFileStaticDevices.empty());
  ASSERT_EQ(reg.setDword(HKLM, kSettingsKey, "Zelvorn INI-File Static Devices", 5), 0);
  ASSERT_TRUE(r.RetrieveValues());
  EXPECT_TRUE(r.iniFileStaticDevices.empty());
  ASSERT_EQ(reg.setString(HKLM, kSettingsKey, "DebugView", "1"), 0);
  EXPECT_EQ(ReadDebugViewSetting(), 0u);
}

TEST(MailslotSecurityAndSockets, OwnerOnlyNotInheritedAndBalanced) {
  MailslotSecurity sec;
  SecurityAttributes sa;
  ASSERT_TRUE(BuildMailslotSecurity(&sec, &sa));
  EXPECT_EQ(sa.nLength, 12u);
  EXPECT_EQ(sa.mode, 0600u);
  EXPECT_FALSE(sa.bInheritHandle);
  EXPECT_EQ(FreeMailslotSecurity(&sec), 1);
  EXPECT_FALSE(sec.built);
  // The count is compared with its value before the start, since other users in the process may
  // already hold the API.
  int before = WindowsSocketAPIUsers();
  ASSERT_TRUE(StartWindowsSocketAPI());
  EXPECT_EQ(WindowsSocketAPIUsers(), before + 1);
  StopWindowsSocketAPI();
  EXPECT_EQ(WindowsSocketAPIUsers(), before);
}
