/*
 * Stores the library's own path and a sample module entry in the machine registry, takes them out
 * again, and works out the package version from the bytes of the file that the stored path names.
 * Registration asks the loader which file this code came from; the version query reads that path
 * back, scans the file for the embedded marker and tidies the text behind it. The two sides meet
 * in the "Library" value alone, so without it the version is empty.
 */
#include "device_tools/locate/registration.h"

#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <vector>

#include "device_tools/locate/locator.h"
#include "platform/registry.h"

#ifndef ZV_LOCATE_FILE_VERSION
#define ZV_LOCATE_FILE_VERSION "1, 0, 0, 0"
#endif

namespace zv::locate {

namespace {

constexpr auto HKLM = platform::RegHive::LocalMachine;
constexpr const char* kModuleVersions = "Software\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions";
constexpr size_t kMaxPath = 2048;

// The library's version resource: a marker and the FileVersion text, kept
// in the file so that it can be read from the file alone.
__attribute__((used)) const char kVersionResource[] = "\x01ZVFILEVERSION=" ZV_LOCATE_FILE_VERSION;

// Joined from pieces so that no second whole literal of the marker stands in the source:
// FileVersionOf takes the first match in the file, and that has to be the resource.
std::string marker() { return std::string(1, '\x01') + "ZVFILE" + std::string("VERSION="); }

}  // namespace

std::string OwnLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&OwnLibraryPath), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  // An overlong path becomes empty rather than cut, since a cut path would name another file.
  return path.size() < kMaxPath ? path : std::string();
}

std::string FileVersionOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string m = marker();
  std::string_view all(bytes.data(), bytes.size());
  size_t at = all.find(m);
  if (at == std::string_view::npos) return "";
  size_t start = at + m.size();
  size_t end = all.find('\0', start);
  // The text must end in a NUL after at most 64 characters; otherwise the match is not taken for a
  // version.
  if (end == std::string_view::npos || end - start > 64) return "";
  return std::string(all.substr(start, end - start));
}

std::string PackageVersion() {
  auto path = platform::RegistryStore::machine().queryString(HKLM, kProductKey, "Library");
  if (!path || path->size() >= 1024) return "";
  std::string raw = FileVersionOf(*path);
  std::string version;
  for (char c : raw) {
    if (c == ',') {
      version.push_back('.');
    } else if (c != ' ') {
      version.push_back(c);
    }
  }
  return version;
}

ZV_HRESULT RegisterLibrary() {
  platform::RegistryStore reg = platform::RegistryStore::machine();
  std::string path = OwnLibraryPath();
  if (path.empty() || reg.createKey(HKLM, kProductKey) != 0) return ZV_E_FAIL;
  // From here on the result depends on this value alone; failures in writing the sample entry
  // below are not reported.
  bool written = reg.setString(HKLM, kProductKey, "Library", path) == 0;

  const std::string entry = std::string(kModuleVersions) + "\\DUMMY\\1.0.0";
  if (reg.createKey(HKLM, entry) == 0) {
    reg.setDword(HKLM, entry, "Image Boot Timeout", 20000);
    reg.setString(HKLM, entry, "Image File", "c:\\zelvorn-package\\dummy-image.tgz");
    reg.setString(HKLM, entry, "Image Version", "0");
    reg.setString(HKLM, entry, "Module File", "c:\\zelvorn-package\\dummy-module.tgz");
    reg.setString(HKLM, entry, "Module Version", "0");
  }
  return written ? ZV_S_OK : ZV_E_FAIL;
}

ZV_HRESULT UnregisterLibrary() {
  platform::RegistryStore reg = platform::RegistryStore::machine();
  if (!reg.keyExists(HKLM, kProductKey)) return ZV_S_OK;
  reg.deleteValue(HKLM, kProductKey, "Library");
  reg.createKey(HKLM, kModuleVersions);
  const std::string dummy = std::string(kModuleVersions) + "\\DUMMY";
  // The version key goes before its parent, so that DUMMY no longer holds it when its own turn
  // comes.
  reg.deleteKey(HKLM, dummy + "\\1.0.0");
  reg.deleteKey(HKLM, dummy);
  return ZV_S_OK;
}

}  // namespace zv::locate
