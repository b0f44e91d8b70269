/*
 * Turns bytes of any origin into valid UTF-8. The text is walked once: well-formed sequences are
 * copied as they are, and any other byte is widened to two bytes.
 */
#include "platform/json_text.h"

#include <cstdint>

namespace zv::platform {

namespace {

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  // Only the second byte has a narrower range: after 0xE0 it starts at 0xA0 to bar overlong forms,
  // after 0xED it ends at 0x9F to bar surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string utf8FromAnyText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = utf8SequenceLength(p + i, text.size() - i);
    if (n > 0) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    const unsigned char c = p[i++];
    // 0xE9 becomes 0xC3 0xA9: the top two bits go to the first byte, the low six to the second.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace zv::platform
