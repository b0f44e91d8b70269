// Reading and writing INI files the way GetPrivateProfileSectionNames,
// GetPrivateProfileString and WritePrivateProfileString do: "[section]"
// lines, "key=value" lines (a blank key is no pair), lines starting with ';'
// are comments; section and key names compare without their surrounding
// blanks and without regard to case (of every letter, not only ASCII ones);
// values lose surrounding blanks and one pair of surrounding quotes. Files
// are UTF-8 (with or without its byte-order mark), UTF-16 LE with its
// byte-order mark, or, without a mark and not UTF-8, 8-bit text of the ANSI
// code page (Windows-1252); texts given and taken are UTF-8. CR LF, LF and a
// lone CR all end a line. A symbolic link is read and written through.
// Readers and writers of one file take turns under a lock of the file
// itself (no lock file), each waiting for it at most 5 s (kLockWaitBound,
// locked_file.h): when another process holds it longer (stopped, or stuck
// inside a write) the call fails (readers find nothing, the writer gives
// false with kErrorTimeout) and the file stays as it is. Files larger than
// 4 MiB are not read; nothing beside a file is ever read as the file.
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
// and its spelling. The file is read, changed and written under an exclusive
// lock, so that concurrent writers never lose each other's entries; it keeps
// its encoding, its byte-order mark and the bytes of every line the write
// does not change; new lines end as the file's lines do (CR LF in a new
// file, which is UTF-8, mode 0644). The new bytes go to a temporary file
// beside the file's target (a symbolic link's target, in its folder) with
// the target's owner and mode, which is renamed over it: a writer ended at
// any moment leaves the old file or the new one whole, and what it left
// beside it (".<name>~zv...") is never read and goes with the next write.
// Where a new file cannot keep the file (it has other names; the user may
// not add files to its folder, nor give a file the owner it has; another
// program holds it without delete sharing) the bytes are written in place,
// as the profile functions do. False, with the file untouched, when it
// cannot be read or written (the read-only attribute; another program holds
// it without write sharing; the lock is not had within its bound), when its
// bytes are no text of those encodings, for a character the file's encoding
// lacks, when the new text would be larger than 4 MiB (which no reader would
// take), and for a name or value that a reader would not give back as
// written (text that is no UTF-8, a line break, a blank section or key, a
// section name holding ']', a key holding '=', beginning with ';' or making
// a section line).
bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace zv::platform
