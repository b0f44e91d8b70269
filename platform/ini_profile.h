// Reading INI files the way GetPrivateProfileSectionNames and
// GetPrivateProfileString do: "[section]" lines, "key=value" lines, lines
// starting with ';' are comments; section and key names compare without
// regard to case; values lose surrounding blanks and one pair of surrounding
// quotes. CRLF line ends and a UTF-8 byte-order mark are accepted. Files
// larger than 4 MiB are not read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Section names in file order, each once (the first spelling); empty when
// the file is missing, unreadable or has no sections.
std::vector<std::string> iniSectionNames(const std::filesystem::path& file);

// The value of `key` in `section` cut to `maxChars` characters, or nullopt
// when the file, the section or the key is missing.
std::optional<std::string> iniString(const std::filesystem::path& file, std::string_view section,
                                     std::string_view key, size_t maxChars);

// The key names of `section` in file order (what GetPrivateProfileString
// gives for no key); empty when the file or the section is missing.
std::vector<std::string> iniKeyNames(const std::filesystem::path& file, std::string_view section);

// GetPrivateProfileSection: the section's lines (comments and blank lines
// left out) as they stand, nullopt when the file or the section is missing.
std::optional<std::vector<std::string>> iniSectionLines(const std::filesystem::path& file,
                                                        std::string_view section);

// WritePrivateProfileString: sets `key` in `section` (both created when
// missing, lines with CR LF); an existing key keeps its place. The file is
// rewritten through a temporary file and a rename. False when it cannot be
// read or written.
bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace zv::platform
