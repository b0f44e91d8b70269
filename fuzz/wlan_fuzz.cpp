// The device's "GetWlanSettings" answer as the WLAN switch reads it: the
// answer's lines become pairs, are judged and formatted, and the access
// point's profile built from them must give back the SSID it was built with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/wlan_switch.h"
#include "platform/native_wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
void fuzzReplayEnd();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv::locate;
  // The answer buffer of an ioctl holds at most this much text.
  std::string answer(reinterpret_cast<const char*>(data), size < kIoctlAnswerBytes ? size : kIoctlAnswerBytes - 1);
  answer.resize(answer.find('\0') == std::string::npos ? answer.size() : answer.find('\0'));
  auto pairs = ParseIoctlAnswer(answer);
  std::string text;
  FormatSsidsModeAndCertExpDate(pairs, text);
  VciWlanSettings s;
  if (JudgeWlanSettings(pairs, s) == WLAN_OK) {
    std::string xml = ApProfileXml(s.apSsid, s.apPassPhrase);
    std::string name, ssid;
    if (!zv::platform::wifi::readProfileNames(xml, name, ssid)) std::abort();
    if (name != CutText(s.apSsid, kProfileSsidChars) || ssid != name) std::abort();
  }
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() {}
#endif
