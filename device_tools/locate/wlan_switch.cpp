/*
 * Moves a device between its access point and its infrastructure network and takes the PC's own
 * WLAN connection along. SwitchWlanMode leads: it reads and judges the device's settings, prepares
 * the PC side, asks the device to switch, follows it to the other network, finds it there and
 * acknowledges the switch; if following fails, it returns to the old network and looks for the
 * device again. OpenClient sets the handle and interface that the PC-side methods share, so it
 * comes before them. Time, sleeping, device search and device requests go through the environment
 * object, while the WLAN calls are made directly.
 */
#include "device_tools/locate/wlan_switch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/locator_log.h"
#include "platform/sync.h"
#include "platform/xml_text.h"

namespace zv::locate {

namespace wifi = platform::wifi;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kGetSettings = "GetWlanSettings";
constexpr const char* kModeSwitch = "WlanModeSwitch";
// While the interface is still on its way to the profile, the next query
// follows after this pause (not at once: that would hold a core).
constexpr uint32_t kQueryPauseMs = 20;

// Exported callers may pass a null serial; from here on it is an empty text.
const char* orEmpty(const char* s) { return s == nullptr ? "" : s; }

// The first value of `name`, or null when the answer has none.
const std::string* field(const Pairs& answer, const char* name) {
  // Null and an empty value are different results: FormatSsidsModeAndCertExpDate accepts an empty
  // SSID but not a missing one.
  for (const auto& [n, v] : answer) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string text(const Pairs& answer, const char* name) {
  const std::string* v = field(answer, name);
  return v == nullptr ? std::string() : *v;
}

// A text that the device reports for the PC's profile or echoes back must
// carry no control characters (XML cannot hold them, and they mean the
// answer is garbled).
bool printable(const std::string& s) {
  // Bytes from 0x80 up pass, so names in UTF-8 are accepted.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

const char* stateText(uint32_t state) {
  switch (state) {
    case 0: return "Not ready\n";
    case 1: return "Connected\n";
    case 2: return "First node in a ad hoc network\n";
    case 3: return "Disconnecting\n";
    case 4: return "Not connected\n";
    case 5: return "Attempting to associate with a network\n";
    case 6: return "Auto configuration is discovering settings for the network\n";
    case 7: return "In process of authenticating\n";
    // Null makes the caller log the bare number of the state.
    default: return nullptr;
  }
}

template <typename T>
struct WifiFree {
  // The WLAN calls hand out memory that has to go back through their own free function, not
  // through delete.
  void operator()(T* p) const { wifi::freeMemory(p); }
};
template <typename T>
using WifiPtr = std::unique_ptr<T, WifiFree<T>>;

// The record's fields have a fixed width and may fill it without a NUL, so the length is bounded
// by the width.
std::string fieldText(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

}  // namespace

// ---------------------------------------------------------------------------
// Codes and texts

const char* WlanErrorText(ZV_DWORD code) {
  // Codes that are not listed, success among them, have no text and yield null.
  switch (code) {
    case 1: return "PC WLAN not available or not activated";
    case 3: return "no WLAN module in VCI";
    case 4: return "VCI WLAN access point not activated, see VCI web interface";
    case 5: return "VCI WLAN infrastructure not activated, see VCI web interface";
    case 7: return "VCI infrastructure configuration not found on PC";
    case 8: return "VCI access point and active PC configuration don't match";
    case 9: return "WLAN mode switch failed, switch back success";
    case 10: return "WLAN mode switch failed, switch back failed";
    case 11: return "error create WLAN configuration for access point";
    case 12: return "WLAN county settings not set, see VCI web interface";
    case 13: return "WLAN switching on base station not allowed";
    case 14: return "WLAN switching not allowed if VCI is locked (connected)";
    case 15: return "other error";
    case 16: return "still in infrastructure mode";
    case 17: return "still in access point mode";
    default: return nullptr;
  }
}

ZV_DWORD SetWlanError(ZV_DWORD code) {
  // A code without a text leaves the last error text as it was, so what a failed device request
  // stored there is not overwritten.
  if (const char* t = WlanErrorText(code)) CLocator::Instance().SetLastErrorText(t);
  return code;
}

// ---------------------------------------------------------------------------
// Pure parts

std::string CutText(const std::string& s, size_t max) {
  // Here `max` counts bytes. For "a" followed by a two-byte character and max = 2, the cut would
  // fall inside that character, so n goes back to 1 and "a" remains.
  if (s.size() <= max) return s;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Back off to the start of a UTF-8 sequence (at most three bytes); a text
  // that is not UTF-8 there is cut where it stands.
  size_t n = max;
  for (int k = 0; k < 3 && n > 0 && continuation(n); ++k) --n;
  if (continuation(n)) n = max;
  return s.substr(0, n);
}

std::string ApProfileXml(const std::string& ssid, const std::string& passPhrase) {
  // Cut first, then escape: escaping makes the text longer ('&' becomes five characters), and a
  // later cut could split an entity. The profile is named after the cut SSID, and SwitchWlanMode
  // has to cut it the same way to connect by that name.
  const std::string name = platform::xmlEscape(CutText(ssid, kProfileSsidChars));
  const std::string key = platform::xmlEscape(CutText(passPhrase, kProfileKeyChars));
  return "<?xml version=\"1.0\"?>\r\n"
         "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\r\n"
         "\t<name>" + name + "</name>\r\n"
         "\t<SSIDConfig>\r\n"
         "\t\t<SSID>\r\n"
         "\t\t\t<name>" + name + "</name>\r\n"
         "\t\t</SSID>\r\n"
         "\t</SSIDConfig>\r\n"
         "\t<connectionType>ESS</connectionType>\r\n"
         "\t<connectionMode>manual</connectionMode>\r\n"
         "\t<MSM>\r\n"
         "\t\t<security>\r\n"
         "\t\t\t<authEncryption>\r\n"
         "\t\t\t\t<authentication>WPA2PSK</authentication>\r\n"
         "\t\t\t\t<encryption>AES</encryption>\r\n"
         "\t\t\t\t<useOneX>false</useOneX>\r\n"
         "\t\t\t</authEncryption>\r\n"
         "\t\t\t<sharedKey>\r\n"
         "\t\t\t\t<keyType>passPhrase</keyType>\r\n"
         "\t\t\t\t<protected>false</protected>\r\n"
         "\t\t\t\t<keyMaterial>" + key + "</keyMaterial>\r\n"
         "\t\t\t</sharedKey>\r\n"
         "\t\t</security>\r\n"
         "\t</MSM>\r\n"
         "</WLANProfile>\r\n";
}

ZV_DWORD JudgeWlanSettings(const Pairs& answer, VciWlanSettings& s) {
  const std::string* mode = field(answer, "Mode");
  // The names are filled in before any check, so they may be set even when an error is returned;
  // `mode` is set only once the device has reported one of the two WLAN modes.
  s.apSsid = text(answer, "WLAN.AP.SSID");
  s.apPassPhrase = text(answer, "WLAN.AP.PSK");
  s.infSsid = text(answer, "WLAN.Inf.SSID");
  // The first failed check decides the code: an answer without a country gives WLAN_ERR_COUNTRY
  // even if the access point is off as well. Both networks must be ready, whichever way the switch
  // goes, because a failed switch has to find its way back.
  if (text(answer, "WLAN.AP.Country").empty() || text(answer, "WLAN.Inf.Country").empty()) return WLAN_ERR_COUNTRY;
  if (text(answer, "WLAN.AP.Enabled") != "true") return WLAN_ERR_AP_DISABLED;
  if (text(answer, "WLAN.Inf.Enabled") != "true") return WLAN_ERR_INF_DISABLED;
  if (mode != nullptr) {
    if (*mode != "WLAN.AP" && *mode != "WLAN.Inf" && *mode != "Dock") return WLAN_ERR_NO_VCI_WLAN;
    if (*mode == "Dock") return WLAN_ERR_DOCK;
    // 1 stands for infrastructure and 0 for access point; SwitchWlanMode compares with the same
    // numbers.
    s.mode = *mode == "WLAN.Inf" ? 1 : 0;
    // Texts that cannot go into a profile count as missing.
    bool usable = printable(s.apSsid) && printable(s.apPassPhrase) && printable(s.infSsid);
    if (usable && !s.apSsid.empty() && !s.apPassPhrase.empty() && !s.infSsid.empty()) return WLAN_OK;
  }
  // Reached when the device reports no mode, or when a name or the pass phrase is missing or
  // unusable.
  return WLAN_ERR_FAILED;
}

bool FormatSsidsModeAndCertExpDate(const Pairs& answer, std::string& out) {
  const std::string* mode = field(answer, "Mode");
  const std::string* ap = field(answer, "WLAN.AP.SSID");
  const std::string* inf = field(answer, "WLAN.Inf.SSID");
  if (mode == nullptr || ap == nullptr || inf == nullptr) return false;
  std::string shown = *mode == "WLAN.AP" ? "AP" : *mode == "WLAN.Inf" ? "Inf" : *mode;
  // The expiry date is optional and then shows as CertExpire=''. A full text reads
  // Inf.SSID='Office' AP.SSID='Dev1' Mode='AP' CertExpire=''.
  out = "Inf.SSID='" + *inf + "' AP.SSID='" + *ap + "' Mode='" + shown + "' CertExpire='" +
        text(answer, "WLAN.Inf.Cert.Expires") + "'";
  return true;
}

// ---------------------------------------------------------------------------
// The library's own surroundings

WlanSwitchEnv DefaultWlanSwitchEnv() {
  WlanSwitchEnv env;
  env.sleepMs = [](uint32_t ms) { platform::sleepMillis(ms); };
  env.findDevice = [](const char* serial, device::DeviceRecord& r) {
    return CLocator::Instance().FindListedDevice(serial, r);
  };
  env.ioctl = [](const char* serial, const char* name, const Pairs& in, Pairs& out, uint32_t limitMs) {
    // The caller's limit is passed on, so that a single request cannot outlast the time left for
    // the whole switch.
    return DeviceIoctlPairs(serial, name, &in, out, limitMs);
  };
  return env;
}

// ---------------------------------------------------------------------------
// The switch

CWlanSwitch::CWlanSwitch(WlanSwitchEnv env) : env_(std::move(env)) {}

CWlanSwitch::~CWlanSwitch() {
  // The list was obtained through the handle, so it is freed before the handle is closed. Both may
  // still be null when the switch ended before or within OpenClient.
  if (interfaces_ != nullptr) wifi::freeMemory(interfaces_);
  if (handle_ != nullptr) wifi::closeHandle(handle_);
}

uint64_t CWlanSwitch::Deadline(int timeout) const {
  // A negative time-out counts as 0, a deadline that is reached at once. The product is formed in
  // 64 bits, so large values do not overflow.
  return env_.clock->nowMs() + static_cast<uint64_t>(std::max(timeout, 0)) * 1000u;
}

uint32_t CWlanSwitch::RequestLimit(uint64_t deadlineMs, int timeout) const {
  if (timeout <= 0) return 0;
  const uint64_t now = env_.clock->nowMs();
  // 0 is what a caller without a time-out passes on, so a deadline that has passed becomes the
  // shortest real limit, 1 ms. With 600 ms left the limit is 600.
  if (now >= deadlineMs) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(deadlineMs - now, UINT32_MAX));
}

ZV_DWORD CWlanSwitch::GetVciWlanSettings(const char* serial, VciWlanSettings& settings, uint32_t limitMs) {
  Pairs answer;
  // The result is either the code of the failed request or the verdict on the settings; the caller
  // returns both unchanged.
  ZV_DWORD rc = env_.ioctl(serial, kGetSettings, {}, answer, limitMs);
  if (rc != ZV_OK) return rc;
  return JudgeWlanSettings(answer, settings);
}

ZV_DWORD CWlanSwitch::OpenClient(const VciWlanSettings& s) {
  uint32_t version = 0;
  if (wifi::openHandle(wifi::kClientVersion2, &version, &handle_) != 0) {
    // Null tells the destructor that there is no handle to close. On the later failures, handle
    // and list stay in their members and are released there.
    handle_ = nullptr;
    return WLAN_ERR_PC_WLAN;
  }
  if (wifi::enumInterfaces(handle_, &interfaces_) != 0 || interfaces_->interfaces.empty()) return WLAN_ERR_PC_WLAN;
  // The interface on one of the device's networks; else one that sees one
  // of them; else the last one enumerated.
  const std::string ap = CutText(s.apSsid, kProfileSsidChars), inf = s.infSsid;
  std::string seeing;
  for (const auto& i : interfaces_->interfaces) {
    wifi::AvailableNetworkList* raw = nullptr;
    // An interface that cannot list its networks is passed over, but it can still be chosen below
    // as the last one enumerated.
    if (wifi::getAvailableNetworkList(handle_, i.guid, &raw) != 0) continue;
    WifiPtr<wifi::AvailableNetworkList> list(raw);
    for (const auto& n : list->networks) {
      bool ours = n.ssid == s.apSsid || n.ssid == ap || n.ssid == inf;
      // A connected interface ends the search at once; one that merely sees a network is
      // remembered, the first of them, while the others are still looked at.
      if (ours && n.connected) {
        interface_ = i.guid;
        return WLAN_OK;
      }
      if (ours && seeing.empty()) seeing = i.guid;
    }
  }
  interface_ = seeing.empty() ? interfaces_->interfaces.back().guid : seeing;
  return WLAN_OK;
}

ZV_DWORD CWlanSwitch::CreateApProfile(const VciWlanSettings& s) {
  // The profile is stored under the cut SSID, the name by which ConnectAndWait later asks for it.
  uint32_t rc = wifi::setProfile(handle_, interface_, wifi::ProfileScope::AllUsers,
                                 ApProfileXml(s.apSsid, s.apPassPhrase), true);
  if (rc != 0) {
    LogError("WlanSetProfile failed with error: %u\n", rc);
    return WLAN_ERR_AP_PROFILE;
  }
  return WLAN_OK;
}

ZV_DWORD CWlanSwitch::CheckPcProfile(const std::string& name) {
  wifi::ProfileDocument* raw = nullptr;
  if (wifi::getProfile(handle_, interface_, name, &raw) != 0) return WLAN_ERR_NO_INF_PROFILE;
  // Only the existence of the profile matters, so the document is given back unread.
  wifi::freeMemory(raw);
  return WLAN_OK;
}

ZV_DWORD CWlanSwitch::GetConnectedSsid(std::string& ssid) {
  ssid.clear();
  wifi::AvailableNetworkList* raw = nullptr;
  uint32_t rc = wifi::getAvailableNetworkList(handle_, interface_, &raw);
  // A radio that is switched off gets its own code, because SwitchWlanMode stops on it in both
  // directions. Merely not being connected gives WLAN_ERR_FAILED, which does not stop a switch to
  // access point mode.
  if (rc == wifi::kErrorRadioOff) return WLAN_ERR_PC_WLAN;
  if (rc != 0) return WLAN_ERR_FAILED;
  WifiPtr<wifi::AvailableNetworkList> list(raw);
  for (const auto& n : list->networks) {
    if (n.connected) {
      ssid = n.ssid;
      return WLAN_OK;
    }
  }
  return WLAN_ERR_FAILED;
}

// Two times are at work here: `timeout`, in seconds, is sent to the device with the switch
// request, while `limitMs` bounds this one request.
ZV_DWORD CWlanSwitch::SwitchVciWlanMode(const char* serial, bool infrastructure, int timeout, std::string& ack,
                                        uint32_t limitMs) {
  Pairs answer;
  ZV_DWORD rc = env_.ioctl(serial, kModeSwitch,
                           {{"Mode", infrastructure ? "WLAN.Inf" : "WLAN.AP"}, {"Timeout", std::to_string(timeout)}},
                           answer, limitMs);
  // A failed request and a missing Ack take the same path below: without an Ack the switch could
  // not be confirmed later.
  ack = rc == ZV_OK ? text(answer, "Ack") : std::string();
  // The Ack goes back to the device as a form value: it must be one.
  if (ack.empty() || !printable(ack) || ack.find_first_of(";=") != std::string::npos) {
    LogTrace("SwitchVciWlanMode failed\n");
    ack.clear();
    return WLAN_ERR_FAILED;
  }
  LogTrace("SwitchVciWlanMode success\n");
  return WLAN_OK;
}

ZV_DWORD CWlanSwitch::Connect(const std::string& profile) {
  uint32_t rc = wifi::connect(handle_, interface_, wifi::ConnectionMode::Profile, profile,
                              wifi::BssType::Infrastructure);
  LogTrace("WlanConnect to SSID:%s returns:%d\n", profile.c_str(), static_cast<int>(rc));
  return rc;
}

ZV_DWORD CWlanSwitch::ConnectAndWait(const std::string& ssid, uint64_t deadlineMs) {
  // The result is not checked: if the request did not take, the loop sees a failed query or
  // another profile and connects again.
  Connect(ssid);
  // No state has the value -1, so the first state read is logged; after that, only changes are.
  int64_t lastState = -1;
  std::set<uint32_t> errorsLogged;
  while (env_.clock->nowMs() < deadlineMs) {
    wifi::ConnectionAttributes* raw = nullptr;
    uint32_t rc = wifi::queryCurrentConnection(handle_, interface_, &raw);
    if (rc != 0) {
      // Each error code is logged once per call; the loop may meet the same one every 100 ms.
      if (errorsLogged.insert(rc).second) LogError("WlanQueryInterface failed with error: %u\n", rc);
      Connect(ssid);
      env_.sleepMs(100);
      continue;
    }
    WifiPtr<wifi::ConnectionAttributes> now(raw);
    if (static_cast<int64_t>(now->state) != lastState) {
      lastState = now->state;
      if (const char* t = stateText(now->state)) {
        LogTrace("Interface State: %s", t);
      } else {
        LogTrace("Interface State: Unknown state %ld\n", static_cast<long>(now->state));
      }
    }
    // Connected counts only on the wanted profile: just after the connect
    // the interface may still show the network it is leaving.
    if (now->state == wifi::kConnected && now->profileName == ssid) return WLAN_OK;
    if (now->profileName != ssid) {
      LogTrace("WlanQueryInterface reports Profile:%s\n", now->profileName.c_str());
      // The interface still shows another network, so the request is repeated. On the wanted
      // profile it is not, as a new request could disturb an association that is under way.
      Connect(ssid);
      env_.sleepMs(100);
    } else {
      env_.sleepMs(kQueryPauseMs);
    }
  }
  return WLAN_ERR_FAILED;
}

ZV_DWORD CWlanSwitch::SearchVci(const char* serial, bool infrastructure, uint64_t deadlineMs) {
  // The third character of the record's status tells the device's mode: '2' is awaited after a
  // switch to infrastructure, '1' after one to access point.
  const char wanted = infrastructure ? '2' : '1';
  while (env_.clock->nowMs() < deadlineMs) {
    device::DeviceRecord r{};
    if (env_.findDevice(serial, r)) {
      std::string type = fieldText(r.type, sizeof(r.type)), sn = fieldText(r.serial, sizeof(r.serial));
      std::string status = fieldText(r.status, sizeof(r.status)), ip = fieldText(r.ipv4, sizeof(r.ipv4));
      LogTrace("Id:%s Serial:%s Status:%s Address:%s\n", type.c_str(), sn.c_str(), status.c_str(), ip.c_str());
      // The device may still be listed with its state from before the switch, so finding the
      // serial is not enough; the search goes on until the mode fits or the time is up.
      if (r.status[2] == wanted) {
        LogInfo("VCI:%s found IP:%s\n", sn.c_str(), ip.c_str());
        return WLAN_OK;
      }
      LogWarning("VCI:%s found with wrong state\n", sn.c_str());
      env_.sleepMs(100);
    }
    env_.sleepMs(100);
  }
  LogTrace("SearchVci WLAN_ERR_FAILED\n");
  return WLAN_ERR_FAILED;
}

ZV_DWORD CWlanSwitch::AcknowledgeVci(const char* serial, const std::string& ack, uint32_t limitMs) {
  Pairs answer;
  ZV_DWORD rc = env_.ioctl(serial, kModeSwitch, {{"Ack", ack}}, answer, limitMs);
  if (rc != ZV_OK) {
    char text[1024] = {0};
    ZV_DWORD size = sizeof(text);
    // Fetched before anything else can replace the text that the failed request left behind.
    CLocator::Instance().GetError(text, &size);
    LogError("AcknowledgeVci failed:%d %s\n", static_cast<int>(rc), text);
    return WLAN_ERR_FAILED;
  }
  LogInfo("AcknowledgeVci success\n");
  return WLAN_OK;
}

ZV_DWORD CWlanSwitch::SwitchWlanMode(const char* serial, bool infrastructure, int timeout) {
  // One time-out from the start for the settings, the switch request and
  // following the device: a web interface that stops answering cannot hold
  // the switch beyond it.
  uint64_t deadline = Deadline(timeout);
  VciWlanSettings s;
  // The limit is worked out anew for each request, so time spent in earlier steps shortens the
  // later ones.
  ZV_DWORD rc = GetVciWlanSettings(serial, s, RequestLimit(deadline, timeout));
  if (rc != WLAN_OK) return rc;
  // Nothing to do when the device is already in the wanted mode; the PC's connection is not looked
  // at then.
  if (s.mode == (infrastructure ? 1 : 0)) return WLAN_OK;
  if (OpenClient(s) != WLAN_OK) return WLAN_ERR_PC_WLAN;
  const std::string apProfile = CutText(s.apSsid, kProfileSsidChars);
  // Done before the device is asked to switch: if the profile cannot be stored, the call ends with
  // the device still in its old mode.
  if (!infrastructure && CreateApProfile(s) != WLAN_OK) return WLAN_ERR_AP_PROFILE;

  std::string connected;
  rc = GetConnectedSsid(connected);
  if (rc == WLAN_ERR_PC_WLAN) return rc;
  if (infrastructure) {
    // To leave access point mode, the PC must be on the device's access point. In the other
    // direction any connection, or none, will do.
    if (rc != WLAN_OK) return rc;
    if (connected != s.apSsid) return WLAN_ERR_PC_NOT_ON_AP;
  }

  std::string ack;
  // Past the deadline the device is not switched at all, since the PC could no longer follow and
  // acknowledge. Up to this point a failure leaves the device's mode unchanged.
  if (timeout > 0 && env_.clock->nowMs() >= deadline) return WLAN_ERR_FAILED;  // no time left to follow
  if (SwitchVciWlanMode(serial, infrastructure, timeout, ack, RequestLimit(deadline, timeout)) != WLAN_OK) {
    return WLAN_ERR_FAILED;
  }

  // Follow the device; without a PC profile of its infrastructure network
  // the PC stays where it is.
  ZV_DWORD follow = WLAN_OK;
  if (!infrastructure) {
    follow = ConnectAndWait(apProfile, deadline);
  } else if (CheckPcProfile(s.infSsid) == WLAN_OK) {
    follow = ConnectAndWait(s.infSsid, deadline);
  }
  // The device waits for the acknowledgement as long as it was told and
  // keeps its new mode only with it: a switch whose acknowledgement did not
  // go through did not happen, and the PC goes back as for a device that
  // never showed.
  if (follow == WLAN_OK && SearchVci(serial, infrastructure, deadline) == WLAN_OK &&
      AcknowledgeVci(serial, ack, RequestLimit(deadline, timeout)) == WLAN_OK) {
    return WLAN_OK;
  }

  // Back to the old network, to find the device there again.
  deadline = Deadline(timeout);
  ZV_DWORD back = WLAN_OK;
  if (infrastructure) {
    back = ConnectAndWait(apProfile, deadline);
  } else if (CheckPcProfile(s.infSsid) == WLAN_OK) {
    back = ConnectAndWait(s.infSsid, deadline);
  }
  // Even a successful return is reported as an error, because the requested mode was not reached.
  // The negated flag makes the search look for the old mode.
  if (back == WLAN_OK && SearchVci(serial, !infrastructure, deadline) == WLAN_OK) return WLAN_ERR_SWITCHED_BACK;
  return WLAN_ERR_SWITCH_BACK_FAILED;
}

// ---------------------------------------------------------------------------
// Exported functions

ZV_DWORD RunGetSSIDsModeAndCertExpDate(const char* serial, char* out, int outSize) {
  // Emptied first, so that the caller finds a valid empty text after a failure.
  if (out != nullptr && outSize > 0) out[0] = 0;
  Pairs none, answer;
  ZV_DWORD rc = DeviceIoctlPairs(serial, kGetSettings, &none, answer);
  if (rc != ZV_OK) return rc;
  std::string t;
  if (!FormatSsidsModeAndCertExpDate(answer, t)) return ZV_ERROR;
  if (out != nullptr && outSize > 0) {
    // A text that does not fit is cut and still reported as success: with outSize 10, 9 characters
    // and the NUL are written.
    size_t n = std::min(t.size(), static_cast<size_t>(outSize - 1));
    std::memcpy(out, t.data(), n);
    out[n] = 0;
  }
  return ZV_OK;
}

ZV_DWORD RunSwitchWlanMode(const char* serial, bool infrastructure, int timeout) {
  // The object lives for one switch, and its destructor releases the WLAN handle on whichever path
  // the switch ends.
  CWlanSwitch sw(DefaultWlanSwitchEnv());
  return SetWlanError(sw.SwitchWlanMode(orEmpty(serial), infrastructure, timeout));
}

}  // namespace zv::locate
