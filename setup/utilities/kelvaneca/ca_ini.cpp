// ReadIni, ReadPathFromIni, WriteIni and WritePathToIni.
#include <array>
#include <filesystem>
#include <optional>

#include "platform/ini_profile.h"
#include "platform/wide_text.h"
#include "platform/win_path.h"
#include "setup/utilities/kelvaneca/ca_actions.h"
#include "setup/utilities/kelvaneca/ca_data.h"
#include "setup/utilities/kelvaneca/ca_log.h"

namespace zv::kelvaneca {

namespace {

constexpr uint32_t kSetPropertyFailed = 0xFFFFFFFFu;
constexpr size_t kValueChars = kPathBuffer - 1;

// The order is that of the tokens in the data, as takeFields copies them by index; kFieldCount is
// also the most tokens taken. Only kResult may be missing.
enum Field { kIni, kSection, kKey, kTarget, kResult, kFieldCount };

struct Entry {
  std::array<std::u16string, kFieldCount> field;
  bool hasResult = false;
};

// The tokens of the data; false after logging the first of the four
// required ones that is missing.
bool takeFields(MSIHANDLE install, std::u16string_view data, const char* action,
                const std::array<const char*, 4>& names, Entry& e) {
  // Empty fields cannot be passed: "a.ini|S||V" gives three tokens, V lands in the key's place,
  // and names[3] is logged as the missing one.
  std::vector<std::u16string> f = SplitFields(data, kFieldCount);
  for (size_t i = 0; i < kFieldCount && i < f.size(); ++i) e.field[i] = f[i];
  if (f.size() < names.size()) {
    std::u16string what = platform::utf16FromUtf8(names[f.size()]);
    LogMessage(install, std::string("-- kelvaneca -- ") + action + " failed to get %s token", {what});
    return false;
  }
  e.hasResult = f.size() > kResult;
  if (!e.hasResult) {
    LogMessage(install, std::string("-- kelvaneca -- ") + action + " failed to get result token, ignore error");
  }
  return true;
}

// Reports the outcome to the package through the property that the fifth token names; without that
// token only the log tells it.
void setResult(MSIHANDLE install, const Entry& e, const char16_t* text) {
  if (e.hasResult) MsiSetPropertyW(install, e.field[kResult].c_str(), text);
}

// Hands the result back so that a caller can log and return in one step. A result of 0 still logs
// the failure, but no "returns" line; 0xFFFFFFFF is printed as -1. Data too long for one log
// record is replaced by LogMessage's own failure notice.
uint32_t failureLog(MSIHANDLE install, const char* action, const char* fourth, std::u16string_view unsplit,
                    const Entry& e, uint32_t result) {
  const std::string prefix = std::string("-- kelvaneca -- ") + action;
  LogMessage(install, prefix + " '%s' failed", {unsplit});
  LogMessage(install,
             std::string("-- kelvaneca -- INI:'%s' Section:'%s' Key:'%s' ") + fourth + ":'%s' Result:'%s'",
             {e.field[kIni], e.field[kSection], e.field[kKey], e.field[kTarget], e.field[kResult]});
  if (result != 0) LogMessage(install, prefix + " returns %d", {int64_t{static_cast<int32_t>(result)}});
  return result;
}

bool holdsLineBreak(std::u16string_view token) { return token.find_first_of(u"\r\n") != std::u16string_view::npos; }

// The first of section, key and value that would write more into the file
// than the one entry, or an entry no reader finds: a line break starts lines
// of its own, a ']' ends the section's name early, a key holding '=' or
// reading as "[name]" is another key or a section header, and one beginning
// with ';' is a comment. Null when all three stand as entered.
const char* tokenBeyondItsEntry(const Entry& e) {
  const std::u16string& section = e.field[kSection];
  const std::u16string& key = e.field[kKey];
  if (holdsLineBreak(section) || section.find(u']') != std::u16string::npos) return "section";
  // Leading blanks are skipped before the first character is judged, so "  ;x" is refused while
  // "a;x" passes.
  size_t start = key.find_first_not_of(u" \t\v\f");
  bool notAKey = start != std::u16string::npos && (key[start] == u'[' || key[start] == u';');
  if (holdsLineBreak(key) || key.find(u'=') != std::u16string::npos || notAKey) return "key";
  if (holdsLineBreak(e.field[kTarget])) return "value";
  return nullptr;
}

std::optional<std::filesystem::path> hostPath(const std::u16string& winPath) {
  return platform::mapWindowsPath(platform::utf8FromUtf16(winPath));
}

}  // namespace

// Missing data or tokens give 1603, and a target property that cannot be set gives
// kSetPropertyFailed. A missing file, section or key returns 0, so the action itself counts as
// successful and the package learns of it from the result property.
uint32_t ReadIniEntry(MSIHANDLE install, bool pathFlag) {
  auto data = ReadCustomActionData(install, "ReadIni");
  if (!data) return kErrorInstallFailure;
  const std::u16string unsplit = *data;
  Entry e;
  // Holds e by reference, so the log shows the tokens that takeFields had stored before it failed.
  auto fail = [&](uint32_t result) { return failureLog(install, "ReadIni", "Return", unsplit, e, result); };
  if (!takeFields(install, unsplit, "ReadIni", {"INI path", "section", "key", "return"}, e)) {
    return fail(kErrorInstallFailure);
  }
  auto file = hostPath(e.field[kIni]);
  std::error_code ec;
  if (!file || !std::filesystem::is_regular_file(*file, ec)) {
    LogMessage(install, "-- kelvaneca -- ReadIni file not found");
    setResult(install, e, u"file not found");
    return fail(0);
  }
  const std::string section = platform::utf8FromUtf16(e.field[kSection]);
  // A section is known by its keys: one that is there but holds none is also reported as not
  // found.
  if (platform::iniKeyNames(*file, section).empty()) {
    LogMessage(install, "-- kelvaneca -- ReadIni section not found");
    setResult(install, e, u"section not found");
    return fail(0);
  }
  auto raw = platform::iniString(*file, section, platform::utf8FromUtf16(e.field[kKey]), 4 * kPathBuffer);
  // Cut after the conversion, so the limit of 259 counts UTF-16 units; these need at most 777
  // UTF-8 bytes, within the 4 * 260 = 1040 requested.
  std::u16string value = platform::utf16FromUtf8(raw.value_or(std::string())).substr(0, kValueChars);
  // A missing key and a key with an empty value end alike, and the target property keeps what it
  // had.
  if (value.empty()) {
    LogMessage(install, "-- kelvaneca -- ReadIni key not found");
    setResult(install, e, u"key not found");
    return fail(0);
  }
  if (pathFlag) TrimTrailingBackslash(value);
  if (MsiSetPropertyW(install, e.field[kTarget].c_str(), value.c_str()) != 0) {
    LogMessage(install, "-- kelvaneca -- ReadIni failed to set return property");
    return fail(kSetPropertyFailed);
  }
  setResult(install, e, u"success");
  return 0;
}

uint32_t WriteIniEntry(MSIHANDLE install, bool pathFlag) {
  auto data = ReadCustomActionData(install, "WriteIni");
  if (!data) return kErrorInstallFailure;
  const std::u16string unsplit = *data;
  Entry e;
  auto fail = [&](uint32_t result) { return failureLog(install, "WriteIni", "Value", unsplit, e, result); };
  if (!takeFields(install, unsplit, "WriteIni", {"INI path", "section", "key", "value"}, e)) {
    return fail(kErrorInstallFailure);
  }
  // Checked before the path is mapped or anything is written, so a refused entry leaves the file
  // as it was. Unlike a failed write, which returns 0, a refusal returns 1603.
  if (const char* token = tokenBeyondItsEntry(e)) {
    LogMessage(install, "-- kelvaneca -- WriteIni refused the %s token: it would change more than its entry",
               {platform::utf16FromUtf8(token)});
    setResult(install, e, u"failed");
    return fail(kErrorInstallFailure);
  }
  // Trimmed in a copy: failureLog still shows the value as the package passed it.
  std::u16string value = e.field[kTarget];
  if (pathFlag) TrimTrailingBackslash(value);
  auto file = hostPath(e.field[kIni]);
  bool written = file && platform::iniWriteString(*file, platform::utf8FromUtf16(e.field[kSection]),
                                                  platform::utf8FromUtf16(e.field[kKey]),
                                                  platform::utf8FromUtf16(value));
  // A path that cannot be mapped skips the write and is reported like a failed one.
  if (!written) {
    LogMessage(install, "-- kelvaneca -- WriteIni WritePrivateProfileString failed");
    setResult(install, e, u"failed");
    return fail(0);
  }
  setResult(install, e, u"success");
  return 0;
}

}  // namespace zv::kelvaneca
