// The Native Wi-Fi stand-in over a scripted air file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "platform/locked_file.h"
#include "platform/native_wifi.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"

namespace zv::platform::wifi {
namespace {

using nlohmann::json;

// The ids double as the key of each interface's profile store, so what is stored under kA stays
// out of reach of kB.
constexpr const char* kA = "{00000000-0000-4000-8000-00000000000a}";
constexpr const char* kB = "{00000000-0000-4000-8000-00000000000b}";

// Both texts go in verbatim, without escaping, so the parser sees exactly what the caller passed;
// the entity check below relies on this.
std::string profile(const std::string& name, const std::string& ssid) {
  return "<?xml version=\"1.0\"?><WLANProfile xmlns=\"x\"><name>" + name + "</name><SSIDConfig><SSID><name>" + ssid +
         "</name></SSID></SSIDConfig><keyMaterial>secret</keyMaterial></WLANProfile>";
}

class NativeWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Profile stores are files that outlive the handle, so one left by an earlier test would still
    // be found here and break the not-found checks.
    std::filesystem::remove_all(airFile().parent_path());
    std::filesystem::remove_all(profileStoreFile(kA).parent_path());
    std::filesystem::remove_all(profileStoreFile(kB).parent_path());
    // Home carries no interface list and is seen by both interfaces, while Shop & Co is seen by kB
    // only. Positions matter: tests refer to kB as interface 1 and to the shop as network 1.
    air_ = {{"interfaces", {{{"guid", kA}, {"description", "first"}}, {{"guid", kB}, {"description", "second"}}}},
            {"networks", {{{"ssid", "Home"}}, {{"ssid", "Shop & Co"}, {"interfaces", {kB}}}}}};
    write();
    uint32_t v = 0;
    ASSERT_EQ(openHandle(2, &v, &h_), 0u);
    EXPECT_EQ(v, 2u);
  }
  void TearDown() override { EXPECT_EQ(closeHandle(h_), 0u); }
  // A change to air_ has no effect until this writes it out, so every edit in a test is followed
  // by a call.
  void write() {
    ensureDir(airFile().parent_path());
    ASSERT_TRUE(writeFileAtomically(airFile(), air_.dump(), 0644));
  }
  // Copies the networks out before freeing the list, so callers own plain values. A failure also
  // gives an empty vector; pass rc to tell the two apart.
  std::vector<AvailableNetwork> networks(const char* iface, uint32_t* rc = nullptr) {
    AvailableNetworkList* list = nullptr;
    uint32_t r = getAvailableNetworkList(h_, iface, &list);
    if (rc != nullptr) *rc = r;
    std::vector<AvailableNetwork> out;
    if (r == 0) out = list->networks;
    if (list != nullptr) freeMemory(list);
    return out;
  }
  // Folds the query into one number: no connection becomes kDisconnected, and other errors become
  // 1000 + rc, so that error 5 would read as 1005 in a failed check. The name is filled in only on
  // success.
  uint32_t state(const char* iface, std::string* name = nullptr) {
    ConnectionAttributes* c = nullptr;
    uint32_t rc = queryCurrentConnection(h_, iface, &c);
    if (rc != 0) return rc == kErrorInvalidState ? kDisconnected : 1000 + rc;
    uint32_t s = c->state;
    if (name != nullptr) *name = c->profileName;
    freeMemory(c);
    return s;
  }
  json air_;
  Handle h_ = nullptr;
};

TEST_F(NativeWifiTest, ProfilesAreOwnerOnlyAndKeptPerInterface) {
  EXPECT_EQ(setProfile(h_, kA, ProfileScope::AllUsers, profile("Home", "Home"), true), 0u);
  // The last argument allows overwriting; without it a second profile of the same name fails with
  // 183, already exists.
  EXPECT_EQ(setProfile(h_, kA, ProfileScope::AllUsers, profile("Home", "Home"), false), 183u);
  EXPECT_EQ(setProfile(h_, kA, ProfileScope::AllUsers, "<WLANProfile><SSIDConfig/></WLANProfile>", true),
            kErrorBadProfile);
  // The store's path depends on the interface text, so text that is a path instead of a GUID must
  // be refused as an invalid parameter (87).
  EXPECT_EQ(setProfile(h_, "../../etc", ProfileScope::AllUsers, profile("x", "x"), true), 87u);
  ProfileDocument* doc = nullptr;
  ASSERT_EQ(getProfile(h_, kA, "Home", &doc), 0u);
  // The document comes back unchanged, key material included, which is why the modes checked below
  // shut out everyone but the owner.
  EXPECT_EQ(doc->xml, profile("Home", "Home"));
  freeMemory(doc);
  EXPECT_EQ(getProfile(h_, kB, "Home", &doc), kErrorNotFound);
  struct stat st {};
  ASSERT_EQ(::stat(profileStoreFile(kA).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(profileStoreFile(kA).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string name, ssid;
  // Entities are decoded, and the profile's own name is kept apart from the equally named element
  // nested inside SSID.
  ASSERT_TRUE(readProfileNames(profile("A &amp; B", "A&lt;B"), name, ssid));
  EXPECT_EQ(name, "A & B");
  EXPECT_EQ(ssid, "A<B");
}

TEST_F(NativeWifiTest, NetworksConnectAndRadio) {
  ASSERT_EQ(setProfile(h_, kB, ProfileScope::AllUsers, profile("Shop", "Shop & Co"), true), 0u);
  InterfaceList* list = nullptr;
  ASSERT_EQ(enumInterfaces(h_, &list), 0u);
  ASSERT_EQ(list->interfaces.size(), 2u);
  EXPECT_EQ(list->interfaces[1].guid, kB);
  freeMemory(list);
  EXPECT_EQ(networks(kA).size(), 1u);  // the shop is seen by the second only
  EXPECT_EQ(state(kB), kDisconnected);
  EXPECT_EQ(connect(h_, kB, ConnectionMode::Profile, "Nope", BssType::Infrastructure), kErrorNotFound);
  // Connecting goes by profile name, not by SSID: profile Shop leads to the network Shop & Co, and
  // the later checks expect both names in their own places.
  ASSERT_EQ(connect(h_, kB, ConnectionMode::Profile, "Shop", BssType::Infrastructure), 0u);
  std::string name;
  EXPECT_EQ(state(kB, &name), kConnected);
  EXPECT_EQ(name, "Shop");
  auto nets = networks(kB);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_FALSE(nets[0].connected);
  EXPECT_TRUE(nets[1].connected);
  EXPECT_EQ(nets[1].profileName, "Shop");

  // The network leaves the air: the connection is gone.
  air_ = json::parse([] { std::string t; readWholeFile(airFile(), t); return t; }());
  // Removes Shop & Co but leaves its stored profile, so only the loss of the network can explain
  // the disconnected state.
  air_["networks"].erase(1);
  write();
  EXPECT_EQ(state(kB), kDisconnected);

  // With the radio off, listing is an error and not an empty success. The shop is already off the
  // air, so the connect below also shows that the radio error takes precedence over a missing
  // network.
  air_["radio"] = false;
  write();
  uint32_t rc = 0;
  networks(kB, &rc);
  EXPECT_EQ(rc, kErrorRadioOff);
  EXPECT_EQ(connect(h_, kB, ConnectionMode::Profile, "Shop", BssType::Infrastructure), kErrorRadioOff);
}

TEST_F(NativeWifiTest, ConnectionPhasesAndHandles) {
  ASSERT_EQ(setProfile(h_, kA, ProfileScope::AllUsers, profile("Home", "Home"), true), 0u);
  // Only association takes time, so the state read straight after connect() must be kAssociating,
  // and the 350 ms sleep below outlasts the 300 ms phase.
  air_["timing_ms"] = {{"disconnect", 0}, {"associate", 300}, {"authenticate", 0}};
  write();
  ASSERT_EQ(connect(h_, kA, ConnectionMode::Profile, "Home", BssType::Infrastructure), 0u);
  EXPECT_EQ(state(kA), kAssociating);
  // A second connect to the same profile does not start it again.
  ASSERT_EQ(connect(h_, kA, ConnectionMode::Profile, "Home", BssType::Infrastructure), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(state(kA), kConnected);

  std::filesystem::remove(airFile());  // no WLAN at all
  InterfaceList* list = nullptr;
  // A missing air file counts as a machine without interfaces: the call succeeds with an empty
  // list, which still has to be freed.
  ASSERT_EQ(enumInterfaces(h_, &list), 0u);
  EXPECT_TRUE(list->interfaces.empty());
  freeMemory(list);
  Handle other = nullptr;
  uint32_t v = 0;
  ASSERT_EQ(openHandle(1, &v, &other), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(closeHandle(other), 0u);
  // A stale handle is reported differently by call: closing it again gives invalid handle, using
  // it gives invalid parameter. The fixture's own handle stays valid and is closed in TearDown.
  EXPECT_EQ(closeHandle(other), platform::kErrorInvalidHandle);
  EXPECT_EQ(enumInterfaces(other, &list), platform::kErrorInvalidParameter);
}

}  // namespace
}  // namespace zv::platform::wifi
