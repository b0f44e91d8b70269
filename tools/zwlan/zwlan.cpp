// zwlan: the PC's WLAN through the Native Wi-Fi stand-in, as a developer or
// a test sets it up and looks at it.
//
//   zwlan interfaces                      GUID, state and description of each
//   zwlan networks GUID                   the available networks ("*" connected)
//   zwlan set-profile GUID FILE           a profile document for all users
//   zwlan has-profile GUID NAME
//   zwlan connect GUID PROFILE
//   zwlan status GUID                     the current connection
//
// The exit status is 0, or 1 with the Windows error number on standard error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/native_wifi.h"
#include "tools/cli/tool_usage.h"

namespace wifi = zv::platform::wifi;

namespace {

int fail(const char* what, uint32_t rc) {
  std::fprintf(stderr, "zwlan: %s failed with error %u (0x%08x)\n", what, rc, rc);
  return 1;
}

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zwlan interfaces | networks GUID | set-profile GUID FILE | has-profile GUID NAME\n"
      "             | connect GUID PROFILE | status GUID\n"
      "Exit 0, 1 with the Windows error number on standard error, 2 for a bad command line.\n",
      help);
}

int run(wifi::Handle h, int argc, char** argv) {
  std::string verb = argv[1];
  std::string guid = argc > 2 ? argv[2] : "";
  if (verb == "interfaces") {
    wifi::InterfaceList* list = nullptr;
    if (uint32_t rc = wifi::enumInterfaces(h, &list)) return fail("enumerating interfaces", rc);
    for (const auto& i : list->interfaces) std::printf("%s %u %s\n", i.guid.c_str(), i.state, i.description.c_str());
    wifi::freeMemory(list);
    return 0;
  }
  if (verb == "networks" && argc == 3) {
    wifi::AvailableNetworkList* list = nullptr;
    if (uint32_t rc = wifi::getAvailableNetworkList(h, guid, &list)) return fail("listing networks", rc);
    for (const auto& n : list->networks) {
      std::printf("%s %s profile=%s\n", n.connected ? "*" : "-", n.ssid.c_str(), n.profileName.c_str());
    }
    wifi::freeMemory(list);
    return 0;
  }
  if (verb == "set-profile" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream xml;
    xml << in.rdbuf();
    if (!in) return fail("reading the profile file", 2);
    uint32_t rc = wifi::setProfile(h, guid, wifi::ProfileScope::AllUsers, xml.str(), true);
    return rc == 0 ? 0 : fail("setting the profile", rc);
  }
  if (verb == "has-profile" && argc == 4) {
    wifi::ProfileDocument* doc = nullptr;
    uint32_t rc = wifi::getProfile(h, guid, argv[3], &doc);
    if (rc != 0) return fail("getting the profile", rc);
    wifi::freeMemory(doc);  // a profile carries its network's key: not shown
    std::printf("yes\n");
    return 0;
  }
  if (verb == "connect" && argc == 4) {
    uint32_t rc = wifi::connect(h, guid, wifi::ConnectionMode::Profile, argv[3], wifi::BssType::Infrastructure);
    return rc == 0 ? 0 : fail("connecting", rc);
  }
  if (verb == "status" && argc == 3) {
    wifi::ConnectionAttributes* c = nullptr;
    if (uint32_t rc = wifi::queryCurrentConnection(h, guid, &c)) return fail("querying the connection", rc);
    std::printf("state=%u profile=%s ssid=%s\n", c->state, c->profileName.c_str(), c->ssid.c_str());
    wifi::freeMemory(c);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  if (argc < 2 || argv[1][0] == '-') return usage();
  wifi::Handle h = nullptr;
  uint32_t version = 0;
  if (uint32_t rc = wifi::openHandle(wifi::kClientVersion2, &version, &h)) return fail("opening the client", rc);
  int status = run(h, argc, argv);
  wifi::closeHandle(h);
  return status;
}
