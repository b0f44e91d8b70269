#include "platform/ini_profile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::platform {

namespace {

constexpr std::streamoff kMaxFileBytes = 4 * 1024 * 1024;

bool readLines(const std::filesystem::path& file, std::vector<std::string>& lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) return false;
  in.seekg(0, std::ios::beg);
  std::string all(static_cast<size_t>(size), '\0');
  in.read(all.data(), size);
  if (all.compare(0, 3, "\xEF\xBB\xBF") == 0) all.erase(0, 3);
  std::string line;
  std::istringstream ss(all);
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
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
  bool inSection = false;
  for (const auto& line : lines) {
    if (auto sec = sectionOf(line)) {
      inSection = equalNoCase(*sec, section);
      continue;
    }
    if (!inSection) continue;
    std::string_view t = trim(line);
    if (t.empty() || t.front() == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || !equalNoCase(trim(t.substr(0, eq)), key)) continue;
    std::string_view v = trim(t.substr(eq + 1));
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v.substr(0, maxChars));
  }
  return std::nullopt;
}

namespace {

// The key of a "key=value" line, or nullopt for other lines.
std::optional<std::string_view> keyOf(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(t.substr(0, eq));
}

}  // namespace

std::vector<std::string> iniKeyNames(const std::filesystem::path& file, std::string_view section) {
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  if (file.empty() || !readLines(file, lines)) return keys;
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

bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (std::filesystem::exists(file, ec) && !readLines(file, lines)) return false;
  std::string entry = std::string(key) + "=" + std::string(value);
  bool inside = false, done = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = sectionOf(lines[i])) {
      if (inside) break;
      inside = equalNoCase(*name, section);
      if (inside) sectionEnd = i + 1;
      continue;
    }
    if (!inside) continue;
    std::string_view t = trim(lines[i]);
    if (!t.empty()) sectionEnd = i + 1;
    size_t eq = t.find('=');
    if (eq != std::string_view::npos && equalNoCase(trim(t.substr(0, eq)), key)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      std::string header(1, '[');
      header.append(section);
      header.push_back(']');
      lines.push_back(std::move(header));
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    }
  }
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\r\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace zv::platform
