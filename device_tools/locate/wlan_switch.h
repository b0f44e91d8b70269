// The device's WLAN: its settings as the web interface reports them
// ("GetWlanSettings"), and the switch between its access point and an
// infrastructure network ("WlanModeSwitch") that takes the PC's WLAN along,
// finds the device again in zelvornapp's list and acknowledges the switch,
// or takes the PC back to the old network when the device does not show in
// its new mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/locate/zelvornlocate.h"
#include "platform/clock_source.h"
#include "platform/native_wifi.h"

namespace zv::locate {

// Results of SwitchWlanMode.
enum WlanResult : ZV_DWORD {
  WLAN_OK = 0,
  WLAN_ERR_PC_WLAN = 1,
  WLAN_ERR_2 = 2,
  WLAN_ERR_NO_VCI_WLAN = 3,
  WLAN_ERR_AP_DISABLED = 4,
  WLAN_ERR_INF_DISABLED = 5,
  WLAN_ERR_6 = 6,
  WLAN_ERR_NO_INF_PROFILE = 7,
  WLAN_ERR_PC_NOT_ON_AP = 8,
  WLAN_ERR_SWITCHED_BACK = 9,
  WLAN_ERR_SWITCH_BACK_FAILED = 10,
  WLAN_ERR_AP_PROFILE = 11,
  WLAN_ERR_COUNTRY = 12,
  WLAN_ERR_DOCK = 13,
  WLAN_ERR_LOCKED = 14,
  WLAN_ERR_FAILED = 15,
  WLAN_ERR_STILL_INF = 16,
  WLAN_ERR_STILL_AP = 17,
};

// The code's last-error text, or null for the codes that have none.
const char* WlanErrorText(ZV_DWORD code);
// Sets the code's text (when it has one) as the last error; returns the code.
ZV_DWORD SetWlanError(ZV_DWORD code);

// The longest SSID and pass phrase that go into the PC's profile.
inline constexpr size_t kProfileSsidChars = 39;
inline constexpr size_t kProfileKeyChars = 99;

// The Native Wi-Fi profile of the device's access point: SSID and pass
// phrase cut to their limits and escaped as XML text.
std::string ApProfileXml(const std::string& ssid, const std::string& passPhrase);
// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutText(const std::string& text, size_t max);

// The device's WLAN settings that a switch needs.
struct VciWlanSettings {
  std::string apSsid;
  std::string apPassPhrase;
  std::string infSsid;
  int mode = 0;  // 0 access point, 1 infrastructure
};

// The "GetWlanSettings" answer judged as a switch does; 0 or a code.
ZV_DWORD JudgeWlanSettings(const std::vector<std::pair<std::string, std::string>>& answer,
                           VciWlanSettings& settings);
// The text of GetSSIDsModeAndCertExpDate, or false when mode or an SSID is
// missing.
bool FormatSsidsModeAndCertExpDate(const std::vector<std::pair<std::string, std::string>>& answer,
                                   std::string& text);

// What the switch waits on and asks; tests replace them.
struct WlanSwitchEnv {
  const platform::MonotonicClock* clock = &platform::systemClock();
  std::function<void(uint32_t)> sleepMs;
  // A fresh device list, searched for the serial.
  std::function<bool(const char* serial, device::DeviceRecord& record)> findDevice;
  // A named ioctl with its pairs, ending within `limitMs` (0: each attempt
  // within the ioctl bound, the retries kept in full); the answer's pairs.
  std::function<ZV_DWORD(const char* serial, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& in,
                         std::vector<std::pair<std::string, std::string>>& out, uint32_t limitMs)>
      ioctl;
};
// The library's own: the system clock, QueryDeviceList, DeviceIoctl.
WlanSwitchEnv DefaultWlanSwitchEnv();

// One mode switch: the PC's WLAN client handle, the interface it uses and
// the list of the PC's interfaces, released when the switch ends.
class CWlanSwitch {
 public:
  explicit CWlanSwitch(WlanSwitchEnv env);
  ~CWlanSwitch();
  CWlanSwitch(const CWlanSwitch&) = delete;
  CWlanSwitch& operator=(const CWlanSwitch&) = delete;

  // `timeout` (s) bounds the whole switch: the requests before the device is
  // followed and the following share one time-out, going back has a second.
  ZV_DWORD SwitchWlanMode(const char* serial, bool infrastructure, int timeout);

  // The requests to the device end within `limitMs` (0: no limit but each
  // attempt's own).
  ZV_DWORD GetVciWlanSettings(const char* serial, VciWlanSettings& settings, uint32_t limitMs = 0);
  ZV_DWORD CreateApProfile(const VciWlanSettings& settings);
  // 0 when the PC has a profile of this name, else 7.
  ZV_DWORD CheckPcProfile(const std::string& name);
  ZV_DWORD GetConnectedSsid(std::string& ssid);
  ZV_DWORD SwitchVciWlanMode(const char* serial, bool infrastructure, int timeout, std::string& ack,
                             uint32_t limitMs = 0);
  ZV_DWORD ConnectAndWait(const std::string& ssid, uint64_t deadlineMs);
  ZV_DWORD SearchVci(const char* serial, bool infrastructure, uint64_t deadlineMs);
  ZV_DWORD AcknowledgeVci(const char* serial, const std::string& ack, uint32_t limitMs = 0);

  // Opens the client and chooses the interface; 0 or 1.
  ZV_DWORD OpenClient(const VciWlanSettings& settings);
  const std::string& Interface() const { return interface_; }

 private:
  uint64_t Deadline(int timeout) const;
  // What a request may take so that it ends by `deadlineMs` (at least 1 ms);
  // 0 when the switch has no time-out, so that each request keeps its
  // attempts' bound and its retries in full.
  uint32_t RequestLimit(uint64_t deadlineMs, int timeout) const;
  ZV_DWORD Connect(const std::string& profile);

  WlanSwitchEnv env_;
  platform::wifi::Handle handle_ = nullptr;
  std::string interface_;
  platform::wifi::InterfaceList* interfaces_ = nullptr;
};

ZV_DWORD RunGetSSIDsModeAndCertExpDate(const char* serial, char* out, int outSize);
ZV_DWORD RunSwitchWlanMode(const char* serial, bool infrastructure, int timeout);

}  // namespace zv::locate
