/*
 * Carries out the three commands of the set-up tool: /install registers and starts the service,
 * /uninstall stops and deletes it, /termapp ends running copies of the application. ZelvornSetMain
 * matches the joined command line and passes control to one of them. Both service commands open
 * the service manager first and give up silently if that fails. For /termapp, openableProcesses
 * supplies the process list, and TerminateAppProcesses picks the matching entries and calls back
 * for each.
 */
#include "device_tools/discovery/service_installer.h"

#include <chrono>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/win_error.h"
#include "platform/win_path.h"

namespace zv::device {

namespace {

constexpr int kGoneWaitMs = 5000;
constexpr uint32_t kEventMissingProgram = 1000;

// Falls back to the /proc link when the platform knows no Windows path. readlink writes no
// terminating NUL, so the string is built from the returned length; a failed call gives an empty
// string.
std::string ownExecutable() {
  std::string win = platform::currentProgramWindowsPath();
  if (!win.empty()) return win;
  char buf[2048];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool isZelvornApp(const std::string& exeName) {
  return platform::equalNoCase(exeName, "zelvornapp.exe") || platform::equalNoCase(exeName, "zelvornapp");
}

// Gone also while its parent has not yet reaped it: it has ended.
void waitUntilGone(int pid) {
  // Polls every 10 ms, at most 500 times for the 5000 ms limit. The name is compared and not just
  // the pid, so a pid taken over by another program also counts as gone.
  for (int waited = 0; waited < kGoneWaitMs && isZelvornApp(platform::processModuleName(pid)); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The processes that can be opened for reading, named by their first
// module; the others are skipped.
std::vector<platform::ProcessEntry> openableProcesses() {
  std::vector<platform::ProcessEntry> out;
  for (platform::ProcessEntry p : platform::processSnapshot()) {
    // The snapshot's own name is replaced in the copy, so that selecting a process and waiting for
    // its end both judge it by the same module name.
    p.exeName = platform::processModuleName(p.pid);
    if (!p.exeName.empty()) out.push_back(p);
  }
  return out;
}

void install() {
  if (platform::openServiceManager() != 0) return;
  platform::ServiceConfig config;
  config.name = kServiceName;
  config.displayName = kServiceName;
  config.imagePath = ServiceProgramPath(ownExecutable());
  // A registration that fails for whatever reason ends here: description and start are left alone.
  if (platform::createService(config) != 0) return;
  platform::setServiceDescription(kServiceName, kServiceDescription);
  if (platform::startService(kServiceName) == platform::kErrorFileNotFound) {
    // The exit code stays 0 for the installer's sake; the line says why
    // nothing runs.
    std::string line = "zelvornset: the service program \"" + config.imagePath +
                       "\" does not exist; \"" + kServiceName + "\" is registered but not started.";
    platform::debugOutput((line + "\n").c_str());
    platform::EventSource log;
    if (log.registerSource("zelvornset")) {
      log.report(platform::kEventWarning, 0, kEventMissingProgram, ::getuid(), line);
    }
  }
}

void uninstall() {
  if (platform::openServiceManager() != 0) return;
  uint32_t stopped = platform::stopService(kServiceName);
  // With no such service there is nothing to delete. A service that is merely not running goes on
  // to the deletion without a message.
  if (stopped == platform::kErrorServiceDoesNotExist) return;
  if (stopped != 0 && stopped != platform::kErrorServiceNotActive) {
    std::string line = "zelvornset: the stop control could not be sent to \"" + std::string(kServiceName) +
                       "\" (error " + std::to_string(stopped) + "); it is deleted all the same.\n";
    platform::debugOutput(line.c_str());
  }
  platform::deleteService(kServiceName);
}

}  // namespace

std::string ServiceProgramPath(const std::string& ownPath) {
  // The form of the path decides the separator: "C:\Tools\zelvornset.exe" has a drive and gives
  // "C:\Tools\zelvornservice.exe", while "/opt/z/zelvornset" gives "/opt/z/zelvornservice.exe".
  const char separator = platform::PathGetDriveNumber(ownPath) >= 0 ? '\\' : '/';
  size_t cut = ownPath.find_last_of(separator);
  std::string folder = cut == std::string::npos ? std::string() : ownPath.substr(0, cut);
  return folder + separator + kServiceProgram;
}

bool TerminateAppProcesses(const std::vector<platform::ProcessEntry>& snapshot,
                           const std::function<bool(int pid)>& terminate) {
  bool result = true;
  for (const auto& p : snapshot) {
    // A pid of 0 or below does not name one single process and must not reach the callback.
    if (p.pid <= 0 || !isZelvornApp(p.exeName)) continue;
    result = terminate(p.pid);
  }
  return result;
}

int ZelvornSetMain(const std::vector<std::string>& args) {
  std::string line;
  // Joining with single blanks means a command has to stand alone: "/install now" matches nothing
  // and returns -1.
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  if (platform::equalNoCase(line, "/install")) {
    install();
    return 0;
  }
  if (platform::equalNoCase(line, "/uninstall")) {
    uninstall();
    return 0;
  }
  if (platform::equalNoCase(line, "/termapp")) {
    bool ok = TerminateAppProcesses(openableProcesses(), [](int pid) {
      if (!platform::terminateProcessById(pid, 0)) return false;
      waitUntilGone(pid);
      return true;
    });
    return ok ? 0 : -1;
  }
  return -1;
}

}  // namespace zv::device
