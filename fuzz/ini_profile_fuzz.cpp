// The INI stand-in's writer over any file other programs may leave, reached
// through its own name, a symbolic link or a second hard link, with the
// rules it keeps as the oracle: a write that says true reads back as
// written and every other entry reads as before; a write that says false
// leaves the file byte for byte; nothing stays beside the file. A writer
// killed at a step of its write first leaves the file as it was or as the
// write makes it (cut between its new bytes and its new end, too, where it
// writes in place), and what it leaves beside the file goes with the next
// write.
// Input: three length bytes, then the section, key and value texts of those
// lengths, then the file's bytes. The first byte's high bit: no file; its
// bits 0x60: the name (1 a symbolic link, 2 a second hard link). The top
// bits of the second (0xE0) and third (0xC0) bytes: the step at which a
// first writer is killed, plus one (0: none).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/scratch_files.h"
#include "platform/ini_profile.h"
#include "platform/wide_text.h"
#include "tests/support/killed_child.h"

namespace {

namespace pf = zv::platform;

using zv::fuzz::bytesOf;
using zv::fuzz::check;

std::filesystem::path folder() { return zv::fuzz::scratchFolder("ini") / "f"; }
// Where the write's outcome is found first, on a copy of the file.
std::filesystem::path copyFolder() { return zv::fuzz::scratchFolder("ini") / "copy"; }

void freshFolder(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

void put(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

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

  const int link = (data[0] >> 5) & 3;
  const long kill = ((data[1] >> 5) | ((data[2] >> 6) << 3)) - 1;
  const bool hardLink = link == 2 && !noFile;
  const bool symLink = link == 1 || link == 3;

  // The write on a copy of the file: what it gives and leaves.
  freshFolder(copyFolder());
  const auto copy = copyFolder() / "f.ini";
  if (!noFile) put(copy, before);
  const bool expected = pf::iniWriteString(copy, section, key, value);
  const std::string expectedBytes = noFile && !expected ? "" : bytesOf(copy);

  freshFolder(folder());
  const auto file = folder() / "f.ini";
  const auto real = symLink || hardLink ? folder() / "real.ini" : file;
  auto restore = [&] {
    if (noFile) {
      std::filesystem::remove(real);
    } else {
      put(real, before);
    }
  };
  restore();
  if (symLink) std::filesystem::create_symlink("real.ini", file);
  if (hardLink) std::filesystem::create_hard_link(real, file);
  const auto was = entries(file);
  if (kill >= 0) {
    auto result = zv::test::runKilledAt(kill, [&] { return pf::iniWriteString(file, section, key, value) ? 0 : 1; });
    check(!result || *result == (expected ? 0 : 1));
    const bool exists = std::filesystem::exists(real);
    const std::string now = exists ? bytesOf(real) : "";
    const bool torn = hardLink && expectedBytes.size() < before.size() &&
                      now == expectedBytes + before.substr(expectedBytes.size());
    const bool asItWas = noFile ? !exists : exists && now == before;
    check((exists && now == expectedBytes) || asItWas || torn);
    if (hardLink) check(bytesOf(file) == now);
    // The file put back as it was, as an editor would: the readers read it
    // and nothing the killed writer left.
    restore();
    check(entries(file) == was);
  }
  const bool written = pf::iniWriteString(file, section, key, value);
  check(written == expected);
  if (!written) {
    check(std::filesystem::exists(real) != noFile);
    if (!noFile) check(bytesOf(real) == before);
  } else {
    check(bytesOf(real) == expectedBytes);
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
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    others += e.path() != file && e.path() != real ? 1 : 0;
  }
  check(others == 0);
  if (symLink) check(std::filesystem::is_symlink(file));
  if (hardLink) check(std::filesystem::hard_link_count(real) == 2);
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() { std::filesystem::remove_all(folder().parent_path()); }
#endif
