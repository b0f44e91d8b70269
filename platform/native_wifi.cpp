/*
 * Simulates a WLAN service on top of JSON files: one air file describes radio, interfaces,
 * networks and timing, and each interface has a profile store. connect records only a target and a
 * start time; the connection state is worked out from the elapsed time whenever a call asks, with
 * no thread or timer. Callers first get a handle from openHandle, and most calls then go through
 * reach to check it and load the air. Lists and documents are handed out as heap objects that the
 * caller owns.
 */
#include "platform/native_wifi.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/special_folders.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/xml_text.h"
#include "platform/zelvorn_root.h"

namespace zv::platform::wifi {

// Empty because a handle is only a unique address, looked up in g_handles.
class Client {};

namespace {

using nlohmann::json;

std::mutex g_handlesLock;
std::set<Client*> g_handles;

bool validHandle(Handle handle) {
  std::lock_guard<std::mutex> g(g_handlesLock);
  // Compares the address without dereferencing it, so a closed or foreign pointer is turned down
  // without being touched.
  return handle != nullptr && g_handles.count(handle) != 0;
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An interface's GUID becomes a folder name: only the "{hex and dashes}" form.
bool plainGuid(const std::string& guid) {
  // Needs at least one character between the braces. With slashes and dots excluded, the folder
  // name cannot lead out of the profile folder.
  if (guid.size() < 3 || guid.size() > 40 || guid.front() != '{' || guid.back() != '}') return false;
  for (size_t i = 1; i + 1 < guid.size(); ++i) {
    char c = guid[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

json parseOr(const std::string& text, json fallback) {
  if (text.empty()) return fallback;
  // With exceptions off, bad JSON gives a discarded value instead of a throw. Valid JSON that is
  // not an object also yields the fallback.
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() || !j.is_object() ? fallback : j;
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numberOf(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing or non-numeric value counts as 0, so a phase without a timing entry takes no time.
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The air as it is now; false when the PC has no air file (no WLAN).
bool loadAir(json& air) {
  std::string text;
  FileLock lock(airFile(), false);
  if (!lock.ok() || !readWholeFile(airFile(), text) || text.empty()) return false;
  air = parseOr(text, json());
  return air.is_object();
}

bool radioOn(const json& air) {
  auto it = air.find("radio");
  // Only an explicit false switches the radio off; a missing or non-boolean entry counts as on.
  return it == air.end() || !it->is_boolean() || it->get<bool>();
}

// The result points into `air`, so it is valid only while that object lives and is not reassigned.
const json* findInterface(const json& air, const std::string& iface) {
  auto it = air.find("interfaces");
  if (it == air.end() || !it->is_array()) return nullptr;
  for (const json& i : *it) {
    if (i.is_object() && textOf(i, "guid") == iface) return &i;
  }
  return nullptr;
}

bool networkVisible(const json& air, const std::string& iface, const std::string& ssid) {
  auto it = air.find("networks");
  if (ssid.empty() || it == air.end() || !it->is_array()) return false;
  for (const json& n : *it) {
    if (!n.is_object() || textOf(n, "ssid") != ssid) continue;
    auto seen = n.find("interfaces");
    // A network without an interface list is visible to every interface. With a list that does not
    // match, the search goes on, as another entry may carry the same SSID.
    if (seen == n.end() || !seen->is_array()) return true;
    for (const json& g : *seen) {
      if (g.is_string() && g.get<std::string>() == iface) return true;
    }
  }
  return false;
}

// The interface's connection at this moment (its phases run from since_ms).
ConnectionAttributes resolveConnection(const json& air, const json& iface) {
  ConnectionAttributes now;
  auto c = iface.find("connection");
  if (!radioOn(air) || c == iface.end() || !c->is_object() || textOf(*c, "profile").empty()) return now;
  const std::string guid = textOf(iface, "guid");
  json timing = air.value("timing_ms", json::object());
  if (!timing.is_object()) timing = json::object();
  // Wall-clock time, because since_ms is stored in the file and must mean the same to other
  // processes.
  int64_t elapsed = wallMs() - numberOf(*c, "since_ms");
  // The three limits are cumulative. With timings of 100, 200 and 300 they become 100, 300 and
  // 600: at 250 ms the interface is associating, at 599 still authenticating, and from 600
  // connected if the network is visible.
  int64_t disconnect = numberOf(timing, "disconnect");
  int64_t associate = disconnect + numberOf(timing, "associate");
  int64_t authenticate = associate + numberOf(timing, "authenticate");
  // While the disconnect phase runs, the old network still shows as connected, provided it is
  // still visible. Otherwise the new profile is reported as disconnecting.
  if (elapsed < disconnect && !textOf(*c, "previous_profile").empty() &&
      networkVisible(air, guid, textOf(*c, "previous_ssid"))) {
    now.state = kConnected;
    now.profileName = textOf(*c, "previous_profile");
    now.ssid = textOf(*c, "previous_ssid");
    return now;
  }
  now.profileName = textOf(*c, "profile");
  now.ssid = textOf(*c, "ssid");
  if (elapsed < disconnect) {
    now.state = kDisconnecting;
  } else if (elapsed < associate) {
    now.state = kAssociating;
  } else if (elapsed < authenticate) {
    now.state = kAuthenticating;
  } else if (networkVisible(air, guid, now.ssid)) {
    now.state = kConnected;
  } else {
    // The target is out of sight, so nothing is reported. The file is left as it is, so the
    // connection shows again once the network is back.
    now = ConnectionAttributes{};
  }
  return now;
}

// The text of the first <tag> element at or after `from`, or npos.
size_t elementText(const std::string& xml, const std::string& tag, size_t from, std::string& text) {
  // Matches only an opening tag without attributes.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t b = xml.find(open, from);
  if (b == std::string::npos) return b;
  b += open.size();
  size_t e = xml.find(close, b);
  if (e == std::string::npos) return e;
  text = xmlUnescape(xml.substr(b, e - b));
  // The position just past the closing tag. When npos is returned instead, `text` has not been
  // changed.
  return e + close.size();
}

json loadProfiles(const std::string& iface) {
  std::string text;
  readWholeFile(profileStoreFile(iface), text);
  json store = parseOr(text, json::object());
  // Guarantees a "profiles" array even for a missing or damaged file, which the loops over it rely
  // on. No lock is taken here; that is the caller's part.
  if (!store.contains("profiles") || !store["profiles"].is_array()) store["profiles"] = json::array();
  return store;
}

const json* findProfile(const json& store, const std::string& name) {
  // Reads the key of a const object, which must exist, so pass only a store from loadProfiles. The
  // result points into that store.
  for (const json& p : store["profiles"]) {
    if (p.is_object() && textOf(p, "name") == name) return &p;
  }
  return nullptr;
}

// Checks the handle, the interface and the caller's out pointer; 0 with the
// air and the interface.
uint32_t reach(Handle handle, const std::string& iface, bool outGiven, json& air, const json*& info) {
  if (!validHandle(handle) || !plainGuid(iface) || !outGiven) return kErrorInvalidParameter;
  if (!loadAir(air)) return kErrorNotFound;
  // `info` points into the caller's `air`; replacing `air` invalidates it.
  info = findInterface(air, iface);
  return info == nullptr ? kErrorNotFound : kErrorSuccess;
}

}  // namespace

std::filesystem::path airFile() { return runtimeDir() / "wlan" / "air.json"; }

std::filesystem::path profileStoreFile(const std::string& iface) {
  std::string folder = getSpecialFolder(SpecialFolder::CommonAppData).value_or("C:\\ProgramData");
  auto host = mapWindowsPath(folder + "\\Microsoft\\Wlansvc\\Profiles\\Interfaces");
  std::filesystem::path base = host ? *host : rootDir() / "wlansvc";
  // "{invalid}" fails plainGuid itself, so this folder cannot coincide with that of an accepted
  // interface.
  return base / (plainGuid(iface) ? iface : std::string("{invalid}")) / "profiles.json";
}

bool readProfileNames(const std::string& xml, std::string& name, std::string& ssid) {
  // Searched without the closing bracket because the root element usually carries a namespace
  // attribute.
  size_t root = xml.find("<WLANProfile");
  if (root == std::string::npos) return false;
  name.clear();
  ssid.clear();
  // Takes the first name element after the root, which in a WLAN profile is the profile's own
  // name, ahead of the one inside the SSID.
  if (elementText(xml, "name", root, name) == std::string::npos || name.empty()) return false;
  size_t config = xml.find("<SSIDConfig>", root);
  size_t entry = config == std::string::npos ? config : xml.find("<SSID>", config);
  // A profile without an SSID is still accepted, with `ssid` left empty; such a profile can be
  // stored but its network never counts as visible.
  if (entry != std::string::npos) elementText(xml, "name", entry, ssid);
  return true;
}

uint32_t openHandle(uint32_t clientVersion, uint32_t* negotiatedVersion, Handle* handle) {
  if (handle == nullptr || negotiatedVersion == nullptr || clientVersion < 1) return kErrorInvalidParameter;
  *negotiatedVersion = clientVersion < kClientVersion2 ? clientVersion : kClientVersion2;
  auto* c = new Client;
  std::lock_guard<std::mutex> g(g_handlesLock);
  g_handles.insert(c);
  *handle = c;
  return kErrorSuccess;
}

uint32_t closeHandle(Handle handle) {
  std::lock_guard<std::mutex> g(g_handlesLock);
  // Taking the handle out of the set decides who deletes it, so closing the same handle twice
  // gives an error, not a second delete.
  if (handle == nullptr || g_handles.erase(handle) == 0) return kErrorInvalidHandle;
  delete handle;
  return kErrorSuccess;
}

uint32_t enumInterfaces(Handle handle, InterfaceList** list) {
  if (!validHandle(handle) || list == nullptr) return kErrorInvalidParameter;
  auto out = std::make_unique<InterfaceList>();
  json air;
  // A PC without an air file gets success and an empty list, whereas the calls that use reach
  // return kErrorNotFound.
  if (loadAir(air) && air.contains("interfaces") && air["interfaces"].is_array()) {
    for (const json& i : air["interfaces"]) {
      // Leaves out interfaces whose GUID the other calls would reject.
      if (!i.is_object() || !plainGuid(textOf(i, "guid"))) continue;
      out->interfaces.push_back({textOf(i, "guid"), textOf(i, "description"), resolveConnection(air, i).state});
    }
  }
  *list = out.release();
  return kErrorSuccess;
}

uint32_t setProfile(Handle handle, const std::string& iface, ProfileScope scope, const std::string& xml,
                    bool overwrite) {
  json air;
  const json* info = nullptr;
  if (uint32_t rc = reach(handle, iface, true, air, info); rc != kErrorSuccess) return rc;
  std::string name, ssid;
  if (!readProfileNames(xml, name, ssid)) return kErrorBadProfile;
  const std::filesystem::path file = profileStoreFile(iface);
  if (!ensureDir(file.parent_path(), 0700)) return kErrorAccessDenied;
  // Held from loading to writing, so that two writers do not overwrite each other's profiles.
  FileLock lock(file, true, 0600);
  if (!lock.ok()) return kErrorAccessDenied;
  json store = loadProfiles(iface);
  json entry = {{"name", name},
                {"ssid", ssid},
                {"scope", scope == ProfileScope::AllUsers ? "all users" : "user"},
                {"xml", xml}};
  bool replaced = false;
  for (json& p : store["profiles"]) {
    if (p.is_object() && textOf(p, "name") == name) {
      // Leaves before the write, so the stored file keeps its old content.
      if (!overwrite) return kErrorAlreadyExists;
      p = entry;
      replaced = true;
    }
  }
  if (!replaced) store["profiles"].push_back(entry);
  return writeFileAtomically(file, jsonText(store, 2) + "\n", 0600) ? kErrorSuccess : kErrorAccessDenied;
}

uint32_t getProfile(Handle handle, const std::string& iface, const std::string& name, ProfileDocument** profile) {
  json air;
  const json* info = nullptr;
  if (uint32_t rc = reach(handle, iface, profile != nullptr, air, info); rc != kErrorSuccess) return rc;
  FileLock lock(profileStoreFile(iface), false, 0600);
  json store = loadProfiles(iface);
  const json* p = findProfile(store, name);
  if (p == nullptr) return kErrorNotFound;
  auto out = std::make_unique<ProfileDocument>();
  out->xml = textOf(*p, "xml");
  *profile = out.release();
  return kErrorSuccess;
}

uint32_t getAvailableNetworkList(Handle handle, const std::string& iface, AvailableNetworkList** list) {
  json air;
  const json* info = nullptr;
  if (uint32_t rc = reach(handle, iface, list != nullptr, air, info); rc != kErrorSuccess) return rc;
  if (!radioOn(air)) return kErrorRadioOff;
  ConnectionAttributes now = resolveConnection(air, *info);
  json store;
  {
    // Locked only while loading; the list below is built from the copy in memory.
    FileLock lock(profileStoreFile(iface), false, 0600);
    store = loadProfiles(iface);
  }
  auto out = std::make_unique<AvailableNetworkList>();
  std::set<std::string> seen;
  for (const json& n : air.value("networks", json::array())) {
    std::string ssid = n.is_object() ? textOf(n, "ssid") : std::string();
    // Several networks may share an SSID; only the first visible one makes an entry. An empty SSID
    // is dropped by networkVisible.
    if (!networkVisible(air, iface, ssid) || !seen.insert(ssid).second) continue;
    AvailableNetwork entry;
    entry.ssid = ssid;
    for (const json& p : store["profiles"]) {
      // The first stored profile with this SSID gives the name, even if others match.
      if (p.is_object() && textOf(p, "ssid") == ssid) {
        entry.profileName = textOf(p, "name");
        break;
      }
    }
    entry.connected = now.state == kConnected && now.ssid == ssid;
    out->networks.push_back(entry);
  }
  *list = out.release();
  return kErrorSuccess;
}

// Only starts the connection: success means the target is recorded, and callers follow progress
// through queryCurrentConnection. The mode and BSS type are ignored.
uint32_t connect(Handle handle, const std::string& iface, ConnectionMode, const std::string& profile, BssType) {
  json air;
  const json* info = nullptr;
  if (uint32_t rc = reach(handle, iface, true, air, info); rc != kErrorSuccess) return rc;
  if (!radioOn(air)) return kErrorRadioOff;
  std::string ssid;
  {
    // Released before the air file is locked, so the two locks are not held together.
    FileLock lock(profileStoreFile(iface), false, 0600);
    json store = loadProfiles(iface);
    const json* p = findProfile(store, profile);
    if (p == nullptr) return kErrorNotFound;
    ssid = textOf(*p, "ssid");
  }
  FileLock lock(airFile(), true);
  if (!lock.ok()) return kErrorAccessDenied;
  std::string text;
  if (!readWholeFile(airFile(), text)) return kErrorAccessDenied;
  // Read again under the lock, since the copy from reach may be out of date and the write below
  // replaces the whole file. This also invalidates `info`, hence the new search for the interface.
  air = parseOr(text, json());
  if (!air.is_object() || !air.contains("interfaces") || !air["interfaces"].is_array()) return kErrorNotFound;
  for (json& i : air["interfaces"]) {
    if (!i.is_object() || textOf(i, "guid") != iface) continue;
    ConnectionAttributes now = resolveConnection(air, i);
    // Under way to this profile (while the old network still shows) or on it.
    std::string target = i.contains("connection") && i["connection"].is_object() ? textOf(i["connection"], "profile") : "";
    // Asking again for the same profile must not restart the phases. The target comes from the
    // file because during the disconnect phase now.profileName still names the old network.
    if (now.state != kDisconnected && target == profile) return kErrorSuccess;
    json c = {{"profile", profile}, {"ssid", ssid}, {"since_ms", wallMs()}};
    // Lets the old network show through the next disconnect phase. If a switch from A to B is
    // still in that phase when C is requested, A is carried over as the previous one.
    if (now.state == kConnected) {
      c["previous_profile"] = now.profileName;
      c["previous_ssid"] = now.ssid;
    }
    i["connection"] = c;
    return writeFileAtomically(airFile(), jsonText(air, 2) + "\n", 0644) ? kErrorSuccess : kErrorAccessDenied;
  }
  return kErrorNotFound;
}

uint32_t queryCurrentConnection(Handle handle, const std::string& iface, ConnectionAttributes** connection) {
  json air;
  const json* info = nullptr;
  if (uint32_t rc = reach(handle, iface, connection != nullptr, air, info); rc != kErrorSuccess) return rc;
  ConnectionAttributes now = resolveConnection(air, *info);
  // `*connection` is left untouched here, so the caller has nothing to free.
  if (now.state == kDisconnected) return kErrorInvalidState;
  *connection = new ConnectionAttributes(now);
  return kErrorSuccess;
}

void freeMemory(Memory* memory) { delete memory; }

}  // namespace zv::platform::wifi
