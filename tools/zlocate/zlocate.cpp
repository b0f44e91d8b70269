// zlocate: drives libzelvornlocate.so from the command line, as a
// diagnostic application would: it loads the library with dlopen, calls
// Initialize, runs one command (or a script of commands from standard
// input) and calls Deinitialize. A lock lives as long as the process.
//
//   zlocate [--library PATH] [--log] [--level N] COMMAND [ARGS]
//     list [--old]          the device list (new format, or the old one)
//     lock SERIAL [--hold MS]
//     unlock SERIAL
//     modules SERIAL        the versions the device reported when locked
//     wlan SERIAL           the device's WLAN block
//     error [--size N]      the library's last error text
//     ioctl SERIAL CODE [VALUE]  Ioctl: 0x2000 system information,
//                           0x7000 reboot, 0x107400 DoIP parameter VALUE
//     wlaninfo SERIAL       the device's SSIDs, WLAN mode and certificate expiry
//     deviceioctl SERIAL NAME [PAIRNAME=VALUE ...]  DeviceIoctl: the named
//                           ioctl with its pairs; the answer's pairs
//     wlanswitch SERIAL inf|ap TIMEOUT   switch the device's WLAN mode (s)
//     register | unregister
//     request SERIAL MODULE VERSION   RequestModules
//     status SERIAL [--size N]        UpdateStatus: code, percent, text
//     run                   commands from standard input, one per line;
//                           also: sleep MS, threads, init, deinit
//
// The exit status is the library's code of the (last) command.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device_tools/locate/zelvornlocate.h"
#include "platform/dynamic_library.h"
#include "platform/sync.h"
#include "tools/cli/tool_usage.h"

namespace {

// Turns command words into calls on a shared library whose functions are looked up by name at run
// time. The entry point reads the options, checks the command against a table of shapes, loads the
// library and only then initialises it, runs one command or a script from standard input, and
// shuts it down. Log lines caught during a lock are kept by serial, and the modules command prints
// them later, so the two work only within one process. Each pointer takes its type from the
// library header's own declaration, so a call that does not fit the declared signature fails to
// compile.
struct Api {
  decltype(&::Initialize) Initialize;
  decltype(&::Deinitialize) Deinitialize;
  decltype(&::GetDeviceList) GetDeviceList;
  decltype(&::GetNewDeviceList) GetNewDeviceList;
  decltype(&::FreeNewDeviceList) FreeNewDeviceList;
  decltype(&::LockDevice) LockDevice;
  decltype(&::UnlockDevice) UnlockDevice;
  decltype(&::GetInfoWLAN) GetInfoWLAN;
  decltype(&::GetError) GetError;
  decltype(&::DllRegisterServer) DllRegisterServer;
  decltype(&::DllUnregisterServer) DllUnregisterServer;
  decltype(&::RegisterLogHandler) RegisterLogHandler;
  decltype(&::SetApiLevel) SetApiLevel;
  decltype(&::RequestModules) RequestModules;
  decltype(&::UpdateStatus) UpdateStatus;
  decltype(&::Ioctl) Ioctl;
};

// Never unloaded: the library's own singletons stay reachable until exit.
zv::platform::DynamicLibrary& g_library = *new zv::platform::DynamicLibrary;
// All pointers are null until load() has succeeded. The command functions call through them
// unchecked, so none may run before that.
Api g_api{};
// Set while the options are read, before the log handler is registered, so onLog reads it without
// taking the mutex.
bool g_showLog = false;

// Versions the library logs while it locks a device, by serial.
std::mutex g_capture;
// The serial whose lock is in progress; empty means that no log line is recorded. Guarded by
// g_capture, like the map below.
std::string g_locking;
// A serial has an entry only once a matching line was logged during its lock. The next lock of
// that serial drops the entry; an unlock leaves it in place.
std::map<std::string, std::vector<std::string>> g_versions;

// The echo to standard error comes before the capture test, so --log shows lines outside a lock
// too. The level arrives as a character code and is printed as a letter.
void onLog(uint32_t, int level, const char* line) {
  if (g_showLog) std::fprintf(stderr, "[%c] %s", level, line);
  std::lock_guard<std::mutex> g(g_capture);
  if (g_locking.empty()) return;
  static const char* kPrefix = "DeviceRequestModules(): ";
  if (std::strncmp(line, kPrefix, std::strlen(kPrefix)) == 0) {
    // Keeps what follows the prefix, without the newline, since printModules adds its own:
    // "DeviceRequestModules(): X 1.2\n" is stored as "X 1.2".
    std::string text = line + std::strlen(kPrefix);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    g_versions[g_locking].push_back(text);
  }
}

template <typename F>
bool bind(F& slot, const char* name) {
  // F is deduced from the slot, so the untyped symbol is cast to exactly the type that the Api
  // member declares.
  slot = reinterpret_cast<F>(g_library.symbol(name));
  if (slot == nullptr) std::fprintf(stderr, "zlocate: the library lacks %s\n", name);
  return slot != nullptr;
}

bool load(const std::string& path) {
  std::error_code ec;
  // An absolute path contains a slash, so dlopen opens that very file instead of searching the
  // library path for a bare name.
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (!g_library.open(absolute)) {
    std::fprintf(stderr, "zlocate: cannot load %s: %s\n", absolute.c_str(), g_library.lastError().c_str());
    return false;
  }
  // The chain stops at the first missing name: only that one is reported and the later slots stay
  // null, so the caller must give up on false. The WLAN switch, SSID and DeviceIoctl functions are
  // left out on purpose of this list, so a library without them still loads.
  return bind(g_api.Initialize, "Initialize") && bind(g_api.Deinitialize, "Deinitialize") &&
         bind(g_api.GetDeviceList, "GetDeviceList") && bind(g_api.GetNewDeviceList, "GetNewDeviceList") &&
         bind(g_api.FreeNewDeviceList, "FreeNewDeviceList") && bind(g_api.LockDevice, "LockDevice") &&
         bind(g_api.UnlockDevice, "UnlockDevice") && bind(g_api.GetInfoWLAN, "GetInfoWLAN") &&
         bind(g_api.GetError, "GetError") && bind(g_api.DllRegisterServer, "DllRegisterServer") &&
         bind(g_api.DllUnregisterServer, "DllUnregisterServer") &&
         bind(g_api.RegisterLogHandler, "RegisterLogHandler") && bind(g_api.SetApiLevel, "SetApiLevel") &&
         bind(g_api.RequestModules, "RequestModules") && bind(g_api.UpdateStatus, "UpdateStatus") &&
         bind(g_api.Ioctl, "Ioctl");
}

// Finds the library relative to the program: /opt/x/bin/zlocate gives
// /opt/x/lib/libzelvornlocate.so. If the /proc link cannot be read, argv[0] stands in, and a bare
// "zlocate" then gives ../lib/libzelvornlocate.so, relative to the current directory.
std::string defaultLibrary(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / ".." / "lib" / "libzelvornlocate.so").lexically_normal().string();
}

// Keeps each value a single word in the name=value output. Only an empty text or one with a space,
// tab or double quote is wrapped: a b becomes "a b", and an empty text becomes "". A backslash is
// escaped inside quotes only, so a\b without blanks is printed as it stands.
std::string quoted(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \"\t") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The width bounds the search for the terminator, so a field filled to its last byte is read
// without running past it.
std::string fieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

const char* tagName(uint16_t tag) {
  switch (tag) {
    case ZV_TAG_TYPE: return "type";
    case ZV_TAG_SERIAL: return "serial";
    case ZV_TAG_IPV4: return "ipv4";
    case ZV_TAG_IPV6: return "ipv6";
    case ZV_TAG_STATUS: return "status";
    case ZV_TAG_CLIP: return "clip";
    case ZV_TAG_ALIAS: return "alias";
    default: return "tag";
  }
}

void printLastError() {
  char text[1024];
  // The size goes in as the buffer's capacity, by pointer, so it has to be set before each call.
  ZV_DWORD size = sizeof(text);
  if (g_api.GetError(text, &size) == ZV_OK && text[0] != 0) std::printf("error: %s\n", text);
}

// The two formats report an empty result differently: the old one has a success flag and a count,
// which may print "0 device(s)", while the new one returns a null block both for no devices and
// for no answer.
int listDevices(bool oldFormat) {
  if (oldFormat) {
    ZV_DWORD count = 0;
    DeviceResponse* list = nullptr;
    if (!g_api.GetDeviceList(&count, &list)) {
      std::printf("no answer from zelvornapp\n");
      return ZV_ERROR;
    }
    std::printf("%lu device(s)\n", static_cast<unsigned long>(count));
    for (ZV_DWORD i = 0; i < count; ++i) {
      const DeviceResponse& d = list[i];
      std::printf("serial=%s type=%s ipv4=%s status=%s clip=%s alias=%s\n",
                  quoted(fieldText(d.serial, sizeof(d.serial))).c_str(),
                  quoted(fieldText(d.type, sizeof(d.type))).c_str(),
                  quoted(fieldText(d.ipv4, sizeof(d.ipv4))).c_str(),
                  quoted(fieldText(d.status, sizeof(d.status))).c_str(),
                  quoted(fieldText(d.clip, sizeof(d.clip))).c_str(),
                  quoted(fieldText(d.alias, sizeof(d.alias))).c_str());
    }
    return ZV_OK;
  }
  NEW_DEVICE_ENTRY** block = g_api.GetNewDeviceList();
  if (block == nullptr) {
    std::printf("no devices (or no answer from zelvornapp)\n");
    return ZV_ERROR;
  }
  // The block carries no count; a null pointer ends the array of entries.
  size_t n = 0;
  while (block[n] != nullptr) ++n;
  std::printf("%zu device(s)\n", n);
  for (size_t i = 0; i < n; ++i) {
    // The tag and value pairs lie directly behind the entry's fixed part, hence the step of one
    // whole entry. They run up to ZV_TAG_END, and the loop relies on that end mark being there.
    const auto* pairs = reinterpret_cast<const DEVICE_TAG_VALUE*>(block[i] + 1);
    std::string line;
    for (; pairs->tag != ZV_TAG_END; ++pairs) {
      if (!line.empty()) line += ' ';
      line += std::string(tagName(pairs->tag)) + "=" + quoted(pairs->value);
    }
    std::printf("%s\n", line.c_str());
  }
  // The entries and their pairs are read through the block, so it is released only after the last
  // line is printed.
  g_api.FreeNewDeviceList(block);
  return ZV_OK;
}

// Brackets the library call with the capture state: the serial is set and its old versions are
// dropped before the call, and the serial is cleared after it, so only lines logged meanwhile are
// filed under it.
int lockDevice(const std::string& serial) {
  {
    std::lock_guard<std::mutex> g(g_capture);
    g_locking = serial;
    g_versions.erase(serial);
  }
  // Called without g_capture held. onLog takes that mutex, which is not recursive, so a log line
  // written during the lock would otherwise block.
  ZV_DWORD r = g_api.LockDevice(serial.c_str());
  {
    std::lock_guard<std::mutex> g(g_capture);
    g_locking.clear();
  }
  // Indexed by the result code, so the order of the texts must follow the library's codes 0 to 7.
  static const char* kTexts[] = {"locked", "error", "update running", "serial not in the device list",
                                 "connection failed", "lock refused", "not locked", "buffer too small"};
  std::printf("lock %s: %s\n", serial.c_str(), r < 8 ? kTexts[r] : "unknown result");
  if (r == ZV_ERROR) printLastError();
  return static_cast<int>(r);
}

// Works from the captured log lines alone and asks the library nothing. A serial without an entry
// yields ZV_NOT_LOCKED, also when its lock logged no versions. The mutex is held throughout
// because the loop walks the map's own strings.
int printModules(const std::string& serial) {
  std::lock_guard<std::mutex> g(g_capture);
  auto it = g_versions.find(serial);
  if (it == g_versions.end()) {
    std::printf("no versions known for %s\n", serial.c_str());
    return ZV_NOT_LOCKED;
  }
  for (const auto& line : it->second) std::printf("%s\n", line.c_str());
  return ZV_OK;
}

int printWlan(const std::string& serial) {
  WLAN_INFO info{};
  ZV_DWORD r = g_api.GetInfoWLAN(serial.c_str(), &info);
  if (r != ZV_OK) {
    std::printf("wlan %s: code %lu\n", serial.c_str(), static_cast<unsigned long>(r));
    if (r == ZV_ERROR) printLastError();
    return static_cast<int>(r);
  }
  static const char* kModes[] = {"none", "access point", "infrastructure"};
  // The comparison guards the table index: 2 prints "infrastructure", while 3 or more prints
  // "unknown" and leaves the table alone.
  std::printf("mode=%u (%s)\n", info.words[1], info.words[1] < 3 ? kModes[info.words[1]] : "unknown");
  std::printf("words=");
  for (int i = 0; i < 11; ++i) std::printf("%s%08x", i == 0 ? "" : " ", info.words[i]);
  std::printf("\n");
  return ZV_OK;
}

// The WLAN functions, bound when first used.
int wlanInfo(const std::string& serial) {
  // Looked up by name at each call, not in load(), so a library without it fails this command
  // only, with ZV_NOT_SUPPORTED.
  auto fn = reinterpret_cast<decltype(&::GetSSIDsModeAndCertExpDate)>(g_library.symbol("GetSSIDsModeAndCertExpDate"));
  if (fn == nullptr) return ZV_NOT_SUPPORTED;
  char text[512] = {0};
  ZV_DWORD r = fn(serial.c_str(), text, sizeof(text));
  if (r == ZV_OK) std::printf("%s\n", text);
  else printLastError();
  return static_cast<int>(r);
}

int wlanSwitch(const std::string& serial, const std::string& mode, const std::string& timeout) {
  auto fn = reinterpret_cast<decltype(&::SwitchWlanMode)>(g_library.symbol("SwitchWlanMode"));
  if (fn == nullptr) return ZV_NOT_SUPPORTED;
  // Any other word is turned away here, because the call below knows just two cases: "inf" passes
  // true, and everything else would count as "ap".
  if (mode != "inf" && mode != "ap") {
    std::fprintf(stderr, "zlocate: wlanswitch SERIAL inf|ap TIMEOUT\n");
    return 2;
  }
  ZV_DWORD r = fn(serial.c_str(), mode == "inf", std::atoi(timeout.c_str()));
  std::printf("wlanswitch %s %s: code %lu\n", serial.c_str(), mode.c_str(), static_cast<unsigned long>(r));
  if (r != ZV_OK) printLastError();
  return static_cast<int>(r);
}

// The pairs given as NAME=VALUE words (the first '=' divides them).
int deviceIoctl(const std::string& serial, const std::string& name, const std::vector<std::string>& words) {
  auto fn = reinterpret_cast<decltype(&::DeviceIoctl)>(g_library.symbol("DeviceIoctl"));
  auto release = reinterpret_cast<decltype(&::FreeDeviceIoctl)>(g_library.symbol("FreeDeviceIoctl"));
  // Both functions are required before the call is made, since an answer could not be given back
  // without the second.
  if (fn == nullptr || release == nullptr) return ZV_NOT_SUPPORTED;
  // Holds name and value alternately: "A=b=c" adds "A" and "b=c", and a word without '=' adds
  // itself and an empty value.
  std::vector<std::string> texts;
  for (const std::string& w : words) {
    size_t eq = w.find('=');
    texts.push_back(w.substr(0, eq));
    texts.push_back(eq == std::string::npos ? std::string() : w.substr(eq + 1));
  }
  std::vector<IOCTL_PAIR> in;
  // The pairs point into the strings of texts, so they are built only once that vector is
  // complete; a later push_back could move the strings and leave the pointers dangling.
  for (size_t k = 0; k + 1 < texts.size(); k += 2) in.push_back({texts[k].data(), texts[k + 1].data()});
  IOCTL_PAIR* out = nullptr;
  int count = 0;
  ZV_DWORD r = fn(serial.c_str(), name.c_str(), in.data(), static_cast<int>(in.size()), &out, &count);
  std::printf("deviceioctl %s %s: %lu\n", serial.c_str(), name.c_str(), static_cast<unsigned long>(r));
  for (int k = 0; k < count; ++k) std::printf("%s=%s\n", out[k].name, out[k].value);
  // Released whatever the result code, as long as the library handed out an answer, and only after
  // the pairs are printed.
  if (out != nullptr) release(out);
  if (r != ZV_OK) printLastError();
  return static_cast<int>(r);
}

int printError(long size) {
  // A size of 0 still gets a one-byte buffer, so there is valid memory to point at, while the
  // library is told 0. That lets --size 0 try out the answer for a buffer that is too small.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1));
  ZV_DWORD n = static_cast<ZV_DWORD>(size);
  ZV_DWORD r = g_api.GetError(buffer.data(), &n);
  if (r == ZV_OK) {
    std::printf("error: %s\n", buffer.data());
  } else {
    std::printf("error: buffer of %ld bytes too small\n", size);
  }
  return static_cast<int>(r);
}

// No lock is taken for this command, not even when it is the whole run, so it belongs in a script
// after a lock of the same serial. Codes 0 to 2 have a text of their own; any higher one prints
// "not locked".
int requestModules(const std::string& serial, const std::string& module, const std::string& version) {
  ZV_DWORD r = g_api.RequestModules(serial.c_str(), module.c_str(), version.c_str());
  static const char* kTexts[] = {"nothing to update", "error", "update started"};
  std::printf("request %s: %s\n", serial.c_str(), r < 3 ? kTexts[r] : "not locked");
  if (r == ZV_ERROR) printLastError();
  return static_cast<int>(r);
}

int updateStatus(const std::string& serial, long textSize) {
  // The start values show through if the call writes nothing: percent=-2 and an empty text.
  int percent = -2;
  std::vector<char> text(static_cast<size_t>(textSize > 0 ? textSize : 1), '\0');
  ZV_DWORD r = g_api.UpdateStatus(serial.c_str(), &percent, text.data(), static_cast<int>(textSize));
  std::printf("status=%lu percent=%d text=%s\n", static_cast<unsigned long>(r), percent, quoted(text.data()).c_str());
  return static_cast<int>(r);
}

int runIoctl(const std::string& serial, const std::string& code, const std::string& value) {
  // Base 0 takes the code in hexadecimal or decimal, so 0x2000 and 8192 are the same. A VALUE left
  // out arrives as an empty string and becomes 0 below.
  ZV_DWORD c = static_cast<ZV_DWORD>(std::strtoul(code.c_str(), nullptr, 0));
  int v = std::atoi(value.c_str());
  std::vector<char> out(1000, 0);  // ten texts of 100 bytes
  int r = static_cast<int>(g_api.Ioctl(serial.c_str(), c, &v, out.data()));
  std::printf("ioctl %s 0x%lx: %d\n", serial.c_str(), static_cast<unsigned long>(c), r);
  // Only this code's answer is read as ten fixed fields of 100 bytes, in the order of the keys:
  // field 3, VersionWLANap, starts at byte 300. For other codes just the result is printed.
  if (c == 0x2000 && r == ZV_OK) {
    static const char* kKeys[] = {"VersionSystem", "VersionUBoot", "VersionDIAG", "VersionWLANap", "VersionWLANsta",
                                  "Systime", "Uptime", "CPUload", "SDCfree", "MEMfree"};
    for (size_t k = 0; k < 10; ++k) {
      std::printf("%s=%s\n", kKeys[k], quoted(fieldText(out.data() + 100 * k, 100)).c_str());
    }
  }
  return r;
}

// On Linux this directory has one entry per thread of the process, the main thread included. If it
// cannot be opened, the count is 0.
long taskCount() {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// What a command's words must hold: the words after the verb that it needs
// and takes at most (-1: any number), which of them are numbers, and the
// options that carry a number.
struct CommandShape {
  const char* verb;
  int least;
  int most;
  std::vector<int> numbers;  // positions (1 = first word after the verb)
  // The word after such an option must be a number; the option and its number both count towards
  // the limit on words.
  std::vector<const char*> numberOptions;
};

// Built once, at the first call. The limits include option words: lock takes at most 3, as in
// SERIAL --hold MS. The register, unregister and run entries are there for main, which checks its
// words here but carries those three out itself. A new command needs an entry here as well as a
// branch in command().
const std::vector<CommandShape>& commandShapes() {
  static const std::vector<CommandShape> kShapes = {
      {"list", 0, 1, {}, {}},        {"lock", 1, 3, {}, {"--hold"}},   {"unlock", 1, 1, {}, {}},
      {"modules", 1, 1, {}, {}},     {"wlan", 1, 1, {}, {}},           {"error", 0, 2, {}, {"--size"}},
      {"ioctl", 2, 3, {2, 3}, {}},   {"deviceioctl", 2, -1, {}, {}},   {"wlaninfo", 1, 1, {}, {}},
      {"wlanswitch", 3, 3, {3}, {}}, {"sleep", 1, 1, {1}, {}},         {"threads", 0, 0, {}, {}},
      {"level", 1, 1, {1}, {}},      {"request", 3, 3, {}, {}},        {"status", 1, 3, {}, {"--size"}},
      {"init", 0, 0, {}, {}},        {"deinit", 0, 0, {}, {}},         {"register", 0, 0, {}, {}},
      {"unregister", 0, 0, {}, {}},  {"run", 0, 0, {}, {}},
  };
  return kShapes;
}

bool isNumber(const std::string& word) {
  int64_t v = 0;
  // The range spans both signed values and full 32-bit unsigned codes, as one check serves counts,
  // codes and parameters alike.
  return zv::tools::numberArg(word.c_str(), INT32_MIN, UINT32_MAX, v);
}

// True when the words name a command and hold what it needs; says why on
// standard error when not.
bool wellFormed(const std::vector<std::string>& a) {
  for (const CommandShape& s : commandShapes()) {
    if (a.empty() || a[0] != s.verb) continue;
    const int words = static_cast<int>(a.size()) - 1;
    bool ok = words >= s.least && (s.most < 0 || words <= s.most);
    // A position beyond the words given is an optional one left out: "ioctl S 0x2000" has two
    // words, so position 3 is skipped and position 2 is checked.
    for (int n : s.numbers) ok = ok && (n > words || isNumber(a[static_cast<size_t>(n)]));
    for (size_t i = 1; ok && i < a.size(); ++i) {
      for (const char* o : s.numberOptions) {
        // "lock S --hold" fails because nothing follows the option; "lock S --hold 500" passes.
        if (a[i] == o) ok = i + 1 < a.size() && isNumber(a[i + 1]);
      }
    }
    if (!ok) std::fprintf(stderr, "zlocate: %s: missing or bad arguments\n", s.verb);
    return ok;
  }
  std::fprintf(stderr, "zlocate: unknown command %s\n", a.empty() ? "" : a[0].c_str());
  return false;
}

// One command; `single` when it is the whole run, so that a lock taken for
// it is released again.
int command(const std::vector<std::string>& a, bool single) {
  if (a.empty()) return ZV_OK;
  // main has checked a command given on its own line, but the lines of a script are checked only
  // here. A bad one gives the usage code, and the script goes on.
  if (!wellFormed(a)) return zv::tools::kExitUsage;
  const std::string& verb = a[0];
  // Words left out read as empty strings, so the branches below can pass optional ones on without
  // testing the count.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto option = [&](const char* name, long fallback) {
    // Stops before the last word so that a value always follows; the first match wins.
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      if (a[i] == name) return std::strtol(a[i + 1].c_str(), nullptr, 10);
    }
    return fallback;
  };
  if (verb == "list") return listDevices(arg(1) == "--old");
  if (verb == "lock") {
    // LockDevice has a result for a serial that is not in the device list, and a fresh process has
    // not asked for one yet. In a script the list command has to come first.
    if (single) listDevices(false);
    int r = lockDevice(arg(1));
    long hold = option("--hold", 0);
    // The lock ends with the process, so the wait is what keeps it held for a command run on its
    // own.
    if (hold > 0) zv::platform::sleepMillis(static_cast<uint32_t>(hold));
    return r;
  }
  if (verb == "unlock") {
    g_api.UnlockDevice(arg(1).c_str());
    std::printf("unlock %s: done\n", arg(1).c_str());
    return ZV_OK;
  }
  if (verb == "modules" || verb == "wlan") {
    // On its own, the command has to fetch the list and take the lock itself; for modules, that
    // lock is also what fills the captured versions. If it fails, its code is returned and there
    // is nothing to unlock. In a script the lock is the script's business and is left as it was.
    if (single) {
      listDevices(false);
      int r = lockDevice(arg(1));
      if (r != ZV_OK) return r;
    }
    int r = verb == "modules" ? printModules(arg(1)) : printWlan(arg(1));
    if (single) g_api.UnlockDevice(arg(1).c_str());
    return r;
  }
  if (verb == "error") return printError(option("--size", 1024));
  if (verb == "ioctl") return runIoctl(arg(1), arg(2), arg(3));
  if (verb == "wlaninfo") return wlanInfo(arg(1));
  if (verb == "deviceioctl") {
    // Skips the verb, the serial and the name; everything after them is a pair. With no pairs the
    // vector is empty.
    return deviceIoctl(arg(1), arg(2), std::vector<std::string>(a.begin() + std::min<size_t>(3, a.size()), a.end()));
  }
  if (verb == "wlanswitch") return wlanSwitch(arg(1), arg(2), arg(3));
  if (verb == "sleep") {
    zv::platform::sleepMillis(static_cast<uint32_t>(std::strtoul(arg(1).c_str(), nullptr, 10)));
    return ZV_OK;
  }
  if (verb == "threads") {
    std::printf("threads=%ld\n", taskCount());
    return ZV_OK;
  }
  if (verb == "level") {
    std::printf("level=%d\n", g_api.SetApiLevel(std::atoi(arg(1).c_str())));
    return ZV_OK;
  }
  if (verb == "request") return requestModules(arg(1), arg(2), arg(3));
  if (verb == "status") return updateStatus(arg(1), option("--size", 100));
  // With deinit below, lets a script restart the library within one process. The library's true
  // result is turned into the code ZV_OK.
  if (verb == "init") return g_api.Initialize() ? ZV_OK : ZV_ERROR;
  if (verb == "deinit") return g_api.Deinitialize() ? ZV_OK : ZV_ERROR;
  // Reached by register, unregister and run inside a script: they have a shape, so they pass the
  // check, but only main handles them.
  std::fprintf(stderr, "zlocate: unknown command %s\n", verb.c_str());
  return 2;
}

// Splits at whitespace and knows no quoting, so an argument in a script cannot contain a blank,
// unlike one on the command line. A blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zlocate [--library PATH] [--log] [--level N] COMMAND [ARGS]\n"
      "  list [--old] | lock SERIAL [--hold MS] | unlock SERIAL | modules SERIAL\n"
      "  wlan SERIAL | error [--size N] | register | unregister | run\n"
      "  ioctl SERIAL CODE [VALUE] | request SERIAL MODULE VERSION | status SERIAL [--size N]\n"
      "  wlaninfo SERIAL | wlanswitch SERIAL inf|ap TIMEOUT | deviceioctl SERIAL NAME [PAIRNAME=VALUE ...]\n"
      "A lock lasts as long as the process: commands that need one run in one process (run).\n"
      "The exit status is the library's code of the (last) command; 2 for a bad command line.\n",
      help);
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = defaultLibrary(argv[0]);
  // -1 means that no level was given; 0 is a level the option accepts, so it cannot serve as the
  // mark.
  int level = -1;
  int i = 1;
  // Options count only before the command: the loop ends at the first word without a leading '-',
  // and i is then the command's index. An option missing its value falls through to the usage
  // text.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string o = argv[i];
    if (zv::tools::isHelpOption(o.c_str())) return usage(true);
    if (o == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (o == "--level" && i + 1 < argc) {
      int64_t v = 0;
      if (!zv::tools::numberArg(argv[++i], 0, INT32_MAX, v)) return usage();
      level = static_cast<int>(v);
    } else if (o == "--log") {
      g_showLog = true;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::vector<std::string> args(argv + i, argv + argc);
  // Checked before the library is loaded, so a mistyped command has no effect on it. An empty
  // first word is refused too, which keeps the later looks at args[0] simple.
  if (!wellFormed(args)) return usage();
  if (!load(library)) return 1;
  // The handler and the level are set before Initialize, so that what the library logs while
  // starting is already shown.
  g_api.RegisterLogHandler(&onLog, 0);
  if (level >= 0) g_api.SetApiLevel(level);

  // Registration runs without Initialize, and so returns before the matching Deinitialize below.
  if (args[0] == "register") return g_api.DllRegisterServer() == ZV_S_OK ? 0 : 1;
  if (args[0] == "unregister") return g_api.DllUnregisterServer() == ZV_S_OK ? 0 : 1;
  if (!g_api.Initialize()) {
    std::fprintf(stderr, "zlocate: Initialize failed\n");
    return 1;
  }
  int rc = ZV_OK;
  if (args[0] == "run") {
    // Line buffering lets a program reading through a pipe follow the output as it comes. It has
    // to be set before anything is written to standard output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string line;
    while (std::getline(std::cin, line)) {
      auto w = words(line);
      // Blank lines and lines starting with '#' print no result and leave the last command's code
      // as the exit status.
      if (w.empty() || w[0][0] == '#') continue;
      rc = command(w, false);
      // Closes each command's output with its code, so a reader of the stream can tell where one
      // answer ends.
      std::printf("= %d\n", rc);
      std::fflush(stdout);
    }
  } else {
    rc = command(args, true);
  }
  // The handler is removed after the shutdown, so that lines logged during it still come through.
  g_api.Deinitialize();
  g_api.RegisterLogHandler(nullptr, 0);
  return rc;
}
