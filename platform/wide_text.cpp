/*
 * Converts between UTF-8, UTF-16 and the 8-bit code page one character at a time, with UTF-16 as
 * the middle form on which the code page lookup and the case folding work. The basic conversions
 * have no failure result, so ansiFromUtf8 and caseFolded recognise text that is no UTF-8 by
 * converting it to UTF-16 and back and comparing the outcome with the input.
 */
#include "platform/wide_text.h"

#include <clocale>
#include <cwctype>

namespace zv::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // Above the basic plane a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits
    // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One code point from `s` at `i` (advanced past it).
char32_t nextUtf8(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (more < 0) return kReplacement;
  // The mask keeps the lead byte's own value bits: 0x1F with one byte to follow, 0x0F with two,
  // 0x07 with three.
  char32_t c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // The byte that breaks the sequence is not consumed, so it starts the next character: C3 41
    // gives U+FFFD and then "A".
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, such as E0 80 80 for zero, as well as surrogate numbers and values
  // beyond the Unicode range.
  if (c < kMin[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return kReplacement;
  return c;
}

}  // namespace

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) appendUtf16(out, nextUtf8(text, i));
  return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high half directly followed by a low half forms a pair, and `++i` then consumes the
    // low one. A half without its partner becomes U+FFFD, since UTF-8 may not encode surrogates.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

size_t wideLength(const char16_t* text, size_t max) {
  // The bound is tested before the unit is read, so an unterminated buffer of `max` units is not
  // read past its end.
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

namespace {

// Characters of the bytes 0x80 to 0x9F; the other bytes are their own number.
constexpr char16_t kAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::string utf8FromAnsi(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size());
  for (char b : bytes) {
    auto u = static_cast<unsigned char>(b);
    units.push_back(u >= 0x80 && u < 0xA0 ? kAnsiHigh[u - 0x80] : static_cast<char16_t>(u));
  }
  return utf8FromUtf16(units);
}

bool ansiFromUtf8(std::string_view text, std::string& bytes) {
  const std::u16string units = utf16FromUtf8(text);
  // This refusal leaves `bytes` as it was; a character missing from the code page is noticed
  // later, when `bytes` already holds the characters before it.
  if (utf8FromUtf16(units) != text) return false;
  bytes.clear();
  for (char16_t u : units) {
    if (u < 0x80 || (u >= 0xA0 && u < 0x100)) {
      bytes.push_back(static_cast<char>(u));
      continue;
    }
    size_t i = 0;
    while (i < 32 && kAnsiHigh[i] != u) ++i;
    // Surrogate halves are not in the table either, so characters above the basic plane end here.
    if (i == 32) return false;
    bytes.push_back(static_cast<char>(0x80 + i));
  }
  return true;
}

namespace {

char16_t asciiLower(char16_t u) { return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u - u'A' + u'a') : u; }

// Owns a locale used for character classes only, so that folding does not depend on the locale the
// program has set. It is not copyable because two owners would free the same handle.
class UnicodeCType {
 public:
  UnicodeCType() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~UnicodeCType() {
    if (loc_ != static_cast<locale_t>(0)) freelocale(loc_);
  }
  UnicodeCType(const UnicodeCType&) = delete;
  UnicodeCType& operator=(const UnicodeCType&) = delete;
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
};

locale_t unicodeCType() {
  // Created on the first call and shared by all later ones; the language makes this initialisation
  // thread-safe.
  static const UnicodeCType loc;
  return loc.get();
}

}  // namespace

std::string caseFolded(std::string_view text) {
  std::u16string units = utf16FromUtf8(text);
  const bool utf8 = utf8FromUtf16(units) == text;
  if (!utf8) {
    // Without valid UTF-8 there are no characters to map, so the bytes are kept and only A to Z
    // change.
    std::string out(text);
    for (char& c : out) c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
    return out;
  }
  locale_t loc = unicodeCType();
  for (char16_t& u : units) {
    if (u >= 0xD800 && u < 0xE000) continue;
    if (u >= 0x80) {
      // Falls back to the program's current locale when "C.UTF-8" could not be created.
      wint_t up = loc != static_cast<locale_t>(0) ? towupper_l(u, loc) : std::towupper(u);
      if (up < 0x10000) u = static_cast<char16_t>(up);
    }
    // Runs after the upper-casing, so ASCII letters end in lower case while U+00E9 and U+00C9 both
    // end as U+00C9.
    u = asciiLower(u);
  }
  return utf8FromUtf16(units);
}

}  // namespace zv::platform
