/*
 * Loads the timing values and the static device file path from the machine registry into a
 * Registry object. The constructor fills in defaults, so the object is usable before
 * RetrieveValues or after it fails. ReadDebugViewSetting stands apart and reads the store anew on
 * each call.
 */
#include "device_tools/common/settings.h"

#include "platform/registry.h"

namespace zv::device {

namespace {
constexpr auto HKLM = platform::RegHive::LocalMachine;
// The path must fit the reader's 2048-byte buffer of UTF-16 text: at most
// 1023 characters besides the terminating NUL.
constexpr size_t kIniPathChars = 1023;

size_t characters(const std::string& utf8) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

uint32_t dwordOr(const platform::RegistryStore& reg, const char* name, uint32_t fallback) {
  // A stored 0 is kept; the fallback serves only when the query yields no value.
  return reg.queryDword(HKLM, kSettingsKey, name).value_or(fallback);
}
}  // namespace

void Registry::SetDefaults() {
  dwTimeRequest = 5000;
  dwTimeMaster = 60000;
  dwTimeResponseValid = 10000;
  dwTimeResponseValidStatic = 30000;
  dwTimeRequestGapStatic = 5000;
  dwTimeNetworkChanges = 1000;
  dwTimeMulticastRequestAllowed = 0;
  iniFileStaticDevices.clear();
}

bool Registry::RetrieveValues() {
  platform::RegistryStore reg = platform::RegistryStore::machine();
  // Leaves before the first assignment, so earlier values survive. Once the key exists, a missing
  // value goes back to its default, not to what was loaded before. These fallbacks repeat the
  // numbers in SetDefaults and must change with them.
  if (!reg.keyExists(HKLM, kSettingsKey)) return false;
  dwTimeRequest = dwordOr(reg, "Time Request", 5000);
  dwTimeMaster = dwordOr(reg, "Time Master", 60000);
  dwTimeResponseValid = dwordOr(reg, "Time Response Valid", 10000);
  dwTimeResponseValidStatic = dwordOr(reg, "Time Response Valid IFSTATIC", 30000);
  dwTimeRequestGapStatic = dwordOr(reg, "Time Request Gap IFSTATIC", 5000);
  dwTimeNetworkChanges = dwordOr(reg, "Time Network Changes", 1000);
  dwTimeMulticastRequestAllowed = dwordOr(reg, "Time Multicast Request Allowed", 0);
  auto ini = reg.queryString(HKLM, kSettingsKey, "Zelvorn INI-File Static Devices");
  // A path of 1024 or more characters is dropped whole, since a shortened one would name a
  // different file.
  iniFileStaticDevices = (ini && characters(*ini) <= kIniPathChars) ? *ini : std::string();
  return true;
}

uint32_t ReadDebugViewSetting() {
  return platform::RegistryStore::machine().queryDword(HKLM, kSettingsKey, "DebugView").value_or(0);
}

}  // namespace zv::device
