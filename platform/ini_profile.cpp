#include "platform/ini_profile.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <sys/stat.h>

#include "platform/locked_file.h"
#include "platform/wide_text.h"

namespace zv::platform {

namespace {

constexpr std::streamoff kMaxFileBytes = 4 * 1024 * 1024;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr const char* kNewFileLineEnd = "\r\n";

// A profile file as text: its byte-order mark, its content as UTF-8 and
// whether that content converts back to the file's very bytes (a file that
// does not, in an encoding the profile functions here do not write, is read
// as far as it goes but never rewritten).
struct IniText {
  bool utf16 = false;
  std::string bom;
  std::string text;
  bool exact = true;
};

bool readBytes(const std::filesystem::path& file, std::string& all) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) return false;
  in.seekg(0, std::ios::beg);
  all.assign(static_cast<size_t>(size), '\0');
  in.read(all.data(), size);
  return static_cast<bool>(in);
}

bool isExactUtf8(const std::string& s) {
  return s.find('\0') == std::string::npos && utf8FromUtf16(utf16FromUtf8(s)) == s;
}

IniText decode(std::string all) {
  IniText t;
  if (all.compare(0, kUtf16LeBom.size(), kUtf16LeBom) == 0) {
    t.utf16 = true;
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
  }
  t.exact = isExactUtf8(all);
  t.text = std::move(all);
  return t;
}

std::string encode(const IniText& t) {
  if (!t.utf16) return t.bom + t.text;
  std::string out = t.bom;
  for (char16_t u : utf16FromUtf8(t.text)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool loadText(const std::filesystem::path& file, IniText& t) {
  std::string all;
  if (file.empty() || !readBytes(file, all)) return false;
  t = decode(std::move(all));
  return true;
}

// One line of the file: what it holds (without CR) and the bytes that end it
// ("\r\n", "\n", or nothing for a last line without a line end).
struct Line {
  std::string body;
  std::string end;
};

std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string::npos ? text.size() : nl + 1;
    size_t bodyEnd = nl == std::string::npos ? text.size() : nl;
    if (bodyEnd > pos && text[bodyEnd - 1] == '\r') --bodyEnd;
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

// Upper case as the profile functions compare names: every letter of the
// basic plane, not only ASCII ones.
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
  static const UnicodeCType loc;
  return loc.get();
}

std::u16string upperUnits(std::string_view s) {
  std::u16string units = utf16FromUtf8(s);
  locale_t loc = unicodeCType();
  for (char16_t& u : units) {
    if (u >= 0xD800 && u < 0xE000) continue;
    wint_t up = loc != static_cast<locale_t>(0) ? towupper_l(u, loc) : std::towupper(u);
    if (up < 0x10000) u = static_cast<char16_t>(up);
  }
  return units;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  std::string sa(a), sb(b);
  if (isExactUtf8(sa) && isExactUtf8(sb)) return upperUnits(a) == upperUnits(b);
  // Bytes that are no UTF-8 text compare as single characters.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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
  return trim(t.substr(0, eq));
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

// False for names and values that a reader would never give back as
// written: line breaks start lines of their own, a ']' ends the section's
// name early, and a key that is blank, begins with ';' (a comment) or '['
// (a section) or holds '=' is no key.
bool readsBack(std::string_view section, std::string_view key, std::string_view value) {
  auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  section = trim(section);
  key = trim(key);
  if (breaks(section) || breaks(key) || breaks(value)) return false;
  if (section.empty() || section.find(']') != std::string_view::npos) return false;
  return !key.empty() && key.front() != ';' && key.front() != '[' && key.find('=') == std::string_view::npos;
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
      lines[i].body = std::string(*name) + "=" + std::string(value);
      return;
    }
  }
  std::vector<Line> added;
  if (sectionEnd == std::string::npos) {
    added.push_back({"[" + std::string(section) + "]", lineEnd});
    sectionEnd = lines.size();
  }
  added.push_back({std::string(key) + "=" + std::string(value), lineEnd});
  if (sectionEnd > 0 && lines[sectionEnd - 1].end.empty()) lines[sectionEnd - 1].end = lineEnd;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), added.begin(), added.end());
}

}  // namespace

bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  if (file.empty() || !readsBack(section, key, value)) return false;
  IniText t;
  unsigned mode = 0644;
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists) {
    if (!loadText(file, t) || !t.exact) return false;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  const std::string before = encode(t);
  std::vector<Line> lines = splitLines(t.text);
  setEntry(lines, trim(section), trim(key), value);
  t.text.clear();
  for (const Line& l : lines) t.text += l.body + l.end;
  std::string after = encode(t);
  if (exists && after == before) return true;
  return writeFileAtomically(file, after, mode);
}

}  // namespace zv::platform
