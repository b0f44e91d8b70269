/*
 * Fills 16 bytes from the kernel's random source, stamps version and variant bits into them and
 * writes them as text; a failed draw passes up as nullopt and ends as an empty string. isUuidText
 * stands apart and checks form alone, so any version or variant passes.
 */
#include "platform/uuid.h"

#include <cerrno>
#include <sys/random.h>

namespace zv::platform {

std::optional<Uuid> createUuid() {
  Uuid u{};
  size_t got = 0;
  while (got < u.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues at `got` until all
    // 16 are filled.
    ssize_t n = ::getrandom(u.data() + got, u.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string uuidToString(const Uuid& uuid) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // These are byte indexes: two digits per byte plus earlier dashes put the dashes at text
    // positions 8, 13, 18 and 23, where isUuidText expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[uuid[i] >> 4]);
    s.push_back(hex[uuid[i] & 0x0F]);
  }
  return s;
}

std::string newUuidString() {
  auto u = createUuid();
  return u ? uuidToString(*u) : std::string();
}

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zv::platform
