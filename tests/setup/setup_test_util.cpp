/*
 * Gives the setup tests file access by Windows path and controllable time. Paths go through hostOf
 * to reach the host's files, and the log helpers read the install log back through readFile. The
 * clock and the sleeper are plain functions over two variables that outlive a test, so each test
 * has to set them anew with fixLogClock and recordSleeps.
 */
#include "tests/setup/setup_test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win_path.h"
#include "setup/common/setup_sleep.h"

namespace zv::test {

namespace {
setup::LocalTime g_time;
std::vector<uint32_t> g_sleeps;
// Reads g_time at each call, so a change made through fixedLogTime takes effect without installing
// the clock again.
setup::LocalTime fixedClock() { return g_time; }
void recordingSleeper(uint32_t ms) { g_sleeps.push_back(ms); }
}  // namespace

std::string hostOf(const std::string& winPath) { return platform::mapWindowsPath(winPath)->string(); }

void putFile(const std::string& winPath, const std::string& content) {
  std::filesystem::path host = hostOf(winPath);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << content;
}

std::string readFile(const std::string& winPath) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(hostOf(winPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& winPath) {
  std::error_code ec;
  // Looks at the link itself, so a link whose target is gone still exists.
  return std::filesystem::exists(std::filesystem::symlink_status(hostOf(winPath), ec));
}

std::string installLogText() {
  return readFile(setup::logFolder() + "\\" + setup::logFileName(setup::kLogInstall).fullName);
}

std::vector<std::string> installLogLines() {
  std::string text = installLogText();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.size() >= 28 && line[0] == '[') line = line.substr(28);
    lines.push_back(line);
    // Skips the CR LF; after an unterminated last line pos lies past the end and the loop stops. A
    // bare LF stays inside its line.
    pos = end + 2;
  }
  return lines;
}

bool logHasLine(const std::string& line) {
  for (const std::string& l : installLogLines()) {
    if (l == line) return true;
  }
  return false;
}

void fixLogClock(setup::LocalTime t) {
  g_time = t;
  setup::setLogClock(fixedClock);
}

setup::LocalTime& fixedLogTime() { return g_time; }

void recordSleeps() {
  g_sleeps.clear();
  setup::setSetupSleeper(recordingSleeper);
}

std::vector<uint32_t>& recordedSleeps() { return g_sleeps; }

void installTestChild(const std::string& winPath) {
  std::filesystem::path host = hostOf(winPath);
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(ZV_TEST_CHILD, host, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace zv::test
