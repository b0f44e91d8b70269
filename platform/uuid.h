// Universally unique identifiers (what UuidCreate and UuidToString give on
// the original platform): random version-4 UUIDs from the kernel's random
// source, in the standard lower-case text form 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

using Uuid = std::array<uint8_t, 16>;

// nullopt only when the random source fails.
std::optional<Uuid> createUuid();
std::string uuidToString(const Uuid& uuid);
// A new UUID as text, "" when none can be made.
std::string newUuidString();

// True for exactly 36 characters in the 8-4-4-4-12 form of hexadecimal
// digits (either case).
bool isUuidText(std::string_view text);

}  // namespace zv::platform
