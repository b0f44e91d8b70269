#include "platform/service_manager.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string exeBaseName(int pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.filename().string();
}

// The identifier of the service's running program, 0 when none runs (a
// stale record, or a process that is now another program, counts as none).
int runningPid(const std::string& name, const fs::path& program) {
  std::ifstream in(pidFile(name));
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return exeBaseName(pid) == program.filename().string() ? pid : 0;
}

// Starts `program` detached (new session, no inherited descriptors beyond
// the standard ones on /dev/null) and returns its identifier, or 0.
int spawnDetached(const fs::path& program) {
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) return 0;
  pid_t first = ::fork();
  if (first < 0) return 0;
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
    ::_exit(0);
  }
  ::close(link[1]);
  int pid = 0;
  if (::read(link[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  ::close(link[0]);
  int status = 0;
  ::waitpid(first, &status, 0);
  return pid;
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
  if (runningPid(name, *program) != 0) return kErrorServiceAlreadyRunning;
  int pid = spawnDetached(*program);
  if (pid <= 0) return kErrorFileNotFound;
  std::error_code ec;
  fs::create_directories(pidFile(name).parent_path(), ec);
  std::ofstream(pidFile(name)) << pid << "\n";
  return 0;
}

uint32_t stopService(const std::string& name) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  auto program = programOfService(reg, name);
  int pid = program ? runningPid(name, *program) : 0;
  std::error_code ec;
  fs::remove(pidFile(name), ec);
  if (pid == 0) return kErrorServiceNotActive;
  return ::kill(pid, SIGTERM) == 0 ? 0 : winErrorFromErrno(errno);
}

uint32_t deleteService(const std::string& name) {
  RegistryStore reg = store();
  if (!reg.keyExists(RegHive::LocalMachine, serviceKey(name))) return kErrorServiceDoesNotExist;
  return static_cast<uint32_t>(reg.deleteTree(RegHive::LocalMachine, serviceKey(name)));
}

}  // namespace zv::platform
