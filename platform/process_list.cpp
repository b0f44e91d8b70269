/*
 * Reads the machine's processes from /proc and ends one with SIGKILL. processSnapshot turns the
 * numeric folders into entries, each with its parent and a name, and isInProcessTree walks those
 * parent links without touching /proc again. terminateProcessById works on the live process and
 * writes the exit code to a file before the kill.
 */
#include "platform/process_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/system_message.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Falls back from the exe link to the first argument and then to comm, so a process whose link
// cannot be read can still get a name.
std::string exeNameOf(int pid) {
  std::string name = processModuleName(pid);
  if (!name.empty()) return name;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string cmdline = readFile(proc + "/cmdline");
  // NUL separates the arguments in cmdline, so c_str() cuts the text after the first one.
  if (!cmdline.empty()) return baseName(cmdline.c_str());
  std::string comm = readFile(proc + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

int parentOf(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may hold some itself: in "42 (a) b) S 7" only the
  // last one leads to state S and parent 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The side-channel file named in the process's environment, if any.
std::string exitFileOf(int pid) {
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::string key = std::string(kExitCodeFileEnv) + "=";
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + pos, end - pos);
    if (entry.substr(0, key.size()) == key) return std::string(entry.substr(key.size()));
    pos = end + 1;
  }
  return {};
}

}  // namespace

std::string processModuleName(int pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  // Linux adds this to the link once the program file is removed; it is no part of the name.
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  return baseName(target);
}

std::vector<ProcessEntry> processSnapshot() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    ProcessEntry entry;
    entry.pid = static_cast<int>(pid);
    entry.parentPid = parentOf(entry.pid);
    entry.exeName = exeNameOf(entry.pid);
    if (entry.exeName.empty()) continue;  // ended while we looked
    out.push_back(entry);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

bool isInProcessTree(const std::vector<ProcessEntry>& snapshot, int pid, int ancestor) {
  // Links read at different moments can form a loop when identifiers are reused; the step limit
  // ends the walk.
  for (int step = 0; step < 4096 && pid > 0; ++step) {
    if (pid == ancestor) return true;
    auto it = std::find_if(snapshot.begin(), snapshot.end(),
                           [pid](const ProcessEntry& p) { return p.pid == pid; });
    if (it == snapshot.end()) return false;
    pid = it->parentPid;
  }
  return false;
}

bool terminateProcessById(int pid, uint32_t exitCode) {
  // kill() takes 0 and negative numbers as process groups, so they must not get through.
  if (pid <= 0) {
    setLastError(87);
    return false;
  }
  // Read before the kill, since the environment goes with the process.
  std::string file = exitFileOf(pid);
  if (::kill(pid, 0) != 0) {
    setLastError(winErrorFromErrno(errno));
    return false;
  }
  std::filesystem::path normal = std::filesystem::path(file).lexically_normal();
  // The path comes from the target's own environment, so a file is written only directly inside
  // the exit folder; ".." parts are resolved first, so exit/../x does not qualify. The kill goes
  // ahead either way.
  if (!file.empty() && normal.parent_path() == (runtimeDir() / "exit").lexically_normal()) {
    writeExitCodeFile(normal.string(), exitCode);
  }
  if (::kill(pid, SIGKILL) != 0) {
    setLastError(winErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace zv::platform
