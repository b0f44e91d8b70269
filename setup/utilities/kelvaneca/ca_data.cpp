/*
 * Fetches the text that a custom action was given, cuts it into tokens and tidies a path taken
 * from it. An action reads the property first and stops on nullopt; the INI actions then split the
 * copy they hold, so no state is kept between calls.
 */
#include "setup/utilities/kelvaneca/ca_data.h"

#include <new>

#include "setup/utilities/kelvaneca/ca_log.h"

namespace zv::kelvaneca {

namespace {

constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kMaxDataLength = 1u << 20;

}  // namespace

std::optional<std::u16string> ReadCustomActionData(MSIHANDLE install, std::string_view action) {
  const std::u16string name = u"CustomActionData";
  const std::u16string who(action.begin(), action.end());
  char16_t probe[1] = {0};
  uint32_t length = 1;
  // An empty or undefined property fits the one-character probe, so the call succeeds and the
  // action stops here; only "more data" yields a length, counted without the terminator.
  if (MsiGetPropertyW(install, name.c_str(), probe, &length) != kErrorMoreData) {
    LogMessage(install, "-- kelvaneca -- %s: Could not get size of CustomActionData", {who});
    return std::nullopt;
  }
  std::u16string buffer;
  try {
    if (length > kMaxDataLength) throw std::bad_alloc();
    buffer.assign(static_cast<size_t>(length) + 2, u'\0');
  } catch (const std::bad_alloc&) {
    LogMessage(install, "-- kelvaneca -- %s: Could not allocate buffer for the input data", {who});
    return std::nullopt;
  }
  // Room counts the terminator, the length returned does not: for "a|b" 4 goes in and 3 comes
  // back.
  uint32_t room = length + 1;
  if (MsiGetPropertyW(install, name.c_str(), buffer.data(), &room) != 0) {
    LogMessage(install, "-- kelvaneca -- %s: Could not get CustomActionData", {who});
    return std::nullopt;
  }
  buffer.resize(std::min<size_t>(room, length));
  return buffer;
}

// Tokens past `count` are dropped, not joined to the last: "|a||b|c" with 2 gives a and b.
std::vector<std::u16string> SplitFields(std::u16string_view data, size_t count) {
  std::vector<std::u16string> fields;
  size_t start = data.find_first_not_of(u'|');
  while (fields.size() < count && start != std::u16string_view::npos) {
    size_t bar = data.find(u'|', start);
    if (bar == std::u16string_view::npos) bar = data.size();
    fields.emplace_back(data.substr(start, bar - start));
    start = data.find_first_not_of(u'|', bar);
  }
  return fields;
}

void TrimTrailingBackslash(std::u16string& text) {
  if (text.empty() || text.back() != u'\\') return;
  if (text.size() >= 2 && text[text.size() - 2] == u':') return;
  text.pop_back();
}

}  // namespace zv::kelvaneca
