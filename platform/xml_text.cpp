/*
 * Replaces the five special characters with entities and turns such text back, each in one pass
 * that appends to a new string and keeps no state. What has been decoded is not looked at again,
 * so "&amp;lt;" comes back as "&lt;" and not as "<".
 */
#include "platform/xml_text.h"

#include <cstdlib>

namespace zv::platform {

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xmlUnescape(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool done = false;
      for (const auto& e : kEntities) {
        size_t n = std::char_traits<char>::length(e.entity);
        if (text.compare(i, n, e.entity) == 0) {
          out += e.c;
          i += n;
          done = true;
          break;
        }
      }
      if (!done && text.compare(i, 2, "&#") == 0) {
        size_t end = text.find(';', i);
        // The semicolon may stand at most eight characters behind the ampersand. "&#x41;" has it
        // at five, which leaves the digits "41" and gives 'A'.
        if (end != std::string::npos && end - i <= 8) {
          bool hex = i + 2 < end && (text[i + 2] == 'x' || text[i + 2] == 'X');
          std::string digits = text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
          char* stop = nullptr;
          long v = std::strtol(digits.c_str(), &stop, hex ? 16 : 10);
          // Zero, values above 127 and stray characters fail here; the ampersand is then copied
          // alone and the scan goes on behind it.
          if (!digits.empty() && stop != nullptr && *stop == '\0' && v > 0 && v < 128) {
            out += static_cast<char>(v);
            i = end + 1;
            done = true;
          }
        }
      }
      if (done) continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace zv::platform
