// The parsers of the device's web answers and of the Module Versions entry.
// The first byte picks the parser, the rest is the answer:
//   0  the version query's answer (then the booted image and the module check)
//   1  the system information
//   2  status texts, one per line, each after a byte of upload percentage,
//      through the progress estimate
//   3  a named ioctl's answer lines and the block they give
//   4  a registry store file, from which the entry is read as setMOD does
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "device_tools/locate/device_ioctl.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/web_answers.h"
#include "platform/registry.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void versions(const std::string& text) {
  zv::locate::VersionState st;
  zv::locate::ParseVersionAnswer(text, st);
  check(st.images.size() <= static_cast<size_t>(zv::locate::kMaxImageSlots));
  if (const std::string* booted = st.BootedImage()) check(booted->size() <= text.size());
  zv::locate::RunsModule(st.running, "DIAG", "2.3.0");
}

void systemInfo(const std::string& text) {
  char out[1000];
  zv::locate::ParseSystemInfo(text, out);
  for (int slot = 0; slot < 10; ++slot) check(std::strlen(out + 100 * slot) < 100);
}

void progress(const std::string& text) {
  zv::locate::ProgressEstimate p;
  size_t i = 0;
  while (i < text.size()) {
    int upload = static_cast<unsigned char>(text[i++]) % 110 - 5;
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    bool news = false;
    int estimate = p.Next(upload, text.substr(i, end - i), &news);
    check(estimate >= 0 && estimate <= 100);
    i = end + 1;
  }
}

void ioctlAnswer(const std::string& text) {
  auto pairs = zv::locate::ParseIoctlAnswer(text);
  IOCTL_PAIR* block = zv::locate::BuildIoctlBlock(pairs);
  for (size_t k = 0; block != nullptr && k < pairs.size(); ++k) {
    check(pairs[k].first == block[k].name && pairs[k].second == block[k].value);
  }
  std::free(block);
}

void moduleEntry(const std::string& text) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zv_web_fuzz_" + std::to_string(::getpid()) + ".reg");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  zv::platform::RegistryStore store(file);
  zv::locate::ModuleINFO m;
  int32_t rc = m.setMOD(store, "DIAG", "2.3.0");
  check(rc == 0 || rc == -1000);
  check(m.ImageFile().size() <= zv::locate::kModuleEntryChars);
  std::string name;
  m.getNAME(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The library hands its parsers the answer buffer as a C text.
  const std::string text = raw.substr(0, raw.find('\0'));
  switch (data[0] % 5) {
    case 0: versions(text); break;
    case 1: systemInfo(text); break;
    case 2: progress(text); break;
    case 3: ioctlAnswer(text); break;
    default: moduleEntry(raw); break;
  }
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() {}
#endif
