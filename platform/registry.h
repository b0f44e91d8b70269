// The registry stand-in: one file-backed store below ZELVORN_ROOT shared by
// every process of the machine. Every call reads the current store, so a
// change made by one process is seen at once by all; every change rewrites
// the store through a temporary file and a rename under an exclusive lock, so
// readers never see half a store. The store reads with LF or CR LF line
// ends alike. A store with a line it cannot read (a last line without its
// line end among them: a store cut short) is read as far as it goes, without
// that line, but never rewritten: every change fails with kErrorBadDb and
// the file is kept as it is, so that nothing of it is lost. A call waits for
// the store's lock (the machine's own file "store.reg.lock" beside the store)
// at most 5 s (kLockWaitBound, locked_file.h): when another process holds it
// longer (stopped, or stuck inside a change) the call fails with
// kErrorTimeout and the store stays as it is.
//
// Key and value names compare without regard to case (of every letter, not
// only ASCII ones) and keep the case they were created with. Key paths are split at backslashes; empty parts are
// ignored (so "Software\\X\\" is "Software\\X"). "Software\\Wow6432Node" is an
// ordinary subtree: nothing is redirected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

enum class RegHive { LocalMachine, CurrentUser };

enum class RegType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegValue {
  std::string name;  // "" is the key's default value
  RegType type = RegType::None;
  std::vector<uint8_t> data;
};

// Results are Windows error numbers (win_error.h): 0 on success,
// kErrorFileNotFound for a missing key or value, kErrorAccessDenied when a key
// with subkeys is deleted, kErrorInvalidName for an empty key path, other
// codes when the store cannot be read or written (kErrorBadDb for a change
// of a store that was not read whole).
class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path storeFile);

  // The machine's store: ZELVORN_ROOT/registry/store.reg.
  static RegistryStore machine();

  const std::filesystem::path& file() const { return file_; }

  // Creates the key and every missing parent; 0 also when it exists.
  long createKey(RegHive hive, std::string_view key) const;
  bool keyExists(RegHive hive, std::string_view key) const;

  // The key must exist. Strings are stored with their terminating NUL, as
  // the original platform does.
  long setValue(RegHive hive, std::string_view key, std::string_view name, RegType type,
                const void* data, size_t size) const;
  long setString(RegHive hive, std::string_view key, std::string_view name,
                 std::string_view value, RegType type = RegType::String) const;
  long setDword(RegHive hive, std::string_view key, std::string_view name, uint32_t value) const;

  std::optional<RegValue> queryValue(RegHive hive, std::string_view key,
                                     std::string_view name) const;

  // What RegOpenKeyEx and RegQueryValueEx return, for callers that log the
  // failed call's code: 0, kErrorFileNotFound for a missing key or value,
  // or the code of the failure to read the store.
  long openKey(RegHive hive, std::string_view key) const;
  long queryValue(RegHive hive, std::string_view key, std::string_view name, RegValue& out) const;
  // A value of another type than asked counts as missing. Strings come back
  // without their terminating NUL and are cut at the first NUL.
  std::optional<std::string> queryString(RegHive hive, std::string_view key,
                                         std::string_view name) const;
  std::optional<uint32_t> queryDword(RegHive hive, std::string_view key,
                                     std::string_view name) const;

  long deleteValue(RegHive hive, std::string_view key, std::string_view name) const;
  // Refused with kErrorAccessDenied while the key has subkeys.
  long deleteKey(RegHive hive, std::string_view key) const;
  // Deletes the key with all its subkeys and values.
  long deleteTree(RegHive hive, std::string_view key) const;

  // Names of the direct subkeys / of the values, in creation case, sorted
  // without regard to case; nullopt when the key does not exist.
  std::optional<std::vector<std::string>> subKeys(RegHive hive, std::string_view key) const;
  std::optional<std::vector<RegValue>> values(RegHive hive, std::string_view key) const;

 private:
  std::filesystem::path file_;
};

// Parses "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", "HKEY_CURRENT_USER" (any case).
std::optional<RegHive> parseHive(std::string_view text);

}  // namespace zv::platform
