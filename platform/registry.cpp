/*
 * Keeps a tree of keys and values as lines of text in one file and works on an in-memory copy that
 * lives for one call. A call first turns its hive and key into one normalised path. Reads then
 * pass a lambda to inspect or inspectCode and changes pass one to modify; these take the lock,
 * parse the file and run the lambda on the result. Only modify writes. The lock is not kept
 * between calls, so createKey followed by setValue is two separate steps, and another process can
 * change the store between them.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <unistd.h>

#include "platform/locked_file.h"
#include "platform/system_message.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

// First line of the file. parseStore treats a store that starts otherwise as not whole, so
// altering this text would make modify refuse every existing store.
constexpr const char* kHeader = "zreg-store 1";

// Names compare as the original platform compares them: without case, of
// every letter ("Geräte" is "GERÄTE").
std::string lower(std::string_view s) { return caseFolded(s); }

bool equalNoCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Both hives share one store; this name is the first part of each path and keeps them apart.
const char* hiveName(RegHive hive) { return hive == RegHive::LocalMachine ? "HKLM" : "HKCU"; }

// "HKLM\Software\X" from the hive and a key path with its empty parts dropped.
std::string normalisedPath(RegHive hive, std::string_view key) {
  // Leading, repeated and trailing backslashes vanish: "\Software\\X\" becomes "HKLM\Software\X",
  // and an empty key leaves just the hive name, which isHiveRoot recognises.
  std::string out = hiveName(hive);
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      out += '\\';
      out.append(key.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// Values stay in the order they were added, in memory and in the file; they are sorted only when
// listed.
struct KeyNode {
  std::string path;  // creation case
  std::vector<RegValue> values;
};

// The whole store in memory, keyed by the lower-case path.
using Store = std::map<std::string, KeyNode>;

// Spaces and line ends separate the parts of the store, so they must not appear in a name: "My
// Key" becomes "My%20Key". The percent sign is escaped as well, or unescape could not tell it from
// its own marks.
std::string escape(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char would pass the range test as a control character
  // and then index before the start of hex.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Upper-case digits are accepted too, although escape and toHex write lower case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a percent sign without two hex digits after it; out then holds only the text before
// that point, so callers must drop it.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexDigit(s[i + 1]);
    int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string toHex(const std::vector<uint8_t>& data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Empty text is valid and gives empty data. An odd number of digits is refused, since half a byte
// is missing.
bool fromHex(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexDigit(s[i]);
    int lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Empty parts are kept on purpose: a default value has an empty name, so its line "V  4 01000000"
// with two spaces still gives four parts, and a value without data ends in an empty fourth part.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) {
      parts.push_back(line.substr(i));
      return parts;
    }
    parts.push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

// One line of the store into `store`; false for a line it does not hold
// whole (a damaged line, or one of another form).
bool parseLine(std::string_view line, Store& store, KeyNode*& current) {
  auto parts = splitSpaces(line);
  if (parts.size() == 2 && parts[0] == "K") {
    std::string path;
    // Cleared before the path is checked, so that the values below a damaged key line are refused
    // instead of landing in the key before it.
    current = nullptr;
    if (!unescape(parts[1], path) || path.empty()) return false;
    // std::map does not move its nodes on insertion, so current stays valid while later lines add
    // keys.
    KeyNode& node = store[lower(path)];
    node.path = path;
    current = &node;
    return true;
  }
  if (parts.size() != 4 || parts[0] != "V" || current == nullptr) return false;
  RegValue v;
  std::string typeText(parts[2]);
  char* endp = nullptr;
  unsigned long type = std::strtoul(typeText.c_str(), &endp, 10);
  if (!unescape(parts[1], v.name) || endp == typeText.c_str() || *endp != '\0' ||
      !fromHex(parts[3], v.data)) {
    return false;
  }
  // A type number that RegType does not list is kept as it is, and formatStore writes the same
  // number back.
  v.type = static_cast<RegType>(type);
  current->values.push_back(std::move(v));
  return true;
}

// Parses the store text, LF or CR LF line ends alike (the store may have
// passed through a Windows editor or copy tool). A damaged line is skipped
// rather than losing the rest of the store for readers; `whole` tells
// whether every line was understood, since a store written back from a part
// of it would lose the rest for good.
Store parseStore(const std::string& text, bool& whole) {
  Store store;
  KeyNode* current = nullptr;
  size_t pos = 0;
  bool first = true;
  // Empty text never enters the loop and so counts as a whole store without keys, which a change
  // may write to.
  whole = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      // Every line is written with its line end: a last line without one was
      // cut short, and what is left of it (a shorter value, a shorter name)
      // is no entry of the store.
      whole = false;
      break;
    }
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line == kHeader) continue;
      // The line still goes on to parseLine, so a store that lacks only its header can be read in
      // full but not changed.
      whole = false;
    }
    if (!line.empty() && !parseLine(line, store, current)) whole = false;
  }
  return store;
}

// Each key line is followed by its values, the order parseLine needs to know where a value
// belongs. A Dword value Mode of 1 below HKLM\Software\X gives "K HKLM\Software\X" and then "V
// Mode 4 01000000".
std::string formatStore(const Store& store) {
  std::string out = kHeader;
  out += '\n';
  for (const auto& [k, node] : store) {
    out += "K " + escape(node.path) + '\n';
    for (const RegValue& v : node.values) {
      out += "V " + escape(v.name) + ' ' + std::to_string(static_cast<uint32_t>(v.type)) + ' ' +
             toHex(v.data) + '\n';
    }
  }
  return out;
}

long loadStore(const std::filesystem::path& file, Store& store, bool& whole) {
  std::string text;
  // Cleared first so that an old error is not reported; a failed read that sets no errno becomes
  // kErrorAccessDenied.
  errno = 0;
  if (!readWholeFile(file, text)) {
    return static_cast<long>(errno != 0 ? winErrorFromErrno(errno) : static_cast<uint32_t>(kErrorAccessDenied));
  }
  store = parseStore(text, whole);
  return kErrorSuccess;
}

// The store under a lock the caller holds; 0 or the Windows error number
// of what failed.
long loadLocked(const FileLock& lock, const std::filesystem::path& file, Store& store) {
  // The flag is dropped here: readers accept a store with damaged lines, and only modify insists
  // on a whole one.
  bool whole = true;
  return lock.ok() ? loadStore(file, store, whole) : static_cast<long>(lock.error());
}

// Runs `change` on the store under the exclusive lock and writes the store
// back when it returns true. A store that was not read whole is never
// changed: the change fails with kErrorBadDb and the file stays as it is.
template <typename F>
long modify(const std::filesystem::path& file, F&& change) {
  // Held until the function returns, so no other change can slip in between reading the store and
  // writing it back, which would lose one of the two.
  FileLock lock(file, true);
  if (!lock.ok()) return static_cast<long>(lock.error());
  Store store;
  bool whole = true;
  long rc = loadStore(file, store, whole);
  if (rc != kErrorSuccess) return rc;
  if (!whole) return kErrorBadDb;
  bool write = false;
  rc = change(store, write);
  // Needs both success and the write flag, so creating a key that exists leaves the file
  // untouched. When change fails, its edits are discarded with the in-memory store.
  if (rc == kErrorSuccess && write && !writeFileAtomically(file, formatStore(store), 0644)) {
    return kErrorAccessDenied;
  }
  return rc;
}

// A store that cannot be locked or read gives the empty result of look's type, false or nullopt,
// which callers cannot tell from a missing key. Those that need the difference use inspectCode.
template <typename F>
auto inspect(const std::filesystem::path& file, F&& look) -> decltype(look(std::declval<Store&>())) {
  FileLock lock(file, false);
  Store store;
  if (loadLocked(lock, file, store) != kErrorSuccess) return {};
  return look(store);
}

// As inspect, for looks that give a Windows error number: the store's own
// failure is the result when it cannot be read.
template <typename F>
long inspectCode(const std::filesystem::path& file, F&& look) {
  FileLock lock(file, false);
  Store store;
  long rc = loadLocked(lock, file, store);
  return rc != kErrorSuccess ? rc : look(store);
}

// A path without a backslash is the bare hive name. Roots exist without an entry in the store, so
// callers handle them before or beside the lookup.
bool isHiveRoot(const std::string& path) { return path.find('\\') == std::string::npos; }

const KeyNode* findKey(const Store& store, const std::string& path) {
  auto it = store.find(lower(path));
  return it == store.end() ? nullptr : &it->second;
}

// The pointer leads into node.values and is good only until that vector changes.
RegValue* findValue(KeyNode& node, std::string_view name) {
  for (RegValue& v : node.values) {
    if (equalNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

// The first entry at or after the prefix decides, because the map is sorted. The closing backslash
// matters: for "hklm\a" the prefix "hklm\a\" does not match the sibling "hklm\ab".
bool hasSubkeys(const Store& store, const std::string& path) {
  std::string prefix = lower(path) + '\\';
  auto it = store.lower_bound(prefix);
  return it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

RegistryStore::RegistryStore(std::filesystem::path storeFile) : file_(std::move(storeFile)) {}

RegistryStore RegistryStore::machine() { return RegistryStore(rootDir() / "registry" / "store.reg"); }

long RegistryStore::createKey(RegHive hive, std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  if (isHiveRoot(path)) return kErrorSuccess;
  return modify(file_, [&](Store& store, bool& write) {
    size_t pos = 0;
    while (true) {
      // Each round takes one more part: for "HKLM\Software\X" pos becomes 4, 13 and then npos,
      // giving the root, "HKLM\Software" and the full path.
      pos = path.find('\\', pos + 1);
      std::string part = path.substr(0, pos);
      if (!isHiveRoot(part)) {
        KeyNode& node = store[lower(part)];
        // A stored key never has an empty path, so this marks a node that the lookup above has
        // just created. Existing parents keep their case.
        if (node.path.empty()) {
          node.path = part;
          write = true;
        }
      }
      // Must end the loop here, since pos + 1 would wrap round to 0 and start again.
      if (pos == std::string::npos) break;
    }
    return static_cast<long>(kErrorSuccess);
  });
}

bool RegistryStore::keyExists(RegHive hive, std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  if (isHiveRoot(path)) return true;
  return inspect(file_, [&](Store& store) -> bool { return findKey(store, path) != nullptr; });
}

long RegistryStore::setValue(RegHive hive, std::string_view key, std::string_view name,
                             RegType type, const void* data, size_t size) const {
  std::string path = normalisedPath(hive, key);
  if (isHiveRoot(path)) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return kErrorInvalidParameter;
  return modify(file_, [&](Store& store, bool& write) {
    auto it = store.find(lower(path));
    if (it == store.end()) return static_cast<long>(kErrorFileNotFound);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Null data gets this far only with size 0 and gives a value that exists but holds no bytes.
    std::vector<uint8_t> copy(bytes, bytes + size);
    RegValue* v = findValue(it->second, name);
    if (v == nullptr) {
      it->second.values.push_back(RegValue{std::string(name), type, std::move(copy)});
    } else {
      // The name is left alone, so writing "MODE" over "Mode" keeps "Mode".
      v->type = type;
      v->data = std::move(copy);
    }
    write = true;
    return static_cast<long>(kErrorSuccess);
  });
}

long RegistryStore::setString(RegHive hive, std::string_view key, std::string_view name,
                              std::string_view value, RegType type) const {
  // The NUL counts in the stored size: "abc" is written as 4 bytes.
  std::string withNul(value);
  withNul += '\0';
  return setValue(hive, key, name, type, withNul.data(), withNul.size());
}

long RegistryStore::setDword(RegHive hive, std::string_view key, std::string_view name,
                             uint32_t value) const {
  // Lowest byte first, whatever the machine's own byte order: 0x00000102 is stored as 02 01 00 00.
  // queryDword puts them together in the same order.
  uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return setValue(hive, key, name, RegType::Dword, le, sizeof le);
}

std::optional<RegValue> RegistryStore::queryValue(RegHive hive, std::string_view key,
                                                  std::string_view name) const {
  std::string path = normalisedPath(hive, key);
  return inspect(file_, [&](Store& store) -> std::optional<RegValue> {
    auto it = store.find(lower(path));
    if (it == store.end()) return std::nullopt;
    RegValue* v = findValue(it->second, name);
    if (v == nullptr) return std::nullopt;
    // Returned as a copy, because the store is gone once inspect returns.
    return *v;
  });
}

long RegistryStore::openKey(RegHive hive, std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  // A hive root goes through the store as well, so an unreadable store is reported even for a
  // root, where keyExists simply answers true.
  return inspectCode(file_, [&](Store& store) -> long {
    return isHiveRoot(path) || findKey(store, path) != nullptr ? kErrorSuccess : kErrorFileNotFound;
  });
}

long RegistryStore::queryValue(RegHive hive, std::string_view key, std::string_view name, RegValue& out) const {
  std::string path = normalisedPath(hive, key);
  return inspectCode(file_, [&](Store& store) -> long {
    auto it = store.find(lower(path));
    if (it == store.end()) return kErrorFileNotFound;
    RegValue* v = findValue(it->second, name);
    if (v == nullptr) return kErrorFileNotFound;
    // Reached only on success; on a failure out keeps what the caller had in it.
    out = *v;
    return kErrorSuccess;
  });
}

std::optional<std::string> RegistryStore::queryString(RegHive hive, std::string_view key,
                                                       std::string_view name) const {
  auto v = queryValue(hive, key, name);
  if (!v || (v->type != RegType::String && v->type != RegType::ExpandString)) return std::nullopt;
  std::string s(v->data.begin(), v->data.end());
  // Data without a NUL, as setValue may store it, is returned whole.
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

std::optional<uint32_t> RegistryStore::queryDword(RegHive hive, std::string_view key,
                                                  std::string_view name) const {
  auto v = queryValue(hive, key, name);
  // setValue does not check the size against the type, so a Dword of another length can be stored;
  // it counts as missing here.
  if (!v || v->type != RegType::Dword || v->data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(v->data[0]) | (static_cast<uint32_t>(v->data[1]) << 8) |
         (static_cast<uint32_t>(v->data[2]) << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
}

long RegistryStore::deleteValue(RegHive hive, std::string_view key, std::string_view name) const {
  std::string path = normalisedPath(hive, key);
  return modify(file_, [&](Store& store, bool& write) {
    auto it = store.find(lower(path));
    if (it == store.end()) return static_cast<long>(kErrorFileNotFound);
    auto& vals = it->second.values;
    auto v = std::find_if(vals.begin(), vals.end(),
                          [&](const RegValue& x) { return equalNoCase(x.name, name); });
    if (v == vals.end()) return static_cast<long>(kErrorFileNotFound);
    vals.erase(v);
    write = true;
    return static_cast<long>(kErrorSuccess);
  });
}

long RegistryStore::deleteKey(RegHive hive, std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  if (isHiveRoot(path)) return kErrorInvalidName;
  return modify(file_, [&](Store& store, bool& write) {
    auto it = store.find(lower(path));
    if (it == store.end()) return static_cast<long>(kErrorFileNotFound);
    // Without this check the subkeys would stay in the store with no parent entry.
    if (hasSubkeys(store, path)) return static_cast<long>(kErrorAccessDenied);
    store.erase(it);
    write = true;
    return static_cast<long>(kErrorSuccess);
  });
}

long RegistryStore::deleteTree(RegHive hive, std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  if (isHiveRoot(path)) return kErrorInvalidName;
  return modify(file_, [&](Store& store, bool& write) {
    std::string low = lower(path);
    auto it = store.find(low);
    if (it == store.end()) return static_cast<long>(kErrorFileNotFound);
    std::string prefix = low + '\\';
    // Looks at the whole map, because the tree need not be one unbroken run: "hklm\a-b" sorts
    // between "hklm\a" and "hklm\a\x", as a hyphen comes before a backslash. The prefix test keeps
    // such siblings.
    for (auto cur = store.begin(); cur != store.end();) {
      if (cur->first == low || cur->first.compare(0, prefix.size(), prefix) == 0) {
        cur = store.erase(cur);
      } else {
        ++cur;
      }
    }
    write = true;
    return static_cast<long>(kErrorSuccess);
  });
}

std::optional<std::vector<std::string>> RegistryStore::subKeys(RegHive hive,
                                                               std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  return inspect(file_, [&](Store& store) -> std::optional<std::vector<std::string>> {
    if (!isHiveRoot(path) && findKey(store, path) == nullptr) return std::nullopt;
    std::string prefix = lower(path) + '\\';
    std::vector<std::string> names;
    for (auto it = store.lower_bound(prefix);
         it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // Below "Software", the entry "HKLM\Software\A\B" leaves "A\B" and is passed over, while
      // "HKLM\Software\A" leaves "A". Every level shows up by itself because createKey stores each
      // parent.
      std::string rest = it->second.path.substr(prefix.size());
      if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
  });
}

std::optional<std::vector<RegValue>> RegistryStore::values(RegHive hive,
                                                           std::string_view key) const {
  std::string path = normalisedPath(hive, key);
  return inspect(file_, [&](Store& store) -> std::optional<std::vector<RegValue>> {
    const KeyNode* node = findKey(store, path);
    if (node == nullptr) {
      // A root without an entry still exists, so it gives an empty list rather than nullopt.
      if (isHiveRoot(path)) return std::vector<RegValue>{};
      return std::nullopt;
    }
    std::vector<RegValue> vals = node->values;
    // Sorts the copy by folded name; the order in the store does not change.
    std::sort(vals.begin(), vals.end(),
              [](const RegValue& a, const RegValue& b) { return lower(a.name) < lower(b.name); });
    return vals;
  });
}

std::optional<RegHive> parseHive(std::string_view text) {
  // The whole text must be a hive name: "HKLM\Software" gives nullopt, so callers split off the
  // key path first.
  std::string t = lower(text);
  if (t == "hklm" || t == "hkey_local_machine") return RegHive::LocalMachine;
  if (t == "hkcu" || t == "hkey_current_user") return RegHive::CurrentUser;
  return std::nullopt;
}

}  // namespace zv::platform
