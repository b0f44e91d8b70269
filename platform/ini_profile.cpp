#include "platform/ini_profile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/wide_text.h"

namespace zv::platform {

namespace {

constexpr uint64_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr const char* kNewFileLineEnd = "\r\n";

enum class Encoding { Utf8, Ansi, Utf16Le };

// A profile file as text: its encoding and byte-order mark, its content as
// UTF-8 and whether that content converts back to the file's very bytes (a
// file that does not, in an encoding the profile functions here do not
// write, is read as far as it goes but never rewritten).
struct IniText {
  Encoding encoding = Encoding::Utf8;
  std::string bom;
  std::string text;
  bool exact = true;
};

bool isExactUtf8(std::string_view s) {
  return s.find('\0') == std::string_view::npos && utf8FromUtf16(utf16FromUtf8(s)) == s;
}

// A writer that is ended half way through its rewrite leaves the new content
// whole in a journal beside the file; until the next writer puts it in place
// readers take it from there. The journal ends with a trailer that says it
// is whole: a mark, its content's length and an FNV-1a hash, in hex.
constexpr std::string_view kJournalMark = "\nzv-journal\n";
constexpr size_t kJournalTrailer = kJournalMark.size() + 32;

// Built by appending: g++'s -O3 string warnings misread "literal" + string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::filesystem::path journalOf(const std::filesystem::path& real) {
  return real.parent_path() / joined({".", real.filename().string(), ".journal~"});
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string journalTrailer(std::string_view content) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : content) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return std::string(kJournalMark) + hex64(content.size()) + hex64(h);
}

bool readHandle(WinFile& f, std::string& all) {
  auto size = f.size();
  if (!size || *size > kMaxFileBytes + kJournalTrailer) return false;
  all.assign(static_cast<size_t>(*size), '\0');
  auto got = f.read(all.data(), all.size());
  if (!got) return false;
  all.resize(*got);
  return true;
}

// The content of a whole journal; nullopt when there is none or it was cut.
std::optional<std::string> wholeJournal(const std::filesystem::path& journal) {
  WinFile j;
  if (!j.openHost(journal, kAccessRead, kShareRead | kShareWrite | kShareDelete, Disposition::OpenExisting)) {
    return std::nullopt;
  }
  std::string all;
  if (!readHandle(j, all) || all.size() < kJournalTrailer) return std::nullopt;
  std::string content = all.substr(0, all.size() - kJournalTrailer);
  if (all.compare(content.size(), std::string::npos, journalTrailer(content)) != 0) return std::nullopt;
  return content;
}

// The file a name stands for: a symbolic link is read and written through.
std::filesystem::path resolved(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  return ec ? file : real;
}

// The file's bytes, read under a shared lock so that no writer is half way.
bool readBytes(const std::filesystem::path& file, std::string& all) {
  const std::filesystem::path real = resolved(file);
  WinFile f;
  if (!f.openHost(real, kAccessRead, kShareRead | kShareWrite | kShareDelete, Disposition::OpenExisting) ||
      !f.lock(false)) {
    return false;
  }
  if (auto journal = wholeJournal(journalOf(real))) {
    all = std::move(*journal);
    return true;
  }
  return readHandle(f, all) && all.size() <= kMaxFileBytes;
}

IniText decode(std::string all) {
  IniText t;
  if (all.compare(0, kUtf16LeBom.size(), kUtf16LeBom) == 0) {
    t.encoding = Encoding::Utf16Le;
    t.bom = kUtf16LeBom;
    std::u16string units;
    for (size_t i = kUtf16LeBom.size(); i + 1 < all.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(all[i]) |
                                            (static_cast<unsigned char>(all[i + 1]) << 8)));
    }
    t.text = utf8FromUtf16(units);
    t.exact = all.size() % 2 == 0 && units.find(u'\0') == std::u16string::npos && utf16FromUtf8(t.text) == units;
    return t;
  }
  if (all.compare(0, kUtf16BeBom.size(), kUtf16BeBom) == 0) {
    t.exact = false;
    return t;
  }
  if (all.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) {
    t.bom = kUtf8Bom;
    all.erase(0, kUtf8Bom.size());
    t.exact = isExactUtf8(all);
    t.text = std::move(all);
    return t;
  }
  // Without a mark: UTF-8 when the bytes are UTF-8, else 8-bit text of the
  // ANSI code page, as the programs that wrote it meant it. NUL bytes are no
  // text of either (UTF-16 without its mark).
  if (all.find('\0') != std::string::npos) {
    t.exact = false;
    t.text = std::move(all);
  } else if (isExactUtf8(all)) {
    t.text = std::move(all);
  } else {
    t.encoding = Encoding::Ansi;
    t.text = utf8FromAnsi(all);
  }
  return t;
}

// The file's bytes for `t`; false when a character has no place in the
// file's encoding.
bool encode(const IniText& t, std::string& out) {
  if (t.encoding == Encoding::Utf8) {
    out = t.bom + t.text;
    return true;
  }
  if (t.encoding == Encoding::Ansi) return ansiFromUtf8(t.text, out);
  out = t.bom;
  for (char16_t u : utf16FromUtf8(t.text)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return true;
}

bool loadText(const std::filesystem::path& file, IniText& t) {
  std::string all;
  if (file.empty() || !readBytes(file, all)) return false;
  t = decode(std::move(all));
  return true;
}

// One line of the file: what it holds and the bytes that end it ("\r\n",
// "\n", "\r", or nothing for a last line without a line end).
struct Line {
  std::string body;
  std::string end;
};

std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t brk = text.find_first_of("\r\n", pos);
    const size_t bodyEnd = brk == std::string::npos ? text.size() : brk;
    size_t next = bodyEnd;
    if (brk != std::string::npos) next += (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1;
    // The line end is cut from the text itself: assigning short literals
    // here trips a false -Wrestrict of g++ 12 at -O3.
    lines.push_back(Line{text.substr(pos, bodyEnd - pos), text.substr(bodyEnd, next - bodyEnd)});
    pos = next;
  }
  return lines;
}

bool readLines(const std::filesystem::path& file, std::vector<std::string>& lines) {
  IniText t;
  if (!loadText(file, t)) return false;
  for (Line& l : splitLines(t.text)) lines.push_back(std::move(l.body));
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalNoCase(std::string_view a, std::string_view b) { return caseFolded(a) == caseFolded(b); }

// The section name of a "[name]" line, or nullopt for other lines.
std::optional<std::string_view> sectionOf(std::string_view line) {
  std::string_view t = trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim(t.substr(1, close - 1));
}

// The key of a "key=value" line, or nullopt for other lines.
std::optional<std::string_view> keyOf(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trim(t.substr(0, eq));
  if (key.empty()) return std::nullopt;  // "=x" is no pair: nothing can name it
  return key;
}

}  // namespace

std::vector<std::string> iniSectionNames(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  if (file.empty() || !readLines(file, lines)) return names;
  for (const auto& line : lines) {
    auto sec = sectionOf(line);
    if (!sec || sec->empty()) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || equalNoCase(n, *sec);
    if (!seen) names.emplace_back(*sec);
  }
  return names;
}

std::optional<std::string> iniString(const std::filesystem::path& file, std::string_view section,
                                     std::string_view key, size_t maxChars) {
  std::vector<std::string> lines;
  if (file.empty() || !readLines(file, lines)) return std::nullopt;
  section = trim(section);
  key = trim(key);
  bool inSection = false;
  for (const auto& line : lines) {
    if (auto sec = sectionOf(line)) {
      inSection = equalNoCase(*sec, section);
      continue;
    }
    if (!inSection) continue;
    auto name = keyOf(line);
    if (!name || !equalNoCase(*name, key)) continue;
    std::string_view t = trim(line);
    std::string_view v = trim(t.substr(t.find('=') + 1));
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v.substr(0, maxChars));
  }
  return std::nullopt;
}

std::vector<std::string> iniKeyNames(const std::filesystem::path& file, std::string_view section) {
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  if (file.empty() || !readLines(file, lines)) return keys;
  section = trim(section);
  bool inSection = false;
  for (const auto& line : lines) {
    if (auto sec = sectionOf(line)) {
      inSection = equalNoCase(*sec, section);
      continue;
    }
    if (!inSection) continue;
    if (auto key = keyOf(line)) keys.emplace_back(*key);
  }
  return keys;
}

std::optional<std::vector<std::string>> iniSectionLines(const std::filesystem::path& file,
                                                        std::string_view section) {
  std::vector<std::string> lines;
  if (!readLines(file, lines)) return std::nullopt;
  section = trim(section);
  std::optional<std::vector<std::string>> out;
  bool inside = false;
  for (const std::string& line : lines) {
    if (auto name = sectionOf(line)) {
      inside = equalNoCase(*name, section);
      if (inside && !out) out.emplace();
      continue;
    }
    std::string_view t = trim(line);
    if (!inside || t.empty() || t.front() == ';') continue;
    out->emplace_back(t);
  }
  return out;
}

namespace {

// False for names and values that a reader would not give back as written:
// the lines they make are read back with the readers' own rules (a line
// break starts a line of its own, a ']' ends a section's name early, a blank
// key, a key holding '=' or beginning with ';' or making a section line is
// no key), and every text must be UTF-8.
bool readsBack(std::string_view section, std::string_view key, std::string_view value) {
  if (!isExactUtf8(section) || !isExactUtf8(key) || !isExactUtf8(value)) return false;
  auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  section = trim(section);
  key = trim(key);
  if (breaks(section) || breaks(key) || breaks(value) || section.empty()) return false;
  const std::string sectionLine = joined({"[", section, "]"});
  if (sectionOf(sectionLine) != section) return false;
  const std::string line = joined({key, "=", value});
  return !sectionOf(line) && keyOf(line) == key;
}

// Puts "key=value" into the lines: in place of the section's first entry of
// that key (keeping the key's spelling and the line's end), else after the
// section's last entry, else in a new section at the end. New lines end as
// the file's first line does.
void setEntry(std::vector<Line>& lines, std::string_view section, std::string_view key, std::string_view value) {
  std::string lineEnd = kNewFileLineEnd;
  for (const Line& l : lines) {
    if (!l.end.empty()) {
      lineEnd = l.end;
      break;
    }
  }
  bool inside = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = sectionOf(lines[i].body)) {
      if (inside) break;
      inside = equalNoCase(*name, section);
      if (inside) sectionEnd = i + 1;
      continue;
    }
    if (!inside) continue;
    if (!trim(lines[i].body).empty()) sectionEnd = i + 1;
    auto name = keyOf(lines[i].body);
    if (name && equalNoCase(*name, key)) {
      lines[i].body = joined({*name, "=", value});
      return;
    }
  }
  std::vector<Line> added;
  if (sectionEnd == std::string::npos) {
    added.push_back({joined({"[", section, "]"}), lineEnd});
    sectionEnd = lines.size();
  }
  added.push_back({joined({key, "=", value}), lineEnd});
  if (sectionEnd > 0 && lines[sectionEnd - 1].end.empty()) lines[sectionEnd - 1].end = lineEnd;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), added.begin(), added.end());
}

}  // namespace

namespace {

// Puts `content` into the file in place (a link's target, a file of several
// names and its owner stay what they are), with the journal whole while the
// file is half way.
bool putInPlace(WinFile& f, const std::filesystem::path& journal, const std::string& before,
                const std::string& after) {
  {
    WinFile j;
    const std::string trailer = journalTrailer(after);
    if (!j.openHost(journal, kAccessWrite, kShareNone, Disposition::CreateNew, 0600) ||
        !j.write(after.data(), after.size()) || !j.write(trailer.data(), trailer.size()) || !j.flush()) {
      j.close();
      ::unlink(journal.c_str());
      return false;
    }
  }
  if ((after.size() <= before.size() || f.reserve(after.size())) && f.writeAt(0, after.data(), after.size()) &&
      f.truncate(after.size()) && f.flush()) {
    ::unlink(journal.c_str());
    return true;
  }
  // The old bytes go back where they were; only when they are whole again
  // may the journal go.
  if (f.writeAt(0, before.data(), before.size()) && f.truncate(before.size()) && f.flush()) {
    ::unlink(journal.c_str());
  }
  return false;
}

// What a writer ended half way left: a whole journal is put in place, a cut
// one (the file itself untouched) goes.
bool recoverJournal(WinFile& f, const std::filesystem::path& journal) {
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) return true;
  if (auto content = wholeJournal(journal)) {
    if (!f.reserve(content->size()) || !f.writeAt(0, content->data(), content->size()) ||
        !f.truncate(content->size()) || !f.flush()) {
      return false;
    }
  }
  return ::unlink(journal.c_str()) == 0;
}

}  // namespace

bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  if (file.empty() || !readsBack(section, key, value)) return false;
  const std::filesystem::path real = resolved(file);
  struct stat st {};
  const bool existed = ::stat(real.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) return false;
  // The read-only attribute refuses every writer, whoever it is.
  if (existed && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) return false;
  // Read, change and write under one lock, so that two writers never lose
  // each other's entries; a program that holds the file without write
  // sharing refuses the open.
  WinFile f;
  if (!f.openHost(real, kAccessRead | kAccessWrite, kShareRead | kShareWrite, Disposition::OpenAlways, 0644) ||
      !f.lock(true) || (!existed && !f.setMode(0644))) {
    return false;
  }
  const std::filesystem::path journal = journalOf(real);
  std::string before;
  if (!recoverJournal(f, journal) || !readHandle(f, before) || before.size() > kMaxFileBytes) return false;
  IniText t = decode(before);
  if (!t.exact) return false;
  std::vector<Line> lines = splitLines(t.text);
  setEntry(lines, trim(section), trim(key), value);
  t.text.clear();
  for (const Line& l : lines) t.text += l.body + l.end;
  std::string after;
  if (!encode(t, after)) return false;
  if (after == before) return true;
  return putInPlace(f, journal, before, after);
}

}  // namespace zv::platform
