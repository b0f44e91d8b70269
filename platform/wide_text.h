// UTF-16 text as the wide ("W") functions of the original platform take it,
// and its conversion to the UTF-8 that the rest of this system keeps.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Invalid sequences become U+FFFD, so a conversion never fails.
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

// Length of a terminated wide text, at most `max` units.
size_t wideLength(const char16_t* text, size_t max);

}  // namespace zv::platform
