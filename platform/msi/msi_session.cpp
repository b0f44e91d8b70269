/*
 * Keeps installer sessions and records in memory and serves them from two sides. The host opens a
 * session and seeds its properties in UTF-8, the extern "C" functions let a custom action read and
 * change them in UTF-16, and the host then collects what was set and logged. Both kinds of handle
 * come from one counter, and one mutex guards the counter and both tables. A session lasts until
 * closeSession, so results stay readable after the action ends.
 */
#include "platform/msi/msi_session.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/wide_text.h"

namespace zv::platform::msi {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorFunctionFailed = 1627;
// The highest field number; field 0 comes on top, so a record has at most 65,536 entries.
constexpr uint32_t kMaxFields = 65535;
constexpr size_t kMaxWide = 1u << 20;

struct Session {
  std::string logFile;
  std::map<std::u16string, std::u16string> properties;
  // One entry per successful MsiSetPropertyW call, repeats included; a removal appears with an
  // empty value. The host's setProperty adds nothing here.
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> messages;
  std::set<std::u16string> refused;
};

struct Record {
  std::vector<std::u16string> fields;
};

// Not recursive: a function that holds it must not call another that takes it.
std::mutex g_lock;
// Starts at 1 because MsiCreateRecord returns 0 for failure.
MSIHANDLE g_next = 1;
std::map<MSIHANDLE, Session> g_sessions;
std::map<MSIHANDLE, Record> g_records;

// Call with g_lock held and drop the pointer before releasing it, since closeSession may erase the
// entry.
Session* session(MSIHANDLE h) {
  auto it = g_sessions.find(h);
  return it == g_sessions.end() ? nullptr : &it->second;
}

// `text` must not be null; callers test that first.
std::u16string wide(const char16_t* text) {
  return std::u16string(text, wideLength(text, kMaxWide));
}

}  // namespace

MSIHANDLE openSession(const std::string& logFile) {
  std::lock_guard<std::mutex> g(g_lock);
  MSIHANDLE h = g_next++;
  g_sessions[h].logFile = logFile;
  return h;
}

void closeSession(MSIHANDLE install) {
  std::lock_guard<std::mutex> g(g_lock);
  g_sessions.erase(install);
}

void setProperty(MSIHANDLE install, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(g_lock);
  // Skips the refused set, so the host can seed a property that the action may not change. An
  // unknown handle is ignored.
  if (Session* s = session(install)) s->properties[utf16FromUtf8(name)] = utf16FromUtf8(value);
}

std::string property(MSIHANDLE install, const std::string& name) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  if (s == nullptr) return std::string();
  auto it = s->properties.find(utf16FromUtf8(name));
  return it == s->properties.end() ? std::string() : utf8FromUtf16(it->second);
}

std::vector<std::pair<std::string, std::string>> propertiesSet(MSIHANDLE install) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  // decltype does not evaluate its operand, so naming s->set is harmless when s is null.
  return s == nullptr ? decltype(s->set){} : s->set;
}

std::vector<std::string> messages(MSIHANDLE install) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  return s == nullptr ? std::vector<std::string>{} : s->messages;
}

void refuseProperty(MSIHANDLE install, const std::string& name) {
  std::lock_guard<std::mutex> g(g_lock);
  if (Session* s = session(install)) s->refused.insert(utf16FromUtf8(name));
}

size_t openRecordCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_records.size();
}

}  // namespace zv::platform::msi

using namespace zv::platform::msi;
using zv::platform::utf8FromUtf16;

extern "C" {

uint32_t MsiGetPropertyW(MSIHANDLE install, const char16_t* name, char16_t* value, uint32_t* length) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  if (s == nullptr) return kErrorInvalidHandle;
  if (name == nullptr || length == nullptr) return kErrorInvalidParameter;
  auto it = s->properties.find(wide(name));
  const std::u16string text = it == s->properties.end() ? std::u16string() : it->second;
  // *length carries the room in and the size out, so the room is saved before it is overwritten.
  // For a value of 5 characters, room 4 gives 3 characters, the terminator and 234; room 6 gives
  // the whole value and 0.
  const uint32_t room = *length;
  *length = static_cast<uint32_t>(text.size());
  if (value == nullptr) return 0;
  // Without this, room - 1 would wrap round and the terminator would have no place.
  if (room == 0) return kErrorMoreData;
  const size_t copied = std::min<size_t>(text.size(), room - 1);
  text.copy(value, copied);
  value[copied] = 0;
  // Equal is too small, as the terminator needs one more place.
  return text.size() < room ? 0 : kErrorMoreData;
}

uint32_t MsiSetPropertyW(MSIHANDLE install, const char16_t* name, const char16_t* value) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  if (s == nullptr) return kErrorInvalidHandle;
  if (name == nullptr) return kErrorInvalidParameter;
  std::u16string key = wide(name);
  if (key.empty()) return kErrorInvalidParameter;
  // Refused before anything changes, so the attempt is not recorded in `set` either.
  if (s->refused.count(key) != 0) return kErrorFunctionFailed;
  std::u16string text = value == nullptr ? std::u16string() : wide(value);
  if (text.empty()) {
    s->properties.erase(key);
  } else {
    s->properties[key] = text;
  }
  s->set.emplace_back(utf8FromUtf16(key), utf8FromUtf16(text));
  return 0;
}

MSIHANDLE MsiCreateRecord(uint32_t fields) {
  // Tested before fields + 1 below, which would wrap to 0 for 0xFFFFFFFF.
  if (fields > kMaxFields) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  MSIHANDLE h = g_next++;
  g_records[h].fields.resize(fields + 1);
  return h;
}

uint32_t MsiRecordSetStringW(MSIHANDLE record, uint32_t field, const char16_t* value) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_records.find(record);
  if (it == g_records.end()) return kErrorInvalidHandle;
  if (field >= it->second.fields.size()) return kErrorInvalidParameter;
  it->second.fields[field] = value == nullptr ? std::u16string() : wide(value);
  return 0;
}

int MsiProcessMessage(MSIHANDLE install, uint32_t kind, MSIHANDLE record) {
  std::lock_guard<std::mutex> g(g_lock);
  Session* s = session(install);
  auto it = g_records.find(record);
  if (s == nullptr || it == g_records.end()) return -1;
  // Only the top byte selects the kind; 0x04000001 still counts as INFO.
  if ((kind & 0xFF000000u) != kInstallMessageInfo) return 0;
  // Field 0 exists in every record, since even MsiCreateRecord(0) makes one entry.
  std::string text = utf8FromUtf16(it->second.fields[0]);
  s->messages.push_back(text);
  if (!s->logFile.empty()) {
    // A log that cannot be opened does not fail the call; the message is already kept in the
    // session.
    if (FILE* f = std::fopen(s->logFile.c_str(), "ae")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
  }
  return 1;
}

uint32_t MsiCloseHandle(MSIHANDLE handle) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_records.erase(handle) == 1) return 0;
  // A session handle is accepted but the session stays; only closeSession removes it.
  return g_sessions.count(handle) != 0 ? 0 : kErrorInvalidHandle;
}

}  // extern "C"
