// Texts inside XML documents: escaping what goes into element text or
// attribute values, and reading it back.
#pragma once

#include <string>

namespace zv::platform {

// & < > " and ' as entities.
std::string xmlEscape(const std::string& text);
// The inverse for those five entities and numeric references of ASCII
// characters; anything else stays as it stands.
std::string xmlUnescape(const std::string& text);

}  // namespace zv::platform
