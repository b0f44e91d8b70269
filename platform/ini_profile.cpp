#include "platform/ini_profile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/locked_file.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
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

// Built by appending: g++'s -O3 string warnings misread "literal" + string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string hex32(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

// The whole file, refused past the readers' limit before anything is read.
bool readHandle(WinFile& f, std::string& all) {
  auto size = f.size();
  if (!size || *size > kMaxFileBytes) return false;
  all.assign(static_cast<size_t>(*size), '\0');
  auto got = f.read(all.data(), all.size());
  if (!got) return false;
  all.resize(*got);
  return all.size() <= kMaxFileBytes;
}

// The file a name stands for: symbolic links are read and written through,
// a link to a missing file standing for the file it names.
std::filesystem::path resolved(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(p, ec)) break;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Opens the file that `file` leads to and takes its lock (shared, or
// exclusive for a writer) before `deadline`. A writer that replaces the
// file puts a new file under the name while others wait on the old one, so
// the lock counts only once the name still leads to the file locked;
// otherwise the file the name now leads to is taken. False with the last
// error set (kErrorFileNotFound when there is no file, kErrorTimeout when
// the bound ran out).
bool openLocked(const std::filesystem::path& file, bool writer, WinFile& f, std::filesystem::path& real,
                std::chrono::steady_clock::time_point deadline) {
  const uint32_t access = writer ? kAccessRead | kAccessWrite : kAccessRead;
  const uint32_t share = writer ? kShareRead | kShareWrite : kShareRead | kShareWrite | kShareDelete;
  real = resolved(file);
  for (;;) {
    if (!f.openHost(real, access, share, Disposition::OpenExisting) || !f.lock(writer, leftUntil(deadline))) {
      f.close();
      return false;
    }
    const std::filesystem::path now = resolved(file);
    struct stat named {}, held {};
    if (::stat(now.c_str(), &named) == 0 && f.status(held) && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      real = now;
      return true;
    }
    f.close();
    real = now;
    if (leftUntil(deadline).count() == 0) {
      setLastError(kErrorTimeout);
      return false;
    }
  }
}

// The file's bytes, read under a shared lock so that no writer is half way.
bool readBytes(const std::filesystem::path& file, std::string& all) {
  WinFile f;
  std::filesystem::path real;
  return openLocked(file, false, f, real, std::chrono::steady_clock::now() + kLockWaitBound) && readHandle(f, all);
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

// The new text of `before` with the entry set; false when the file is no
// text the writer may rewrite, a character has no place in its encoding, or
// the new text would be more than the readers take.
bool changedText(const std::string& before, std::string_view section, std::string_view key, std::string_view value,
                 std::string& after) {
  IniText t = decode(before);
  if (!t.exact) return false;
  std::vector<Line> lines = splitLines(t.text);
  setEntry(lines, trim(section), trim(key), value);
  t.text.clear();
  for (const Line& l : lines) t.text += l.body + l.end;
  return encode(t, after) && after.size() <= kMaxFileBytes;
}

// Temporary files of a file's writers stand beside the file under
// ".<name>~zv<hash of the name><random>": short enough for every name a
// folder takes, and known to the next writer of the same file. A writer
// holds a lock of its temporary file until it is renamed or gone, so a
// temporary file that nobody holds is what a writer ended half way left,
// and the next writer removes it. Nothing ever reads them.
std::string temporaryPrefix(const std::string& name) {
  uint32_t h = 0x811c9dc5u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
  return joined({".", std::string_view(name).substr(0, 200), "~zv", hex32(h)});
}

bool isHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Removes what writers ended half way left beside the file: temporary files
// that no writer holds, and the journal (".<name>.journal~") that writers
// of an earlier version kept.
void removeLeftovers(const std::filesystem::path& real) {
  const std::string name = real.filename().string();
  const std::string journal = joined({".", name, ".journal~"});
  if (journal.size() <= NAME_MAX) ::unlink((real.parent_path() / journal).c_str());
  const std::string prefix = temporaryPrefix(name);
  DIR* d = ::opendir(real.parent_path().c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.size() != prefix.size() + 8 || entry.compare(0, prefix.size(), prefix) != 0 ||
        !isHex(entry.substr(prefix.size()))) {
      continue;
    }
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void flushFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

enum class Replaced { Done, Failed, CannotKeepTheFile };

// A writer's temporary file, held (and locked) while it lives; removed
// unless it was put in the file's place.
class Temporary {
 public:
  explicit Temporary(const std::filesystem::path& real) {
    std::random_device rd;
    path_ = real.parent_path() / (temporaryPrefix(real.filename().string()) + hex32(rd()));
  }
  ~Temporary() {
    if (fd_ < 0) return;
    if (!placed_) ::unlink(path_.c_str());
    ::close(fd_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Holds `bytes` whole on the disk with the owner and mode of `like`.
  // CannotKeepTheFile when the folder takes no new file from this user or
  // the file cannot get that owner or mode.
  Replaced fill(const std::string& bytes, const struct stat& like) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return errno == EACCES || errno == EPERM ? Replaced::CannotKeepTheFile : Replaced::Failed;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd_, bytes) || ::fsync(fd_) != 0) return Replaced::Failed;
    if ((like.st_uid != ::geteuid() || like.st_gid != ::getegid()) && ::fchown(fd_, like.st_uid, like.st_gid) != 0) {
      return Replaced::CannotKeepTheFile;
    }
    return ::fchmod(fd_, like.st_mode & 07777) == 0 ? Replaced::Done : Replaced::CannotKeepTheFile;
  }
  const std::filesystem::path& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Replaces the file's bytes with a new file of the same owner and mode
// renamed over it, so that a reader or a writer ended at any moment finds
// the old file or the new one whole.
Replaced replaceByRename(const std::filesystem::path& real, const struct stat& st, const std::string& after) {
  Temporary tmp(real);
  Replaced r = tmp.fill(after, st);
  if (r != Replaced::Done) return r;
  if (::rename(tmp.path().c_str(), real.c_str()) != 0) {
    // A folder with the sticky bit lets only the file's owner replace it.
    return errno == EPERM || errno == EACCES ? Replaced::CannotKeepTheFile : Replaced::Failed;
  }
  tmp.placed();
  flushFolder(real.parent_path());
  return Replaced::Done;
}

// In place, as the profile functions write: for a file that a new file
// would not keep (one of several names, one the user may write in a folder
// the user may not add to, one of another owner).
bool writeInPlace(WinFile& f, const std::string& before, const std::string& after) {
  if ((after.size() <= before.size() || f.reserve(after.size())) && f.writeAt(0, after.data(), after.size()) &&
      f.truncate(after.size()) && f.flush()) {
    return true;
  }
  if (f.writeAt(0, before.data(), before.size()) && f.truncate(before.size())) f.flush();
  return false;
}

bool writeLocked(WinFile& f, const std::filesystem::path& real, std::string_view section, std::string_view key,
                 std::string_view value) {
  struct stat st {};
  // The read-only attribute refuses every writer, whoever it is.
  if (!f.status(st) || (st.st_mode & S_IWUSR) == 0) return false;
  std::string before, after;
  if (!readHandle(f, before) || !changedText(before, section, key, value, after)) return false;
  removeLeftovers(real);
  if (after == before) return true;
  if (st.st_nlink == 1 && !f.othersDenyDeletion()) {
    const Replaced r = replaceByRename(real, st, after);
    if (r != Replaced::CannotKeepTheFile) return r == Replaced::Done;
  }
  return writeInPlace(f, before, after);
}

// A file that does not exist yet: its first writer's new file takes the
// name; a writer that finds the name taken (Failed with kErrorFileExists)
// starts again with the file it finds.
bool createFile(const std::filesystem::path& real, std::string_view section, std::string_view key,
                std::string_view value) {
  std::string after;
  if (!changedText("", section, key, value, after)) return false;
  struct stat like {};
  like.st_uid = ::geteuid();
  like.st_gid = ::getegid();
  like.st_mode = 0644;
  removeLeftovers(real);
  Temporary tmp(real);
  if (tmp.fill(after, like) != Replaced::Done) {
    setLastError(kErrorAccessDenied);
    return false;
  }
  int rc = ::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, real.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {  // a file system without the no-replace rename
    rc = ::link(tmp.path().c_str(), real.c_str());
  } else if (rc == 0) {
    tmp.placed();
  }
  if (rc == 0) {
    flushFolder(real.parent_path());
    return true;
  }
  // The name taken meanwhile, or the temporary file removed by another
  // writer before this one held it: start again.
  setLastError(errno == EEXIST || errno == ENOENT ? kErrorFileExists : kErrorAccessDenied);
  return false;
}

}  // namespace

bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  if (file.empty() || !readsBack(section, key, value)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kLockWaitBound;
  for (;;) {
    WinFile f;
    std::filesystem::path real;
    if (openLocked(file, true, f, real, deadline)) return writeLocked(f, real, section, key, value);
    if (lastError() != kErrorFileNotFound) return false;
    if (createFile(real, section, key, value)) return true;
    if (lastError() != kErrorFileExists || leftUntil(deadline).count() == 0) return false;
  }
}

}  // namespace zv::platform
