// JSON documents as text that is valid UTF-8 whatever bytes their strings
// hold. Device texts (aliases, SSIDs, answers) are 8-bit and need not be
// UTF-8: a byte that is not part of a well-formed UTF-8 sequence is taken as
// a Latin-1 character, so "Caf\xe9" becomes "Café" and a UTF-8 "Café" stays
// as it is. Nothing is dropped and a dump never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zv::platform {

// `text` with every byte outside a well-formed UTF-8 sequence read as
// Latin-1 (U+0080..U+00FF for the bytes 0x80..0xFF).
std::string utf8FromAnyText(std::string_view text);

// A copy of `value` whose strings and object keys went through
// utf8FromAnyText.
template <class Json>
Json withUtf8Strings(const Json& value) {
  if (value.is_string()) return Json(utf8FromAnyText(value.template get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(withUtf8Strings(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[utf8FromAnyText(it.key())] = withUtf8Strings(it.value());
    return out;
  }
  return value;
}

// `value` as JSON text (compact, or indented by `indent`), valid UTF-8.
template <class Json>
std::string jsonText(const Json& value, int indent = -1) {
  return withUtf8Strings(value).dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zv::platform
