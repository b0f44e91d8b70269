// The INI stand-in's writer over any file other programs may leave, with the
// rules it keeps as the oracle: a write that says true reads back as
// written and every other entry reads as before; a write that says false
// leaves the file byte for byte; nothing stays beside the file.
// Input: three length bytes, then the section, key and value texts of those
// lengths, then the file's bytes (the first input byte's high bit: no file).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/scratch_files.h"
#include "platform/ini_profile.h"
#include "platform/wide_text.h"

namespace {

namespace pf = zv::platform;

using zv::fuzz::bytesOf;
using zv::fuzz::check;

std::filesystem::path folder() { return zv::fuzz::scratchFolder("ini"); }

// Every entry as the readers give it, by folded section and key.
std::map<std::pair<std::string, std::string>, std::string> entries(const std::filesystem::path& file) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const std::string& section : pf::iniSectionNames(file)) {
    for (const std::string& key : pf::iniKeyNames(file, section)) {
      auto value = pf::iniString(file, section, key, 1 << 20);
      check(value.has_value());
      out.emplace(std::make_pair(pf::caseFolded(section), pf::caseFolded(key)), *value);
    }
  }
  return out;
}

std::string trimmed(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.erase(0, 1);
  while (!s.empty() && blank(s.back())) s.pop_back();
  return s;
}

// What a reader gives for a value written as `v`.
std::string readBack(const std::string& v) {
  std::string t = trimmed(v);
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = t.substr(1, t.size() - 2);
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool noFile = (data[0] & 0x80) != 0;
  const size_t ls = data[0] & 0x1F, lk = data[1] & 0x1F, lv = data[2] & 0x3F;
  if (3 + ls + lk + lv > size) return 0;
  const char* p = reinterpret_cast<const char*>(data) + 3;
  const std::string section(p, ls), key(p + ls, lk), value(p + ls + lk, lv);
  const std::string before(p + ls + lk + lv, size - 3 - ls - lk - lv);

  const auto file = folder() / "f.ini";
  std::filesystem::remove(file);
  if (!noFile) std::ofstream(file, std::ios::binary) << before;
  const auto was = entries(file);
  const bool written = pf::iniWriteString(file, section, key, value);
  if (!written) {
    check(std::filesystem::exists(file) != noFile);
    if (!noFile) check(bytesOf(file) == before);
  } else {
    check(pf::iniString(file, section, key, 1 << 20) == readBack(value));
    const auto now = entries(file);
    const auto mine = std::make_pair(pf::caseFolded(trimmed(section)), pf::caseFolded(trimmed(key)));
    for (const auto& [name, old] : was) {
      if (name == mine) continue;
      auto it = now.find(name);
      check(it != now.end() && it->second == old);
    }
  }
  size_t others = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder())) others += e.path() != file ? 1 : 0;
  check(others == 0);
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() { std::filesystem::remove_all(folder()); }
#endif
