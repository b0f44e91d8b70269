/*
 * Maps drive-letter paths to folders below the root's "drives" folder and back, and edits
 * Windows-form path texts. mapWindowsPath first splits and checks the whole path, then walks down
 * from the drive's folder and looks up each element in the folder found so far. The shell-style
 * functions work on the text alone, never touch the file system and take only the backslash as
 * separator, whereas the mapping accepts both slashes.
 */
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

constexpr size_t kMaxPath = 260;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up count as large values and pass, not as
// negative ones below 0x20. Separators never arrive here, because elements() splits at them.
bool validComponentChar(unsigned char c) {
  if (c < 0x20) return false;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return false;
    default:
      return true;
  }
}

// Splits the part after "X:\" into its elements; "." and ".." resolved.
// Windows drops trailing dots and blanks of an element, so "a. " is "a".
std::optional<std::vector<std::string>> elements(std::string_view rest) {
  std::vector<std::string> out;
  size_t i = 0;
  // With `<=` an empty `rest` makes one pass over an empty part and gives an empty list, which
  // stands for the drive root. After the last element `i` is size + 1 and the loop ends.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isPathSeparator(rest[j])) ++j;
    std::string part(rest.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // Must come before the trimming of trailing dots, which would reduce ".." to nothing and lose
    // the step up. At the root there is nothing to pop, so the step is ignored.
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    for (unsigned char c : part) {
      if (!validComponentChar(c)) return std::nullopt;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (part.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// The entry of `dir` named `name` without regard to case: the exact name
// when it exists, else the smallest case-insensitive match, else `name`.
std::string resolveEntry(const std::filesystem::path& dir, const std::string& name) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as an existing entry even when its
  // target is missing.
  if (::lstat((dir / name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  // A folder that is missing or cannot be read keeps the given spelling, and so do the elements
  // below a missing one.
  if (d == nullptr) return name;
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // readdir has no fixed order, so the smallest match is taken to make the choice repeatable:
    // with "DAXEL" and "Daxel" present, "daxel" finds "DAXEL". `best` is a copy because the next
    // readdir may overwrite the entry.
    if (equalNoCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  ::closedir(d);
  return best.empty() ? name : best;
}

std::filesystem::path drivesDir() { return rootDir() / "drives"; }

}  // namespace

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::filesystem::path driveRoot(char letter) {
  return drivesDir() / std::string(1, lowerAscii(letter));
}

std::optional<std::filesystem::path> mapWindowsPath(std::string_view winPath) {
  // "C:" alone names the drive's root here; the original platform would take
  // the drive's current folder, which these programs never set.
  if (winPath.size() < 2 || !isDriveLetter(winPath[0]) || winPath[1] != ':' ||
      (winPath.size() > 2 && !isPathSeparator(winPath[2]))) {
    setLastError(kErrorInvalidName);
    return std::nullopt;
  }
  // "C:" has only two characters, and substr(3) would throw on it.
  auto parts = elements(winPath.size() > 3 ? winPath.substr(3) : std::string_view());
  if (!parts) {
    setLastError(kErrorInvalidName);
    return std::nullopt;
  }
  // Reached only after every element has passed the check, so a refused path creates no folder.
  std::filesystem::path host = driveRoot(winPath[0]);
  // The system drive is always there, as on the original platform; other
  // drives exist when their folder does.
  if (lowerAscii(winPath[0]) == 'c') ensureDir(host);
  for (const std::string& part : *parts) host /= resolveEntry(host, part);
  return host;
}

std::optional<std::string> windowsPathFromHost(const std::filesystem::path& hostIn) {
  std::error_code ec;
  // Both sides are made canonical, so a symbolic link in the root's path does not spoil the prefix
  // comparison. The weak form also accepts a path whose last parts do not exist yet.
  std::filesystem::path host = std::filesystem::weakly_canonical(hostIn, ec);
  if (ec) host = hostIn;
  std::filesystem::path drives = std::filesystem::weakly_canonical(drivesDir(), ec);
  if (ec) drives = drivesDir();
  std::string h = host.string();
  // The closing slash keeps a neighbour such as "drives2" from passing as "drives".
  std::string d = drives.string() + "/";
  if (h.size() < d.size() + 1 || h.compare(0, d.size(), d) != 0) return std::nullopt;
  std::string rest = h.substr(d.size());
  // The first element must be a single letter: "c/Temp/a.txt" becomes "C:\Temp\a.txt", while
  // "cd/a.txt" lies on no drive.
  if (rest.empty() || !isDriveLetter(rest[0]) || (rest.size() > 1 && rest[1] != '/')) {
    return std::nullopt;
  }
  std::string out;
  out += static_cast<char>(rest[0] >= 'a' ? rest[0] - 'a' + 'A' : rest[0]);
  out += ":\\";
  std::string tail = rest.size() > 2 ? rest.substr(2) : std::string();
  std::replace(tail.begin(), tail.end(), '/', '\\');
  return out + tail;
}

std::string currentProgramWindowsPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return windowsPathFromHost(self).value_or(std::string());
}

bool PathAppend(std::string& path, std::string_view more) {
  while (!more.empty() && more.front() == '\\') more.remove_prefix(1);
  // Works on a copy, so `path` changes only once the length is known to fit: 259 characters pass,
  // 260 do not.
  std::string joined = path;
  if (!joined.empty() && joined.back() != '\\' && !more.empty()) joined += '\\';
  joined.append(more);
  joined = PathCanonicalize(joined);
  if (joined.size() >= kMaxPath) return false;
  path = joined;
  return true;
}

bool PathRemoveFileSpec(std::string& path) {
  // Length of the part that must survive: 3 for "C:\", 2 for "C:", 1 for a leading backslash and 0
  // for a relative path.
  size_t rootLen = 0;
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    rootLen = (path.size() >= 3 && path[2] == '\\') ? 3 : 2;
  } else if (!path.empty() && path[0] == '\\') {
    rootLen = 1;
  }
  size_t last = path.find_last_of('\\');
  // In "C:\a" the last backslash is at 2 and belongs to the root, so the text is cut to 3
  // characters and not to 2. A lone relative name is cut to an empty text and still counts as
  // removed.
  if (last == std::string::npos || last + 1 <= rootLen) {
    // Only a root, or one element after it.
    if (path.size() > rootLen) {
      path.resize(rootLen);
      return true;
    }
    return false;
  }
  path.resize(last);
  return true;
}

int PathGetDriveNumber(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) {
    return lowerAscii(path[0]) - 'a';
  }
  return -1;
}

std::string PathCanonicalize(std::string_view path) {
  size_t rootLen = 0;
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && path[2] == '\\') {
    rootLen = 3;
  } else if (!path.empty() && path[0] == '\\') {
    rootLen = 1;
  }
  std::string root(path.substr(0, rootLen));
  // The parts are views into `path`; nothing is copied until `out` is built.
  std::vector<std::string_view> parts;
  size_t i = rootLen;
  // A bare root does not count as trailing, since its backslash is already in `root`; for the same
  // reason "C:\a\..\" gives "C:\" with a single backslash.
  bool trailing = path.size() > rootLen && path.back() == '\\';
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // Dropping empty parts merges doubled backslashes between elements.
    if (!part.empty()) parts.push_back(part);
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(parts[k]);
  }
  if (trailing && !parts.empty()) out += '\\';
  return out;
}

}  // namespace zv::platform
