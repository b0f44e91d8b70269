// zelvornapp's Settings reader: the key kSettingsKey below HKLM.
// A value that is missing or of another type keeps its default.
#pragma once

#include <cstdint>
#include <string>

namespace zv::device {

inline constexpr const char* kSettingsKey = "Software\\Tessan Brannoc GmbH\\Zelvorn\\Settings";

class Registry {
 public:
  Registry() { SetDefaults(); }
  void SetDefaults();
  // False (nothing changed) when the key cannot be opened.
  bool RetrieveValues();

  uint32_t dwTimeRequest;
  uint32_t dwTimeMaster;
  uint32_t dwTimeResponseValid;
  uint32_t dwTimeResponseValidStatic;
  uint32_t dwTimeRequestGapStatic;
  uint32_t dwTimeNetworkChanges;
  uint32_t dwTimeMulticastRequestAllowed;
  std::string iniFileStaticDevices;  // at most 1023 characters
};

// "DebugView"; 0 when the key or the value is missing or of another type.
uint32_t ReadDebugViewSetting();

}  // namespace zv::device
