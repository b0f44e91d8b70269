// The registry stand-in's store file as any damage may leave it, with the
// rules it keeps as the oracle: a store cut short anywhere gives no value
// that the whole store does not hold as it is (no shorter value, no shorter
// name), a store that is not read whole is never rewritten, and a change of
// a whole store keeps every other value.
// Input: two bytes of cut length (little endian, taken modulo the store's
// size), then the store's text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/scratch_files.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace {

namespace pf = zv::platform;

using zv::fuzz::bytesOf;
using zv::fuzz::check;

std::filesystem::path folder() { return zv::fuzz::scratchFolder("reg"); }

using Values = std::map<std::pair<std::string, std::string>, pf::RegValue>;

// Every value below `key` as the queries give it (the first of a name).
void collect(const pf::RegistryStore& reg, pf::RegHive hive, const std::string& key, Values& out, int depth) {
  if (depth > 8) return;
  if (auto values = reg.values(hive, key)) {
    for (const auto& v : *values) {
      auto q = reg.queryValue(hive, key, v.name);
      check(q.has_value());
      out.emplace(std::make_pair(key, v.name), *q);
    }
  }
  if (auto keys = reg.subKeys(hive, key)) {
    for (const auto& k : *keys) collect(reg, hive, key.empty() ? k : key + "\\" + k, out, depth + 1);
  }
}

Values all(const pf::RegistryStore& reg) {
  Values out;
  collect(reg, pf::RegHive::LocalMachine, "", out, 0);
  return out;
}

bool sameValue(const pf::RegValue& a, const pf::RegValue& b) { return a.type == b.type && a.data == b.data; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string whole(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto file = folder() / "store.reg";
  pf::RegistryStore reg(file);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  const Values full = all(reg);

  // A cut store: what it gives, the whole one gives the same.
  if (!whole.empty()) {
    const size_t n = (static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8)) % whole.size();
    const std::string cut = whole.substr(0, n);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;
    for (const auto& [name, value] : all(reg)) {
      auto it = full.find(name);
      check(it != full.end() && sameValue(it->second, value));
    }
    if (!cut.empty() && cut.back() != '\n') {
      check(reg.createKey(pf::RegHive::LocalMachine, "Software\\Fuzz") == static_cast<long>(pf::kErrorBadDb));
      check(bytesOf(file) == cut);
    }
  }

  // A change: refused with the store as it was, or every other value kept.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  const long rc = reg.createKey(pf::RegHive::LocalMachine, "Software\\Fuzz");
  if (rc != 0) {
    check(bytesOf(file) == whole);
  } else {
    check(reg.setDword(pf::RegHive::LocalMachine, "Software\\Fuzz", "n", 7) == 0);
    const Values now = all(reg);
    for (const auto& [name, value] : full) {
      if (pf::caseFolded(name.first) == "software\\fuzz" && pf::caseFolded(name.second) == "n") continue;
      auto it = now.find(name);
      check(it != now.end() && sameValue(it->second, value));
    }
    check(reg.queryDword(pf::RegHive::LocalMachine, "Software\\Fuzz", "n") == 7u);
  }
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() { std::filesystem::remove_all(folder()); }
#endif
