// Native Wi-Fi: the PC's WLAN client as zelvornlocate's mode switch uses it
// (client handle, interfaces, profiles, the available networks, connect and
// the current connection). Results are Windows error numbers; lists and
// records that a call hands out are freed with freeMemory.
//
// Stand-in: what the PC's radios see, "the air", is a JSON file shared with
// the device simulator, airFile() (ZELVORN_ROOT's runtime folder,
// wlan/air.json):
//   {"radio": true,                    the PC's WLAN radio (false: off)
//    "timing_ms": {"disconnect": 0, "associate": 0, "authenticate": 0},
//    "interfaces": [{"guid": "{...}", "description": "...",
//                    "connection": {"profile": "...", "ssid": "...",
//                                   "since_ms": 0, "previous_profile": "...",
//                                   "previous_ssid": "..."}}],
//    "networks": [{"ssid": "...", "owner": "...", "interfaces": ["{...}"]}]}
// A network without "interfaces" is seen by every interface. A connection
// runs its phases from since_ms (wall-clock ms): for "disconnect" ms the old
// connection still shows, then "associate" and "authenticate" ms, then it is
// connected while its network is in the air and disconnected otherwise.
// Without the file the PC has no WLAN interface.
//
// Profiles live where the original platform keeps them: below the common
// application data folder, Microsoft\Wlansvc\Profiles\Interfaces\<guid>, in
// one store file per interface (profiles.json), owner-only, rewritten
// through a temporary file and a rename. A profile carries the network's
// key, so nothing here logs a profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zv::platform::wifi {

inline constexpr uint32_t kClientVersion2 = 2;
inline constexpr uint32_t kErrorRadioOff = 0x80342002u;  // the radio is switched off
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorBadProfile = 1206;
inline constexpr uint32_t kErrorInvalidState = 5023;

enum InterfaceState : uint32_t {
  kNotReady = 0,
  kConnected = 1,
  kAdHocNetworkFormed = 2,
  kDisconnecting = 3,
  kDisconnected = 4,
  kAssociating = 5,
  kDiscovering = 6,
  kAuthenticating = 7,
};

// What freeMemory frees.
struct Memory {
  virtual ~Memory() = default;
};

struct InterfaceInfo {
  std::string guid;
  std::string description;
  uint32_t state = kDisconnected;
};
struct InterfaceList : Memory {
  std::vector<InterfaceInfo> interfaces;
};

struct AvailableNetwork {
  std::string ssid;
  std::string profileName;  // a profile of this interface for the network, or ""
  bool connected = false;
};
struct AvailableNetworkList : Memory {
  std::vector<AvailableNetwork> networks;
};

struct ConnectionAttributes : Memory {
  uint32_t state = kDisconnected;
  std::string profileName;
  std::string ssid;
};

struct ProfileDocument : Memory {
  std::string xml;
};

enum class ProfileScope { AllUsers, CurrentUser };
enum class ConnectionMode { Profile };
enum class BssType { Infrastructure };

class Client;
using Handle = Client*;

// Client versions 1 and 2; the negotiated version is the lower of the
// requested one and 2.
uint32_t openHandle(uint32_t clientVersion, uint32_t* negotiatedVersion, Handle* handle);
uint32_t closeHandle(Handle handle);
uint32_t enumInterfaces(Handle handle, InterfaceList** list);
// The profile's name is its WLANProfile/name; a document without one is
// kErrorBadProfile. A profile of that name is replaced only with
// `overwrite` (else kErrorAlreadyExists).
uint32_t setProfile(Handle handle, const std::string& iface, ProfileScope scope, const std::string& xml,
                    bool overwrite);
uint32_t getProfile(Handle handle, const std::string& iface, const std::string& name, ProfileDocument** profile);
// kErrorRadioOff while the radio is off.
uint32_t getAvailableNetworkList(Handle handle, const std::string& iface, AvailableNetworkList** list);
// Starts connecting and returns at once; a connect to the profile that is
// already being connected (or is connected) changes nothing.
uint32_t connect(Handle handle, const std::string& iface, ConnectionMode mode, const std::string& profile,
                 BssType bss);
// kErrorInvalidState while the interface is not connected or connecting.
uint32_t queryCurrentConnection(Handle handle, const std::string& iface, ConnectionAttributes** connection);
void freeMemory(Memory* memory);

// The shared air file and the profile store file of one interface.
std::filesystem::path airFile();
std::filesystem::path profileStoreFile(const std::string& iface);

// The profile's name and its network's SSID, as the stand-in reads them
// (entities decoded); false when the document has no WLANProfile/name.
bool readProfileNames(const std::string& xml, std::string& name, std::string& ssid);

}  // namespace zv::platform::wifi
