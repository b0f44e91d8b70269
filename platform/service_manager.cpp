#include "platform/service_manager.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "platform/registry.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

namespace fs = std::filesystem;

RegistryStore store() { return RegistryStore::machine(); }

fs::path pidFile(const std::string& name) { return runtimeDir() / "services" / (name + ".pid"); }

std::optional<fs::path> programOf(const std::string& imagePath) {
  if (PathGetDriveNumber(imagePath) >= 0) return mapWindowsPath(imagePath);
  if (!imagePath.empty() && imagePath.front() == '/') return fs::path(imagePath);
  return std::nullopt;
}

// The program a service's ImagePath names, nullopt when it names none.
std::optional<fs::path> programOfService(const RegistryStore& reg, const std::string& name) {
  auto image = reg.queryString(RegHive::LocalMachine, serviceKey(name), "ImagePath");
  return programOf(image.value_or(std::string()));
}

// What the manager records for a program it started: the process's
// identifier, its start time in clock ticks after boot and the boot it
// belongs to. Together they name one process: an identifier that another
// process reuses later has another start time.
struct StartRecord {
  int pid = 0;
  unsigned long long startTime = 0;
  std::string bootId;
};

std::string currentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id.empty() ? std::string("-") : id;
}

// The start time and state of a process from the text of its
// /proc/<pid>/stat; nullopt for a text that is not one.
std::optional<std::pair<unsigned long long, char>> parseStat(const std::string& stat) {
  // The program name stands in parentheses and may itself hold blanks and
  // parentheses: the fields are counted from the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  char state = 0;
  unsigned long long startTime = 0;
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 3) state = field.empty() ? 0 : field[0];
    if (index == 22) startTime = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (state == 0 || startTime == 0) return std::nullopt;
  return std::make_pair(startTime, state);
}

std::optional<std::pair<unsigned long long, char>> statOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseStat(text);
}

std::optional<StartRecord> readRecord(const std::string& name) {
  std::ifstream in(pidFile(name));
  StartRecord r;
  if (!(in >> r.pid >> r.startTime >> r.bootId) || r.pid <= 0) return std::nullopt;
  return r;
}

void writeRecord(const std::string& name, const StartRecord& r) {
  std::error_code ec;
  fs::create_directories(pidFile(name).parent_path(), ec);
  std::ofstream(pidFile(name)) << r.pid << " " << r.startTime << " " << r.bootId << "\n";
}

// True while the recorded process runs: same identifier, same start time,
// same boot, and not ended (a zombie has ended).
bool isRecordedProcess(const StartRecord& r) {
  if (r.bootId != currentBootId()) return false;
  auto stat = statOf(r.pid);
  return stat && stat->first == r.startTime && stat->second != 'Z' && stat->second != 'X';
}

int openPidFd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends the stop control to exactly the recorded process. The process is
// pinned by a pidfd before its start time is compared, so one that ends
// and whose identifier is reused in between gets nothing.
uint32_t signalRecordedProcess(const StartRecord& r) {
  int fd = openPidFd(r.pid);
  if (fd < 0 && errno != ENOSYS) return kErrorServiceNotActive;
  if (!isRecordedProcess(r)) {
    if (fd >= 0) ::close(fd);
    return kErrorServiceNotActive;
  }
  int rc = fd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0))
                   : ::kill(r.pid, SIGTERM);
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (rc == 0) return 0;
  return err == ESRCH ? kErrorServiceNotActive : winErrorFromErrno(err);
}

// The identifier as text, without the formatting functions a forked child
// of a threaded program must not use.
void appendNumber(char* out, size_t& at, int value) {
  char digits[16];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  while (n > 0) out[at++] = digits[--n];
}

// The intermediate child of spawnDetached reads its own child's stat while
// that child cannot yet have been reaped by anyone, so the start time read
// is that of the process started.
void sendChildStat(int fd, int pid) {
  char path[32] = "/proc/";
  size_t at = 6;
  appendNumber(path, at, pid);
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  char stat[1024];
  ssize_t got = 0;
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    got = ::read(in, stat, sizeof stat);
    ::close(in);
  }
  ssize_t ignored = ::write(fd, stat, got > 0 ? static_cast<size_t>(got) : 0);
  (void)ignored;
}

// Starts `program` detached (new session, no inherited descriptors beyond
// the standard ones on /dev/null) and returns what identifies it, or
// nullopt.
std::optional<StartRecord> spawnDetached(const fs::path& program) {
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) return std::nullopt;
  pid_t first = ::fork();
  if (first < 0) {
    ::close(link[0]);
    ::close(link[1]);
    return std::nullopt;
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string path = program.string();
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    int value = second > 0 ? static_cast<int>(second) : 0;
    ssize_t ignored = ::write(link[1], &value, sizeof value);
    (void)ignored;
    if (second > 0) sendChildStat(link[1], second);
    ::_exit(0);
  }
  ::close(link[1]);
  int pid = 0;
  if (::read(link[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  std::string stat;
  char buf[512];
  for (ssize_t n; (n = ::read(link[0], buf, sizeof buf)) > 0;) stat.append(buf, static_cast<size_t>(n));
  ::close(link[0]);
  int status = 0;
  ::waitpid(first, &status, 0);
  auto parsed = parseStat(stat);
  if (pid <= 0 || !parsed) return std::nullopt;
  return StartRecord{pid, parsed->first, currentBootId()};
}

// The record of the service's running program; nullopt when none runs (no
// record, a stale one, or one whose identifier now names another process).
std::optional<StartRecord> runningRecord(const std::string& name) {
  auto record = readRecord(name);
  if (!record || !isRecordedProcess(*record)) return std::nullopt;
  return record;
}

}  // namespace

std::string serviceKey(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

uint32_t openServiceManager() {
  long rc = store().createKey(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  return static_cast<uint32_t>(rc);
}

uint32_t createService(const ServiceConfig& c) {
  RegistryStore reg = store();
  const std::string key = serviceKey(c.name);
  if (reg.keyExists(RegHive::LocalMachine, key)) return kErrorServiceExists;
  long rc = reg.createKey(RegHive::LocalMachine, key);
  if (rc == 0) rc = reg.setString(RegHive::LocalMachine, key, "DisplayName", c.displayName);
  if (rc == 0) rc = reg.setString(RegHive::LocalMachine, key, "ImagePath", c.imagePath, RegType::ExpandString);
  if (rc == 0) rc = reg.setDword(RegHive::LocalMachine, key, "Type", c.type);
  if (rc == 0) rc = reg.setDword(RegHive::LocalMachine, key, "Start", c.startType);
  if (rc == 0) rc = reg.setDword(RegHive::LocalMachine, key, "ErrorControl", c.errorControl);
  if (rc == 0) rc = reg.setString(RegHive::LocalMachine, key, "ObjectName", c.account);
  if (rc != 0) reg.deleteTree(RegHive::LocalMachine, key);
  return static_cast<uint32_t>(rc);
}

uint32_t setServiceDescription(const std::string& name, const std::string& description) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  return static_cast<uint32_t>(reg.setString(RegHive::LocalMachine, serviceKey(name), "Description", description));
}

uint32_t startService(const std::string& name) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  auto program = programOfService(reg, name);
  struct stat st {};
  if (!program || ::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrorFileNotFound;
  if (runningRecord(name)) return kErrorServiceAlreadyRunning;
  auto started = spawnDetached(*program);
  if (!started) return kErrorFileNotFound;
  writeRecord(name, *started);
  return 0;
}

uint32_t stopService(const std::string& name) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  // The process is the one started, whatever its program turned out to
  // be (a script runs as its interpreter, a link as its target).
  auto record = readRecord(name);
  uint32_t rc = record ? signalRecordedProcess(*record) : kErrorServiceNotActive;
  if (rc == 0 || rc == kErrorServiceNotActive) {
    std::error_code ec;
    fs::remove(pidFile(name), ec);
  }
  return rc;
}

uint32_t deleteService(const std::string& name) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  return static_cast<uint32_t>(reg.deleteTree(RegHive::LocalMachine, serviceKey(name)));
}

}  // namespace zv::platform
