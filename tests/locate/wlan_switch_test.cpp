// The WLAN settings read and the mode switch against a scripted device: its
// web interface is a scripted HTTP server on loopback, the air the PC's WLAN
// sees is the Native Wi-Fi stand-in's air file, and the device list that the
// switch searches is the scripted device as a PC on that air would find it.
// The switch's deadlines run on a manual clock that its sleeps move on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "device_tools/common/settings.h"
#include "device_tools/locate/wlan_switch.h"
#include "device_tools/locate/zelvornlocate.h"
#include "fake_discovery.h"
#include "fake_http.h"
#include "platform/locked_file.h"
#include "platform/native_wifi.h"
#include "platform/registry.h"
#include "platform/zelvorn_root.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

using nlohmann::json;
using test::HttpAnswer;
using test::HttpRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace wifi = platform::wifi;

constexpr const char* kIface = "{0c1d2e3f-0000-4000-8000-000000000001}";

// The value of a plain field of a multipart body, or "" without one.
std::string formField(const std::string& body, const std::string& name) {
  std::string head = "name=\"" + name + "\"\r\n\r\n";
  size_t b = body.find(head);
  if (b == std::string::npos) return "";
  b += head.size();
  return body.substr(b, body.find("\r\n", b) - b);
}

std::string requestPath(const HttpRequest& r) {
  std::string line = r.head.substr(0, r.head.find("\r\n"));
  size_t b = line.find(' ') + 1;
  return line.substr(b, line.find(' ', b) - b);
}

void writeAir(const json& air) {
  platform::ensureDir(wifi::airFile().parent_path());
  ASSERT_TRUE(platform::writeFileAtomically(wifi::airFile(), air.dump(), 0644));
}

json readAir() {
  std::string text;
  platform::readWholeFile(wifi::airFile(), text);
  return json::parse(text);
}

// A device with its WLAN settings and modes; what it does with a switch
// request is scripted by its faults.
struct ScriptedVci {
  std::mutex lock;
  std::map<std::string, std::string> settings = {
      {"Mode", "WLAN.AP"},           {"WLAN.AP.SSID", "ZV-00000001"}, {"WLAN.AP.PSK", "s3cret pass"},
      {"WLAN.Inf.SSID", "Workshop"}, {"WLAN.Inf.Cert.Expires", "2027-01-31"},
      {"WLAN.AP.Country", "DE"},     {"WLAN.Inf.Country", "DE"},      {"WLAN.AP.Enabled", "true"},
      {"WLAN.Inf.Enabled", "true"}};
  bool noAck = false;         // the switch request answers without an Ack
  std::string ack = "7f3a";   // the Ack it answers with
  bool staysInOldMode = false;
  bool vanishes = false;      // after the request it is found nowhere
  bool acked = false;
  std::string hangOn;         // "settings", "switch" or "ack": accepted, never answered

  std::string network() {  // the network the device is on
    return settings["Mode"] == "WLAN.Inf" ? settings["WLAN.Inf.SSID"] : settings["WLAN.AP.SSID"];
  }

  static HttpAnswer hung() {
    HttpAnswer a;
    a.stopReading = true;
    return a;
  }

  HttpAnswer serve(const HttpRequest& r) {
    std::lock_guard<std::mutex> g(lock);
    std::string path = requestPath(r);
    const std::string stage = path == "/ioctl/GetWlanSettings"    ? "settings"
                              : !formField(r.body, "Ack").empty() ? "ack"
                                                                  : "switch";
    if (stage == hangOn) return hung();
    if (path == "/ioctl/GetWlanSettings") {
      std::string body;
      for (const auto& [k, v] : settings) body += k + "=" + v + "\r\n";
      return {200, body};
    }
    if (path != "/ioctl/WlanModeSwitch") return {404, "not found"};
    if (!formField(r.body, "Ack").empty()) {
      acked = true;
      return {200, "OK\r\n"};
    }
    if (noAck) return {200, "Error=refused\r\n"};
    std::string mode = formField(r.body, "Mode");
    if (!staysInOldMode) {
      // Its access point leaves or joins the air with the mode.
      json air = readAir();
      auto& nets = air["networks"];
      for (size_t i = 0; i < nets.size(); ++i) {
        if (nets[i]["ssid"] == settings["WLAN.AP.SSID"]) nets.erase(i--);
      }
      if (mode == "WLAN.AP") nets.push_back({{"ssid", settings["WLAN.AP.SSID"]}, {"owner", "device"}});
      writeAir(air);
      settings["Mode"] = mode;
    }
    return {200, "Ack=" + ack + "\r\n"};
  }

  // As a PC on the air finds it: only on the network it is on.
  bool find(device::DeviceRecord& r) {
    std::lock_guard<std::mutex> g(lock);
    if (vanishes) return false;
    wifi::Handle h = nullptr;
    uint32_t v = 0;
    wifi::openHandle(2, &v, &h);
    wifi::ConnectionAttributes* c = nullptr;
    bool on = wifi::queryCurrentConnection(h, kIface, &c) == 0 && c->state == wifi::kConnected && c->ssid == network();
    if (c != nullptr) wifi::freeMemory(c);
    wifi::closeHandle(h);
    if (!on) return false;
    r = test::FakeDiscovery::Record("Zelvorn", "00000001", "127.0.0.1",
                                    settings["Mode"] == "WLAN.Inf" ? "00200" : "00100");
    return true;
  }
};

class WlanSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegistryStore::machine().deleteTree(platform::RegHive::LocalMachine, device::kSettingsKey);
    std::filesystem::remove_all(wifi::airFile().parent_path());
    std::filesystem::remove_all(wifi::profileStoreFile(kIface).parent_path());
    std::string address = "127.0.0.1:" + std::to_string(web_.port());
    discovery_ = std::make_unique<test::FakeDiscovery>(
        std::vector<device::DeviceRecord>{test::FakeDiscovery::Record("Zelvorn", "00000001", address.c_str())});
    ASSERT_TRUE(discovery_->ok());
    ASSERT_TRUE(Initialize());
    NEW_DEVICE_ENTRY** list = GetNewDeviceList();
    ASSERT_NE(list, nullptr);
    FreeNewDeviceList(list);
    web_.setScriptWithBody([this](const HttpRequest& r) { return vci_.serve(r); });
    // The PC sees the device's access point and the workshop network and is
    // on the access point.
    writeAir({{"radio", true},
              {"interfaces", {{{"guid", kIface}, {"description", "Test WLAN"}}}},
              {"networks", {{{"ssid", "ZV-00000001"}, {"owner", "device"}}, {{"ssid", "Workshop"}}, {{"ssid", "Cafe"}}}}});
    setPcProfile("Workshop");
    setPcProfile("Cafe");
    setPcProfile("ZV-00000001");
    connectPc("ZV-00000001");
  }
  void TearDown() override {
    Deinitialize();
    discovery_.reset();
  }

  void setPcProfile(const std::string& ssid) {
    wifi::Handle h = nullptr;
    uint32_t v = 0;
    ASSERT_EQ(wifi::openHandle(2, &v, &h), 0u);
    ASSERT_EQ(wifi::setProfile(h, kIface, wifi::ProfileScope::AllUsers, ApProfileXml(ssid, "key of " + ssid), true), 0u);
    wifi::closeHandle(h);
  }
  void connectPc(const std::string& profile) {
    json air = readAir();
    air["interfaces"][0]["connection"] = {{"profile", profile}, {"ssid", profile}, {"since_ms", 0}};
    writeAir(air);
  }
  std::string pcNetwork() {
    json c = readAir()["interfaces"][0].value("connection", json::object());
    return c.value("ssid", "");
  }
  std::string lastError() {
    char text[256] = {0};
    ZV_DWORD size = sizeof(text);
    GetError(text, &size);
    return text;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : web_.requests()) out.push_back(requestPath(r));
    return out;
  }

  WlanSwitchEnv env() {
    WlanSwitchEnv e = DefaultWlanSwitchEnv();
    e.clock = &clock_;
    e.sleepMs = [this](uint32_t ms) { clock_.advance(ms); };
    e.findDevice = [this](const char*, device::DeviceRecord& r) { return vci_.find(r); };
    return e;
  }
  // The library's own ioctls, each first shown to `watch` with its stage
  // ("settings", "switch" or "ack") and its limit.
  WlanSwitchEnv watchedEnv(std::function<void(const std::string& stage, uint32_t limit)> watch) {
    WlanSwitchEnv e = env();
    auto real = e.ioctl;
    e.ioctl = [real, watch](const char* serial, const char* name, const Pairs& in, Pairs& out, uint32_t limit) {
      watch(std::string(name) == "GetWlanSettings" ? "settings" : in.at(0).first == "Ack" ? "ack" : "switch", limit);
      return real(serial, name, in, out, limit);
    };
    return e;
  }
  // The device in access-point mode again, its network in the air, the PC on it.
  void backInAccessPointMode() {
    json air = readAir();
    air["networks"] = {{{"ssid", "ZV-00000001"}, {"owner", "device"}}, {{"ssid", "Workshop"}}, {{"ssid", "Cafe"}}};
    writeAir(air);
    connectPc("ZV-00000001");
    std::lock_guard<std::mutex> g(vci_.lock);
    vci_.settings["Mode"] = "WLAN.AP";
  }
  ZV_DWORD runSwitch(bool infrastructure, int timeout) {
    CWlanSwitch sw(env());
    return SetWlanError(sw.SwitchWlanMode("00000001", infrastructure, timeout));
  }

  test::FakeHttp web_;
  std::unique_ptr<test::FakeDiscovery> discovery_;
  ScriptedVci vci_;
  platform::ManualClock clock_;
};

TEST_F(WlanSwitchTest, SettingsThatStopTheSwitchBeforeItStarts) {
  struct Case {
    const char* name;
    const char* value;  // null: the name is missing
    ZV_DWORD code;
    const char* text;
  } cases[] = {
      {"WLAN.AP.Country", "", 12, "WLAN county settings not set, see VCI web interface"},
      {"WLAN.Inf.Country", nullptr, 12, "WLAN county settings not set, see VCI web interface"},
      {"WLAN.AP.Enabled", "false", 4, "VCI WLAN access point not activated, see VCI web interface"},
      {"WLAN.Inf.Enabled", "TRUE", 5, "VCI WLAN infrastructure not activated, see VCI web interface"},
      {"Mode", "Dock", 13, "WLAN switching on base station not allowed"},
      {"Mode", "WLAN.Mesh", 3, "no WLAN module in VCI"},
      {"Mode", nullptr, 15, "other error"},
      {"WLAN.AP.SSID", "", 15, "other error"},
      {"WLAN.AP.PSK", nullptr, 15, "other error"},
      {"WLAN.Inf.SSID", "Work\x01shop", 15, "other error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(missing)"));
    ScriptedVci fresh;
    {
      std::lock_guard<std::mutex> g(vci_.lock);
      vci_.settings = fresh.settings;
      if (c.value != nullptr) vci_.settings[c.name] = c.value;
      else vci_.settings.erase(c.name);
    }
    size_t before = web_.requests().size();
    EXPECT_EQ(SwitchWlanMode("00000001", 1, 5), c.code);
    EXPECT_EQ(lastError(), c.text);
    EXPECT_EQ(web_.requests().size(), before + 1);  // the settings request only
  }
}

TEST_F(WlanSwitchTest, AlreadyInTheWantedModeAfterTheSettingsRequestOnly) {
  vci_.settings["Mode"] = "WLAN.Inf";
  EXPECT_EQ(SwitchWlanMode("00000001", 1, 5), 0u);
  vci_.settings["Mode"] = "WLAN.AP";
  EXPECT_EQ(SwitchWlanMode("1", 0, 5), 0u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/ioctl/GetWlanSettings", "/ioctl/GetWlanSettings"}));
}

TEST_F(WlanSwitchTest, DeviceNotListedOrItsWebInterfaceFailing) {
  EXPECT_EQ(SwitchWlanMode("00000002", 1, 5), 3u);
  EXPECT_EQ(lastError(), "no WLAN module in VCI");
  web_.setScript([](const HttpRequest&) { return HttpAnswer{500, "broken"}; });
  EXPECT_EQ(SwitchWlanMode("00000001", 1, 5), 1u);
  EXPECT_EQ(lastError(), "PC WLAN not available or not activated");
}

TEST_F(WlanSwitchTest, ToInfrastructureFromAnotherNetworkSendsNoSwitchRequest) {
  connectPc("Cafe");
  EXPECT_EQ(runSwitch(true, 5), 8u);
  EXPECT_EQ(lastError(), "VCI access point and active PC configuration don't match");
  EXPECT_EQ(paths(), std::vector<std::string>{"/ioctl/GetWlanSettings"});
  json air = readAir();  // PC not connected at all: 15, nothing sent either
  air["interfaces"][0].erase("connection");
  writeAir(air);
  EXPECT_EQ(runSwitch(true, 5), 15u);
  EXPECT_EQ(paths().size(), 2u);
}

TEST_F(WlanSwitchTest, RadioOffOrNoWlanGivesOneBothWays) {
  json air = readAir();
  air["radio"] = false;
  writeAir(air);
  EXPECT_EQ(runSwitch(true, 5), 1u);
  EXPECT_EQ(lastError(), "PC WLAN not available or not activated");
  vci_.settings["Mode"] = "WLAN.Inf";
  EXPECT_EQ(runSwitch(false, 5), 1u);
  std::filesystem::remove(wifi::airFile());  // no WLAN interface at all
  EXPECT_EQ(runSwitch(false, 5), 1u);
  for (const auto& p : paths()) EXPECT_EQ(p, "/ioctl/GetWlanSettings");
}

TEST_F(WlanSwitchTest, ToInfrastructureAndBack) {
  uint64_t t0 = clock_.nowMs();
  EXPECT_EQ(runSwitch(true, 5), 0u);
  EXPECT_EQ(pcNetwork(), "Workshop");
  EXPECT_TRUE(vci_.acked);
  auto r = web_.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(formField(r[1].body, "Mode"), "WLAN.Inf");
  EXPECT_EQ(formField(r[1].body, "Timeout"), "5");
  EXPECT_EQ(formField(r[2].body, "Ack"), "7f3a");
  EXPECT_LT(clock_.nowMs() - t0, 5000u);

  vci_.acked = false;
  EXPECT_EQ(runSwitch(false, 5), 0u);
  EXPECT_EQ(pcNetwork(), "ZV-00000001");
  EXPECT_TRUE(vci_.acked);
  r = web_.requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(formField(r[4].body, "Mode"), "WLAN.AP");
}

// A web interface that stops answering at any request of the switch: the
// request ends within the switch's own time-out and the switch with the
// code of that step.
TEST_F(WlanSwitchTest, HungWebInterfaceEndsWithinTheSwitchTimeOut) {
  struct Case {
    const char* hangOn;
    ZV_DWORD result;
    const char* network;  // where the PC ends up
  } cases[] = {
      {"settings", 1, "ZV-00000001"},
      {"switch", 15, "ZV-00000001"},
      // An acknowledgement that never went through is no switch: the PC
      // goes back to the access point (this device never returns to it, so
      // the way back ends without the device).
      {"ack", 10, "ZV-00000001"},
  };
  for (const Case& c : cases) {
    connectPc("ZV-00000001");
    {
      // The server may still be ending the last case's hung request.
      std::lock_guard<std::mutex> g(vci_.lock);
      vci_.settings["Mode"] = "WLAN.AP";
      vci_.hangOn = c.hangOn;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [this] { return runSwitch(true, 1); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.hangOn;
    EXPECT_EQ(result.get(), c.result) << c.hangOn;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << c.hangOn;
    EXPECT_EQ(pcNetwork(), c.network) << c.hangOn;
  }
}

// Requests that take all the time they are given (on the switch's clock):
// the settings, the switch request and following the device share one
// time-out from the start, going back has a second, so the whole switch
// ends within twice its time-out.
TEST_F(WlanSwitchTest, SwitchTimeOutBoundsTheWholeSwitch) {
  struct Call {
    std::string stage;
    uint64_t at;
    uint32_t limit;
  };
  struct Case {
    const char* slow;  // the request that uses up its limit
    ZV_DWORD result;
    std::vector<std::string> stages;  // the requests sent
  } cases[] = {
      {"settings", 15, {"settings"}},  // no time left for a switch request
      {"switch", 10, {"settings", "switch"}},  // nothing left to follow; the device is gone
  };
  for (const Case& c : cases) {
    backInAccessPointMode();
    std::vector<Call> calls;
    const uint64_t t0 = clock_.nowMs();
    CWlanSwitch sw(watchedEnv([&](const std::string& stage, uint32_t limit) {
      calls.push_back({stage, clock_.nowMs(), limit});
      if (stage == c.slow) clock_.advance(limit);
    }));
    EXPECT_EQ(sw.SwitchWlanMode("00000001", true, 4), c.result) << c.slow;
    std::vector<std::string> stages;
    for (const Call& call : calls) {
      stages.push_back(call.stage);
      EXPECT_LE(call.at + call.limit, t0 + 4000) << c.slow << " " << call.stage;  // ends by the first time-out
    }
    EXPECT_EQ(stages, c.stages) << c.slow;
    EXPECT_LE(clock_.nowMs() - t0, 2 * 4000u + 300u) << c.slow;
  }
}

// What the switch's requests may take: what is left of its time-out, which
// may be longer than one attempt's bound (the attempts then keep their own
// bound and the retries go on); without a time-out no call limit at all,
// so that each request keeps its attempts' bound and its retries in full.
TEST_F(WlanSwitchTest, RequestLimitsFollowTheSwitchTimeOut) {
  struct Case {
    int timeout;
    uint32_t firstLimit;
  } cases[] = {{0, 0}, {30, 30000}, {4, 4000}};
  for (const Case& c : cases) {
    backInAccessPointMode();
    std::vector<uint32_t> limits;
    CWlanSwitch sw(watchedEnv([&](const std::string&, uint32_t limit) { limits.push_back(limit); }));
    sw.SwitchWlanMode("00000001", true, c.timeout);
    ASSERT_GE(limits.size(), 2u) << c.timeout;  // the settings and the switch request
    EXPECT_EQ(limits[0], c.firstLimit) << c.timeout;
    for (uint32_t limit : limits) {
      if (c.timeout == 0) {
        EXPECT_EQ(limit, 0u);
      } else {
        EXPECT_GE(limit, 1u);
      }
    }
  }
}

TEST_F(WlanSwitchTest, AccessPointProfileIsEscapedAndOwnerOnly) {
  vci_.settings["Mode"] = "WLAN.Inf";
  vci_.settings["WLAN.AP.SSID"] = "ZV<&\"'>";
  vci_.settings["WLAN.AP.PSK"] = "p&ss</keyMaterial><x>";
  connectPc("Workshop");
  EXPECT_EQ(runSwitch(false, 5), 0u);
  EXPECT_EQ(pcNetwork(), "ZV<&\"'>");
  wifi::Handle h = nullptr;
  uint32_t v = 0;
  ASSERT_EQ(wifi::openHandle(2, &v, &h), 0u);
  wifi::ProfileDocument* doc = nullptr;
  ASSERT_EQ(wifi::getProfile(h, kIface, "ZV<&\"'>", &doc), 0u);
  std::string xml = doc->xml;
  wifi::freeMemory(doc);
  wifi::closeHandle(h);
  EXPECT_NE(xml.find("<name>ZV&lt;&amp;&quot;&apos;&gt;</name>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<keyMaterial>p&amp;ss&lt;/keyMaterial&gt;&lt;x&gt;</keyMaterial>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(wifi::profileStoreFile(kIface).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    std::string file = (wifi::airFile().parent_path() / "profile.xml").string();
    std::ofstream(file) << xml;
    EXPECT_EQ(std::system(("xmllint --noout " + zv::test::shellQuoted(file)).c_str()), 0);
  }
}

TEST_F(WlanSwitchTest, ProfileDocumentAsTheDeviceNeedsIt) {
  std::string xml = ApProfileXml(std::string(45, 'S'), std::string(120, 'k'));
  const char* order[] = {"<?xml version=\"1.0\"?>",
                         "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">",
                         "<name>",
                         "<SSIDConfig>", "<SSID>", "<name>", "<connectionType>ESS</connectionType>",
                         "<connectionMode>manual</connectionMode>", "<MSM>", "<security>", "<authEncryption>",
                         "<authentication>WPA2PSK</authentication>", "<encryption>AES</encryption>",
                         "<useOneX>false</useOneX>", "<sharedKey>", "<keyType>passPhrase</keyType>",
                         "<protected>false</protected>", "<keyMaterial>"};
  size_t at = 0;
  for (const char* part : order) {
    size_t next = xml.find(part, at);
    ASSERT_NE(next, std::string::npos) << part;
    at = next + 1;
  }
  EXPECT_NE(xml.find("<name>" + std::string(39, 'S') + "</name>"), std::string::npos);
  EXPECT_EQ(xml.find(std::string(40, 'S')), std::string::npos);
  EXPECT_NE(xml.find("<keyMaterial>" + std::string(99, 'k') + "</keyMaterial>"), std::string::npos);
  EXPECT_EQ(CutText("ab\xc3\xa9", 3), "ab");  // no half character
  EXPECT_EQ(CutText(std::string(6, '\x80'), 4), std::string(4, '\x80'));  // not UTF-8: cut as it stands
}

TEST_F(WlanSwitchTest, NewModeNeverShowsTwoTimeOutsThenBack) {
  vci_.staysInOldMode = true;  // acknowledges the request, never switches
  uint64_t t0 = clock_.nowMs();
  EXPECT_EQ(runSwitch(true, 3), 9u);
  EXPECT_EQ(lastError(), "WLAN mode switch failed, switch back success");
  EXPECT_GE(clock_.nowMs() - t0, 3000u);
  EXPECT_EQ(pcNetwork(), "ZV-00000001");
  EXPECT_FALSE(vci_.acked);

  // Found in neither mode: the second time-out ends it with 10.
  vci_.vanishes = true;
  t0 = clock_.nowMs();
  EXPECT_EQ(runSwitch(true, 3), 10u);
  EXPECT_EQ(lastError(), "WLAN mode switch failed, switch back failed");
  EXPECT_GE(clock_.nowMs() - t0, 6000u);
}

TEST_F(WlanSwitchTest, ToInfrastructureWithoutAPcProfileStaysAndGoesBack) {
  std::filesystem::remove(wifi::profileStoreFile(kIface));
  setPcProfile("ZV-00000001");
  // The device moves, the PC cannot follow: the device is not found; the PC
  // reconnects to the access point, which is gone: 10.
  EXPECT_EQ(runSwitch(true, 2), 10u);
}

TEST_F(WlanSwitchTest, RefusedOrMalformedSwitchAnswers) {
  vci_.noAck = true;
  EXPECT_EQ(runSwitch(true, 5), 15u);
  EXPECT_EQ(lastError(), "other error");
  vci_.noAck = false;
  vci_.ack = "1;FILE=/etc/passwd";  // would add a file part when echoed
  EXPECT_EQ(runSwitch(true, 5), 15u);
  for (const auto& r : web_.requests()) EXPECT_EQ(formField(r.body, "Ack"), "");
  EXPECT_EQ(pcNetwork(), "ZV-00000001");
}

TEST_F(WlanSwitchTest, SsidsModeAndCertExpiry) {
  char out[200];
  EXPECT_EQ(GetSSIDsModeAndCertExpDate("00000001", out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "Inf.SSID='Workshop' AP.SSID='ZV-00000001' Mode='AP' CertExpire='2027-01-31'");
  vci_.settings.erase("WLAN.Inf.Cert.Expires");
  vci_.settings["Mode"] = "WLAN.Inf";
  EXPECT_EQ(GetSSIDsModeAndCertExpDate("00000001", out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "Inf.SSID='Workshop' AP.SSID='ZV-00000001' Mode='Inf' CertExpire=''");
  vci_.settings["Mode"] = "Dock";
  EXPECT_EQ(GetSSIDsModeAndCertExpDate("00000001", out, 20), 0u);
  EXPECT_STREQ(out, "Inf.SSID='Workshop'");
  vci_.settings.erase("WLAN.AP.SSID");
  EXPECT_EQ(GetSSIDsModeAndCertExpDate("00000001", out, sizeof(out)), 1u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(GetSSIDsModeAndCertExpDate("00000009", out, sizeof(out)), 3u);
}

// Right after a connect the interface still shows the network it leaves:
// the wait must not take that for the new connection.
TEST_F(WlanSwitchTest, ConnectWaitsForTheWantedProfile) {
  json air = readAir();
  air["timing_ms"] = {{"disconnect", 150}, {"associate", 50}, {"authenticate", 50}};
  writeAir(air);
  CWlanSwitch sw(DefaultWlanSwitchEnv());
  VciWlanSettings s;
  ASSERT_EQ(sw.GetVciWlanSettings("00000001", s), 0u);
  ASSERT_EQ(sw.OpenClient(s), 0u);
  EXPECT_EQ(sw.Interface(), kIface);
  EXPECT_EQ(sw.ConnectAndWait("Workshop", platform::systemClock().nowMs() + 3000), 0u);
  wifi::Handle h = nullptr;
  uint32_t v = 0;
  ASSERT_EQ(wifi::openHandle(2, &v, &h), 0u);
  wifi::ConnectionAttributes* c = nullptr;
  ASSERT_EQ(wifi::queryCurrentConnection(h, kIface, &c), 0u);
  EXPECT_EQ(c->state, wifi::kConnected);
  EXPECT_EQ(c->profileName, "Workshop");
  wifi::freeMemory(c);
  wifi::closeHandle(h);
  // A network that is not in the air: not before the deadline, then 15.
  uint64_t t0 = platform::systemClock().nowMs();
  EXPECT_EQ(sw.ConnectAndWait("Nowhere", t0 + 400), 15u);
  EXPECT_GE(platform::systemClock().nowMs() - t0, 400u);
}

}  // namespace
}  // namespace zv::locate
