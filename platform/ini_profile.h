// Reading and writing INI files the way GetPrivateProfileSectionNames,
// GetPrivateProfileString and WritePrivateProfileString do: "[section]"
// lines, "key=value" lines, lines starting with ';' are comments; section and
// key names compare without their surrounding blanks and without regard to
// case (of every letter, not only ASCII ones); values lose surrounding blanks
// and one pair of surrounding quotes. Files are UTF-8 (with or without its
// byte-order mark) or UTF-16 LE with its byte-order mark; LF and CR LF line
// ends are both read. Files larger than 4 MiB are not read.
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
// missing, without their surrounding blanks); an existing key keeps its place
// and its spelling. The file keeps its encoding, its byte-order mark, its
// mode and the bytes of every line the write does not change; new lines end
// as the file's lines do (CR LF in a new file). It is rewritten through a
// temporary file of a name of its own beside it, created afresh (never
// through a link) and renamed over it. False, with the file untouched, when
// it cannot be read or written, when its bytes are no text of those
// encodings, and for a name or value that a reader would not give back as
// written (a line break, a ']' in the section, a blank key, a key with '=' or
// beginning with ';' or '[').
bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace zv::platform
