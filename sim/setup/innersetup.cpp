// Stand-in for the embedded setup (innersetup.exe). It honours what
// instlaunch relies on: the switches /exelog "<log>" /exenoui /log "<log>"
// /qn and APPDIR= / PDUAPI_INSTALLDIR=, the exit code (0 success), the
// bootstrapper and Windows Installer logs, the registry keys of an
// installation and its files.
//
// Its behaviour comes from [Scenario] in "innersetup.ini" beside it (the
// file instlaunch copies from its own folder):
//   ExitCodes=0          exit code per run, comma separated; the last repeats
//   Mode=install         install | reconfigure (only "Configuration completed")
//   HangSeconds=0        sleep that long before doing anything
//   HoldWhile=           a Windows path: after the journal line and the hang,
//                        wait (at most 120 s) while that file exists
//   SpawnMsiexec=0       start "msiexec.exe /hang" and wait for it first
//   InstallDll=1         0 leaves out the library that proves the installation
//   View=native          native | wow6432 (keys below Software\Wow6432Node)
//   LogEncoding=ansi     ansi | utf16 (with FF FE)
//   Vcredist=0           return code logged for vcredist_x86.exe
//   Vcredist10=0         return code logged for vcredist10_x86.exe
//   ProductCode={...}    the product code to register
// Every run appends its arguments to ZELVORN_ROOT/sim/innersetup.journal and
// counts itself in "innersetup.runs" beside it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/registry.h"
#include "platform/special_folders.h"
#include "platform/win_path.h"
#include "sim/setup/sim_common.h"

namespace {

using namespace zv;
namespace pf = zv::platform;

constexpr const char* kVersion = "1.20.041";
constexpr const char* kIni = "innersetup";

struct Arguments {
  std::string exelog, msilog, appDir, installDir;
  bool quiet = false;
  std::vector<std::string> passThrough;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "/exelog" && i + 1 < argc) {
      a.exelog = argv[++i];
    } else if (arg == "/log" && i + 1 < argc) {
      a.msilog = argv[++i];
    } else if (arg == "/qn") {
      a.quiet = true;
    } else if (arg == "/exenoui") {
    } else if (arg.rfind("APPDIR=", 0) == 0) {
      a.appDir = arg.substr(7);
    } else if (arg.rfind("PDUAPI_INSTALLDIR=", 0) == 0) {
      a.installDir = arg.substr(18);
    } else {
      a.passThrough.push_back(arg);
    }
  }
  return a;
}

int runNumber() {
  std::string counter = sim::ownFolder() + "\\innersetup.runs";
  auto host = pf::mapWindowsPath(counter);
  int runs = 0;
  if (host) std::ifstream(*host) >> runs;
  ++runs;
  sim::writeWinFile(counter, std::to_string(runs));
  return runs;
}

uint32_t exitCodeForRun(int run) {
  std::stringstream list(sim::scenarioValue(kIni, "ExitCodes", "0"));
  std::string item;
  uint32_t code = 0;
  for (int i = 1; std::getline(list, item, ','); ++i) {
    code = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
    if (i == run) break;
  }
  return code;
}

std::string withBackslash(std::string folder) {
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

std::string defaultAppDir() {
  auto base = pf::getSpecialFolder(pf::SpecialFolder::ProgramFilesX86);
  if (!base) base = pf::getSpecialFolder(pf::SpecialFolder::ProgramFiles);
  return (base ? *base : std::string("C:\\Program Files")) + "\\Kelvane\\D-PDU API\\" + kVersion;
}

void writeLog(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  bool utf16 = sim::scenarioValue(kIni, "LogEncoding", "ansi") == "utf16";
  sim::writeWinFile(path, utf16 ? sim::utf16le(text) : text);
}

void setValues(const pf::RegistryStore& reg, const std::string& key,
               const std::vector<std::pair<const char*, std::string>>& values) {
  reg.createKey(pf::RegHive::LocalMachine, key);
  for (const auto& [name, value] : values) reg.setString(pf::RegHive::LocalMachine, key, name, value);
}

// Installs the package below `appDir`; returns the manifest lines.
std::vector<std::string> install(const std::string& appDir, const std::string& productCode) {
  std::string dir = withBackslash(appDir);
  std::vector<std::string> manifest = {"folder " + appDir};
  auto put = [&](const std::string& rel, const std::string& text) {
    sim::writeWinFile(dir + rel, text);
    manifest.push_back("file " + dir + rel);
  };
  if (sim::scenarioNumber(kIni, "InstallDll", 1) != 0) {
    put(std::string("Daxel\\PDUAPI_KelvaneAG_") + kVersion + ".dll", "stand-in D-PDU API library\n");
  }
  put("u2.bat", "@echo off\r\nrem second uninstall step\r\n");
  put("u2.txt", "uninstall notes\r\n");
  put("UNINST.BAT", "@echo off\r\nrem uninstall\r\n");
  put("RemLaunch.exe", "stand-in RemLaunch\n");
  // The root-file templates: a whole root description file and one entry.
  const std::string entry =
      "  <MVCI_PDU_API>\r\n    <SHORT_NAME>$SHORTNAME$</SHORT_NAME>\r\n"
      "    <DESCRIPTION>Kelvane D-PDU API $VERSION$ for VCIs</DESCRIPTION>\r\n"
      "    <SUPPLIER_NAME>Kelvane AG</SUPPLIER_NAME>\r\n"
      "    <LIBRARY_FILE URI=\"file:///$INSTPATH$/PDUAPI_KelvaneAG_$VERSION$.dll\"/>\r\n"
      "    <MODULE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/MDF_$UVERSION$.xml\"/>\r\n"
      "    <CABLE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/CDF_$UVERSION$.xml\"/>\r\n"
      "  </MVCI_PDU_API>\r\n";
  put("DAXEL\\rdf.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"file:///$RDFPATH$/pdu.xsd\" MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n" +
          entry + "</MVCI_PDU_API_ROOT>\r\n");
  put("DAXEL\\rdf.p2", entry);
  auto appData = pf::getSpecialFolder(pf::SpecialFolder::CommonAppData, true);
  std::string dataDir = (appData ? *appData : std::string("C:\\ProgramData")) + "\\Kelvane\\D-PDU API\\" + kVersion;
  sim::writeWinFile(dataDir + "\\d-pduapi.ini", "[Settings]\r\nTrace=0\r\n");
  // The interface driver's installer makes its data folder.
  std::string appDataRoot = appData ? *appData : std::string("C:\\ProgramData");
  if (auto driverData = pf::mapWindowsPath(appDataRoot + "\\Kelvane\\Tovudriver")) {
    std::error_code ec;
    std::filesystem::create_directories(*driverData, ec);
  }

  bool wow = sim::scenarioValue(kIni, "View", "native") == "wow6432";
  std::string software = wow ? "Software\\Wow6432Node\\" : "Software\\";
  std::string package = software + "Kelvane\\D-PDU API\\" + kVersion + "\\Installer";
  std::string module = software + "Kelvane\\D-PDU API_Module\\" + kVersion + "\\Installer";
  std::string driver = software + "Kelvane\\TovuDriver\\Installer";
  const pf::RegistryStore reg = pf::RegistryStore::machine();
  setValues(reg, package,
            {{"ComputerName", "ZELVORN-PC"}, {"GroupLocation", "Kelvane"}, {"InstallAccount", "Administrator"},
             {"InstallDate", "20260101"}, {"InstallLocation", dir}, {"ProductCode", productCode},
             {"ProductLanguage", "1033"}, {"ProductName", std::string("Kelvane D-PDU API for VCIs V") + kVersion},
             {"ProductVersion", kVersion}, {"UpgradeCode", "{6F1E0A52-3C2D-4B7A-9E10-2B8C4D5E6F70}"},
             {"WinInstVersion", "5.0"}});
  setValues(reg, module,
            {{"PDUAPIAppDataDir", dataDir + "\\"}, {"PDUAPIInstallDir", dir}, {"PDUAPIModuleversion", kVersion}});
  setValues(reg, driver,
            {{"ConfiguratorInstallDir", "C:\\Program Files\\Kelvane\\Tovudriver\\"},
             {"DriverDataDir", "C:\\ProgramData\\Kelvane\\Tovudriver\\"},
             {"DriverInstallDir", "C:\\Program Files\\Kelvane\\Tovudriver\\"}, {"DriverPackageVersion", "3.1.0"},
             {"DriverPackageVersionInstalled", "3.1.0"}, {"DriverUpdated", "0"}, {"InstallationHistory", "3.1.0"},
             {"InstallDate", "20260101"}, {"Installed_by", "innersetup"}, {"Installer_Revision", "1"},
             {"SystemDriverDir", "C:\\Windows\\system32\\drivers\\"}, {"WinInstVersion", "5.0"}});
  manifest.push_back("file " + dataDir + "\\d-pduapi.ini");
  manifest.push_back("key " + package);
  manifest.push_back("key " + module);
  return manifest;
}

// A test holds the setup inside its run, at a point it can see (the
// journal line), until it removes the file.
void waitWhileHeld(const std::string& winPath) {
  if (winPath.empty()) return;
  auto host = pf::mapWindowsPath(winPath);
  if (!host) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (std::filesystem::exists(*host, ec) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse(argc, argv);
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " | " : "") + argv[i];
  sim::journal("innersetup", line);
  int run = runNumber();

  sim::sleepSeconds(sim::scenarioNumber(kIni, "HangSeconds", 0));
  waitWhileHeld(sim::scenarioValue(kIni, "HoldWhile", ""));
  if (sim::scenarioNumber(kIni, "SpawnMsiexec", 0) != 0) {
    pf::ChildProcess msiexec;
    if (msiexec.start("msiexec.exe /hang")) msiexec.wait(pf::kInfinite);
  }

  uint32_t code = exitCodeForRun(run);
  std::string productCode = sim::scenarioValue(kIni, "ProductCode", "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}");
  bool reconfigure = sim::scenarioValue(kIni, "Mode", "install") == "reconfigure";
  bool installs = (code == 0 || code == 3010) && !reconfigure;
  std::string appDir = !args.appDir.empty() ? args.appDir : defaultAppDir();
  while (appDir.size() > 3 && appDir.back() == '\\') appDir.pop_back();
  if (installs) sim::writeManifest(productCode, install(appDir, productCode));

  writeLog(args.exelog, "Bootstrapper of the Kelvane D-PDU API setup\r\n"
                        "Launching vcredist_x86.exe\r\nvcredist_x86.exe: Return code of launched file: " +
                            std::to_string(sim::scenarioNumber(kIni, "Vcredist", 0)) +
                            "\r\nLaunching vcredist10_x86.exe\r\nvcredist10_x86.exe: Return code of launched file: " +
                            std::to_string(sim::scenarioNumber(kIni, "Vcredist10", 0)) + "\r\n");
  std::string summary = std::string("Kelvane D-PDU API for VCIs V") + kVersion + " -- ";
  if (reconfigure && (code == 0 || code == 3010)) {
    summary += "Configuration completed successfully.";
  } else if (installs) {
    summary += "Installation completed successfully.";
  } else {
    summary += "Installation operation failed.";
  }
  writeLog(args.msilog, "=== Verbose logging started ===\r\nProperty(S): ProductCode = " + productCode +
                            "\r\nProperty(S): APPDIR = " + appDir + "\\\r\nMSI (s): Product: " + summary +
                            "\r\n=== Logging stopped ===\r\n");
  pf::exitProcess(code);
}
