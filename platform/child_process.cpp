/*
 * Runs a program from a Windows-style command line and recovers an exit code wider than the 8 bits
 * of a POSIX exit status. start() splits the line, resolves the program, creates an empty exit
 * file and spawns the child with that file's path in its environment. The child fills the file
 * when it leaves through exitProcess(), or terminate() fills it just before the kill. The other
 * calls collect the child through reap(), which prefers the file's number over the wait status.
 * The members have no lock, so callers must not use one object from several threads at once.
 */
#include "platform/child_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/folder_claim.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"

extern char** environ;

namespace zv::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::filesystem::path exitDir() { return runtimeDir() / "exit"; }

// A new, empty side-channel file for one child.
std::string newExitFile() {
  // The atomic counter keeps threads apart, and O_EXCL passes over a name left by an earlier
  // process with the same pid. An empty result does not stop start(): the child then has only its
  // wait status.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path dir = exitDir();
  if (!ensureDir(dir, 0700)) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[96];
    std::snprintf(name, sizeof name, "%d-%u-%d", static_cast<int>(::getpid()), counter++, attempt);
    std::filesystem::path file = dir / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return file.string();
    }
  }
  return {};
}

// A file the child never wrote is still empty, so fscanf matches nothing and reap() falls back to
// the wait status.
std::optional<uint32_t> readExitCodeFile(const std::string& file) {
  if (file.empty()) return std::nullopt;
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  unsigned long value = 0;
  int n = std::fscanf(f, "%lu", &value);
  std::fclose(f);
  if (n != 1) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Gives -1 on failure; wait() then polls with waitpid instead.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  std::string program;
  bool inQuote = false;
  // Quotes are dropped wherever they stand and only protect blanks: "C:\My Tools"\a.exe reads as
  // C:\My Tools\a.exe. A leading blank leaves the program empty, which start() refuses.
  while (i < n && (inQuote || !isBlank(s[i]))) {
    if (s[i] == '"') {
      inQuote = !inQuote;
    } else {
      program += s[i];
    }
    ++i;
  }
  out.push_back(program);
  inQuote = false;
  for (;;) {
    while (i < n && isBlank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    for (;;) {
      bool copy = true;
      size_t backslashes = 0;
      while (i < n && s[i] == '\\') {
        ++i;
        ++backslashes;
      }
      if (i < n && s[i] == '"') {
        if (backslashes % 2 == 0) {
          // Stepping onto the second quote with copy still true appends one quote and leaves
          // quoting on, so "a""b" gives a"b.
          if (inQuote && i + 1 < n && s[i + 1] == '"') {
            ++i;
          } else {
            copy = false;
            inQuote = !inQuote;
          }
        }
        // Halving rounds down: three backslashes before a quote give one backslash, and the quote
        // is copied because the count was odd.
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (i >= n || (!inQuote && isBlank(s[i]))) break;
      if (copy) arg += s[i];
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::string quoteArgument(std::string_view a) {
  // An empty argument must be quoted, or it would vanish between the blanks.
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  size_t i = 0;
  while (i < a.size()) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == a.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (a[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += a[i];
    ++i;
  }
  out += '"';
  return out;
}

std::optional<std::filesystem::path> resolveProgram(std::string_view program) {
  std::optional<std::filesystem::path> host;
  if (PathGetDriveNumber(program) >= 0) {
    host = mapWindowsPath(program);
  } else if (program.empty() || program.find_first_of("\\/:") != std::string_view::npos) {
    // A path without a drive, such as tools\a.exe, would depend on a current folder, so it is
    // refused.
    setLastError(kErrorInvalidName);
    return std::nullopt;
  } else {
    std::string name(program);
    if (name.find('.') == std::string::npos) name += ".exe";
    auto system = getSpecialFolder(SpecialFolder::System);
    if (!system) return std::nullopt;
    std::string path = *system;
    if (!PathAppend(path, name)) {
      setLastError(kErrorFilenameExcedRange);
      return std::nullopt;
    }
    host = mapWindowsPath(path);
  }
  if (!host) return std::nullopt;
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) {
    setLastError(errno == ENOENT ? kErrorFileNotFound : winErrorFromErrno(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    setLastError(kErrorAccessDenied);
    return std::nullopt;
  }
  return host;
}

std::string exitCodeFileOfSelf() {
  const char* v = std::getenv(kExitCodeFileEnv);
  if (v == nullptr || *v == '\0') return {};
  // Normalizing first resolves any ".." parts, so only a path directly inside the exit folder
  // passes the comparison.
  std::filesystem::path file = std::filesystem::path(v).lexically_normal();
  if (file.parent_path() != exitDir().lexically_normal()) return {};
  return file.string();
}

bool writeExitCodeFile(const std::string& file, uint32_t code) {
  if (file.empty()) return false;
  // Without O_CREAT the file must already exist, so a child that outlives its parent's cleanup
  // does not recreate it.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  int len = std::snprintf(text, sizeof text, "%u\n", code);
  bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  return ok;
}

void exitProcess(uint32_t code) {
  writeExitCodeFile(exitCodeFileOfSelf(), code);
  // Only the low byte reaches a plain waiter: 1603 becomes 67, while 256 becomes 0 and is raised
  // to 1.
  int status = static_cast<int>(code & 0xFF);
  if (status == 0 && code != 0) status = 1;  // never look like success to a plain waiter
  std::fflush(nullptr);
  std::exit(status);
}

ChildProcess::~ChildProcess() {
  // A child still running is neither killed nor waited for, and its exit file stays because it may
  // yet write to it.
  if (pid_ > 0 && !ended_) reap(false);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (ended_ && !exitFile_.empty()) ::unlink(exitFile_.c_str());
}

bool ChildProcess::start(std::string_view commandLine) {
  // An object starts one child only; pid_ stays set after the child has ended.
  if (pid_ > 0) {
    setLastError(kErrorInvalidParameter);
    return false;
  }
  std::vector<std::string> args = splitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) {
    setLastError(kErrorFileNotFound);
    return false;
  }
  auto host = resolveProgram(args[0]);
  if (!host) return false;
  struct stat st {};
  if (::stat(host->c_str(), &st) == 0 && (st.st_mode & S_IXUSR) == 0) {
    ::chmod(host->c_str(), (st.st_mode & 07777) | S_IXUSR);
  }
  std::string exitFile = newExitFile();
  std::vector<std::string> env;
  std::string prefix = std::string(kExitCodeFileEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // This process's own entry is left out, or the child could write its code into the file meant
    // for this process's parent.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  if (!exitFile.empty()) env.push_back(prefix + exitFile);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  // A program started from a folder this process has claimed keeps the
  // claim open as descriptor 3 for as long as it runs (see folder_claim.h);
  // it is the only descriptor a child gets beyond the standard three.
  int claimCopy = claimDescriptorForProgram(args[0]);
  // Actions run in the order added, so the copy to descriptor 3 must come before the close, which
  // would otherwise take claimCopy away.
  if (claimCopy >= 0) posix_spawn_file_actions_adddup2(&actions, claimCopy, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, claimCopy >= 0 ? 4 : 3);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals survive exec; the child gets an empty mask and the default SIGPIPE
  // action whatever this process has set.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, host->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (claimCopy >= 0) ::close(claimCopy);
  if (rc != 0) {
    if (!exitFile.empty()) ::unlink(exitFile.c_str());
    setLastError(rc == ENOENT ? kErrorFileNotFound : winErrorFromErrno(rc));
    return false;
  }
  pid_ = pid;
  pidfd_ = pidfdOpen(pid);
  exitFile_ = exitFile;
  ended_ = false;
  code_ = kStillActive;
  setLastError(0);
  return true;
}

bool ChildProcess::reap(bool block) {
  // A second waitpid on a collected pid would fail or hit an unrelated child, so the first result
  // is kept.
  if (ended_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ended_ = true;
  // The child cannot be waited for, for example because it was collected elsewhere; it counts as
  // ended with code 1.
  if (r < 0) {
    code_ = 1;
    return true;
  }
  if (auto fromFile = readExitCodeFile(exitFile_)) {
    code_ = *fromFile;
  } else if (WIFEXITED(status)) {
    code_ = static_cast<uint32_t>(WEXITSTATUS(status));
  } else {
    // Death by SIGKILL (9) without a number in the file gives 137.
    code_ = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  if (!exitFile_.empty()) ::unlink(exitFile_.c_str());
  exitFile_.clear();
  return true;
}

ChildProcess::WaitResult ChildProcess::wait(uint32_t timeoutMs) {
  if (pid_ <= 0) {
    setLastError(kErrorInvalidHandle);
    return WaitResult::Failed;
  }
  if (ended_) return WaitResult::Exited;
  if (pidfd_ >= 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int slice = -1;
      if (timeoutMs != kInfinite) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        // The cap keeps a long timeout within poll's int argument; the loop recomputes what is
        // left after each slice.
        slice = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, slice);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r > 0) return reap(true) ? WaitResult::Exited : WaitResult::Failed;
      if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) {
        // One last look catches a child that ended just as the time ran out.
        return reap(false) ? WaitResult::Exited : WaitResult::TimedOut;
      }
    }
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (reap(false)) return WaitResult::Exited;
    if (timeoutMs != kInfinite &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
      return WaitResult::TimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::terminate(uint32_t exitCode) {
  // The pid is signalled only while the child is uncollected, since the system may reuse it
  // afterwards.
  if (pid_ <= 0 || ended_ || reap(false)) {
    setLastError(kErrorAccessDenied);
    return false;
  }
  // Written before the kill, so that whoever collects the child finds this code instead of 137.
  // The child still has to be collected by a later call.
  writeExitCodeFile(exitFile_, exitCode);
  if (::kill(pid_, SIGKILL) != 0) {
    setLastError(winErrorFromErrno(errno));
    return false;
  }
  return true;
}

// An object that was never started also gives kStillActive.
uint32_t ChildProcess::exitCode() {
  if (!ended_) reap(false);
  return ended_ ? code_ : kStillActive;
}

bool ChildProcess::running() { return pid_ > 0 && !ended_ && !reap(false); }

}  // namespace zv::platform
