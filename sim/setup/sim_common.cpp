#include "sim/setup/sim_common.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ini_profile.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"

namespace zv::sim {

namespace {

std::filesystem::path simDir() { return platform::rootDir() / "sim"; }

std::filesystem::path manifestPath(const std::string& code) {
  return simDir() / "products" / (code + ".manifest");
}

}  // namespace

std::string ownFolder() {
  std::string self = platform::currentProgramWindowsPath();
  if (!self.empty()) platform::PathRemoveFileSpec(self);
  return self;
}

std::string scenarioValue(const std::string& iniName, const std::string& key, const std::string& fallback) {
  std::string folder = ownFolder();
  if (folder.empty()) return fallback;
  auto host = platform::mapWindowsPath(folder + "\\" + iniName + ".ini");
  if (!host) return fallback;
  return platform::iniString(*host, "Scenario", key, 4096).value_or(fallback);
}

long scenarioNumber(const std::string& iniName, const std::string& key, long fallback) {
  std::string v = scenarioValue(iniName, key, "");
  // Only an empty value gives the fallback: text without a leading number becomes 0, and "12s"
  // becomes 12.
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

void journal(const std::string& name, const std::string& line) {
  platform::ensureDir(simDir());
  // The temporary stream closes at the end of this statement, so the line is written out before a
  // caller ends the process.
  std::ofstream(simDir() / (name + ".journal"), std::ios::app) << line << "\n";
}

bool writeWinFile(const std::string& winPath, const std::string& text) {
  auto host = platform::mapWindowsPath(winPath);
  if (!host) return false;
  std::error_code ec;
  std::filesystem::create_directories(host->parent_path(), ec);
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string utf16le(const std::string& text) {
  // Each character is followed by a zero high byte, so "A" becomes 41 00 after the mark.
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

void writeManifest(const std::string& code, const std::vector<std::string>& lines) {
  platform::ensureDir(simDir() / "products");
  std::ofstream out(manifestPath(code), std::ios::trunc);
  for (const std::string& l : lines) out << l << "\n";
}

std::vector<std::string> readManifest(const std::string& code) {
  std::vector<std::string> lines;
  // A missing file fails the first getline and leaves the list empty, which msiexec takes as an
  // unknown product.
  std::ifstream in(manifestPath(code));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void removeManifest(const std::string& code) {
  std::error_code ec;
  std::filesystem::remove(manifestPath(code), ec);
}

bool isProductCode(const std::string& t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Brace at 0, then 8 digits put the first dash at 9; groups of 4 put the others at 14, 19 and
    // 24.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

void sleepSeconds(long seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace zv::sim
