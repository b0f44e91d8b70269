// UTF-16 text as the wide ("W") functions of the original platform take it,
// and its conversion to the UTF-8 that the rest of this system keeps.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Invalid sequences become U+FFFD, so a conversion never fails.
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

// The ANSI code page (Windows-1252) of the 8-bit text files other programs
// write. Every byte has a character (the five the code page leaves free
// stand for the control characters of their own number, as the conversion
// functions of the original platform give them), so 8-bit text converts to
// UTF-8 and back byte for byte.
std::string utf8FromAnsi(std::string_view bytes);
// False when `text` is no UTF-8 or holds a character the code page lacks.
bool ansiFromUtf8(std::string_view text, std::string& bytes);

// A name as the original platform compares names without case: every letter
// of the basic plane, not only ASCII ones, stands for its upper case (given
// here in ASCII lower case, so that ASCII names keep their order). Bytes that
// are no UTF-8 text fold as single characters, ASCII letters only.
std::string caseFolded(std::string_view text);

// Length of a terminated wide text, at most `max` units.
size_t wideLength(const char16_t* text, size_t max);

}  // namespace zv::platform
