// Stand-in for Windows Installer's msiexec.exe, installed by tests as
// "msiexec.exe" in the system folder. It removes a product that the setup
// stand-in installed:
//   /x {code} /quiet /log "<log>"   or   /passive /quiet /x {code} /log "<log>"
// and with /hang only sleeps (an installer that never ends). [Scenario] in
// "msiexec.ini" beside it: ExitCode (default 0; 1605 when the product is
// unknown), HangSeconds (before doing anything). Every run appends its
// arguments to ZELVORN_ROOT/sim/msiexec.journal.
#include <filesystem>
#include <string>

#include "platform/child_process.h"
#include "platform/registry.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"
#include "sim/setup/sim_common.h"

namespace {

using namespace zv;
namespace pf = zv::platform;

constexpr uint32_t kUnknownProduct = 1605;

void removeProduct(const std::string& code) {
  const pf::RegistryStore reg = pf::RegistryStore::machine();
  std::string folder;
  for (const std::string& line : sim::readManifest(code)) {
    if (line.rfind("file ", 0) == 0) {
      if (auto host = pf::mapWindowsPath(line.substr(5))) std::filesystem::remove(*host);
    } else if (line.rfind("key ", 0) == 0) {
      reg.deleteTree(pf::RegHive::LocalMachine, line.substr(4));
    } else if (line.rfind("folder ", 0) == 0) {
      folder = line.substr(7);
    }
  }
  // Folders the package made are removed when nothing else is left in them.
  if (auto host = folder.empty() ? std::nullopt : pf::mapWindowsPath(folder)) {
    std::error_code ec;
    for (const char* sub : {"Daxel", "DAXEL"}) std::filesystem::remove(*host / sub, ec);
    std::filesystem::remove(*host, ec);
  }
  sim::removeManifest(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string line, code, log;
  bool remove = false, hang = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    line += std::string(i > 1 ? " | " : "") + arg;
    if (arg == "/x" && i + 1 < argc) {
      remove = true;
      code = argv[i + 1];
    } else if (arg == "/log" && i + 1 < argc) {
      log = argv[i + 1];
    } else if (arg == "/hang") {
      hang = true;
    }
  }
  sim::journal("msiexec", line);
  if (hang) {
    // An installer that never ends, until its machine is taken away (a test
    // that left it behind has ended).
    const std::filesystem::path machine = pf::rootDir();
    for (int s = 0; s < 24 * 3600 && std::filesystem::exists(machine); ++s) sim::sleepSeconds(1);
    pf::exitProcess(0);
  }
  sim::sleepSeconds(sim::scenarioNumber("msiexec", "HangSeconds", 0));
  uint32_t exitCode = static_cast<uint32_t>(sim::scenarioNumber("msiexec", "ExitCode", 0));
  bool known = remove && sim::isProductCode(code) && !sim::readManifest(code).empty();
  if (!known) exitCode = kUnknownProduct;
  if (known && exitCode == 0) removeProduct(code);
  if (!log.empty()) {
    sim::writeWinFile(log, "=== Verbose logging started ===\r\nMSI (s): Product: " + code +
                               (exitCode == 0 ? " -- Removal completed successfully.\r\n"
                                              : " -- Removal operation failed.\r\n") +
                               "=== Logging stopped ===\r\n");
  }
  pf::exitProcess(exitCode);
}
