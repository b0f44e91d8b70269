// The update notices to the tray window and the tray program's start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_tools/common/settings.h"
#include "device_tools/locate/tray_message.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/window_message.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

// The false result tells the caller that no tray window was there to take the notice. The test
// needs a session in which no window has this title.
TEST(TrayMessage, NoWindowSendsNothing) {
  EXPECT_FALSE(platform::findWindow(kTrayWindowTitle));
  EXPECT_FALSE(CTrayMessage::UpdateProgress(1, 10));
  EXPECT_FALSE(CTrayMessage::UpdateQuit(1));
}

// All three notices are sent before the first is read, so the window must queue them and keep
// their order. The serial travels in wParam and the value in lParam: the percentage 42, the 20000
// of the reboot notice, and 0 for quit, which has none.
TEST(TrayMessage, MessagesReachTheWindow) {
  platform::MessageWindow w;
  ASSERT_EQ(w.create(kTrayWindowTitle), 0);
  EXPECT_TRUE(platform::findWindow(kTrayWindowTitle));
  platform::MessageWindow second;
  EXPECT_NE(second.create(kTrayWindowTitle), 0);  // one window per title
  ASSERT_TRUE(CTrayMessage::UpdateProgress(12345678, 42));
  ASSERT_TRUE(CTrayMessage::UpdateReboot(12345678, 20000));
  ASSERT_TRUE(CTrayMessage::UpdateQuit(12345678));
  struct Want {
    uint32_t message;
    int64_t lParam;
  } want[] = {{1025, 42}, {1026, 20000}, {1028, 0}};
  for (const auto& wnt : want) {
    platform::WindowMessage m;
    ASSERT_TRUE(w.receive(m, 1000));
    EXPECT_EQ(m.message, wnt.message);
    EXPECT_EQ(m.wParam, 12345678);
    EXPECT_EQ(m.lParam, wnt.lParam);
  }
  platform::WindowMessage none;
  // A short wait shows that no fourth message was queued.
  EXPECT_FALSE(w.receive(none, 50));
  w.close();
  EXPECT_FALSE(platform::findWindow(kTrayWindowTitle));
}

// Goes through three states of the setting: no key, a path with no file behind it, and a script
// that can run.
TEST(TrayMessage, StartTrayFromTheSettings) {
  auto reg = platform::RegistryStore::machine();
  reg.deleteTree(platform::RegHive::LocalMachine, device::kSettingsKey);
  EXPECT_FALSE(CTrayMessage::StartTray());  // no key, nothing started
  auto dir = test::freshDir("tray");
  auto marker = dir / "tray.txt";
  auto script = dir / "tray.sh";
  {
    std::ofstream f(script);
    // The marker file proves that the script really ran, beyond what StartTray returns.
    f << "#!/bin/sh\necho started > " << zv::test::shellQuoted(marker.string()) << "\n";
  }
  // Without the execute permission the script could not be started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  reg.createKey(platform::RegHive::LocalMachine, device::kSettingsKey);
  reg.setString(platform::RegHive::LocalMachine, device::kSettingsKey, "zelvorntray", (dir / "missing").string());
  EXPECT_FALSE(CTrayMessage::StartTray());
  reg.setString(platform::RegHive::LocalMachine, device::kSettingsKey, "zelvorntray", script.string());
  EXPECT_TRUE(CTrayMessage::StartTray());
  // The script runs on its own, so the marker may appear after StartTray has returned; this waits
  // up to 100 times 20 ms, 2 seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) platform::sleepMillis(20);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The machine settings outlive the test, so the key is removed again.
  reg.deleteTree(platform::RegHive::LocalMachine, device::kSettingsKey);
}

}  // namespace
}  // namespace zv::locate
