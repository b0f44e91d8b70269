// Stand-in for the command processor (cmd.exe in the system folder), as far
// as the setup needs it: "/C <script.bat>" runs one batch script given as
// one argument. The script's lines are read, never handed to a shell:
//   @echo off, echo ..., rem ...   ignored
//   del "<file>"                   deletes the file (a missing one is fine)
//   rmdir "<folder>"               removes the folder when it is empty
//   reg delete "<HKLM\key>" /f     deletes the key with its subkeys
//   exit /b <n>                    ends with that code
//   anything else                  is started as a program command line
//                                  and waited for; a failure ends the
//                                  script with that program's code
// Every run appends its arguments to ZELVORN_ROOT/sim/cmd.journal. Anything
// other than "/C" and one existing .bat file ends with 9009.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "platform/registry.h"
#include "platform/win_path.h"
#include "sim/setup/sim_common.h"

namespace {

using namespace zv;
namespace pf = zv::platform;

constexpr uint32_t kNotFound = 9009;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint32_t runLine(const std::string& line) {
  std::vector<std::string> words = pf::splitCommandLine(line);
  if (words.empty()) return 0;
  std::string verb = lower(words[0]);
  if (verb == "@echo" || verb == "echo" || verb == "rem" || verb[0] == ':') return 0;
  if (verb == "del" && words.size() >= 2) {
    pf::deleteFile(words[1]);
    return 0;
  }
  if (verb == "rmdir" && words.size() >= 2) {
    pf::removeDirectory(words[1]);
    return 0;
  }
  if (verb == "reg" && words.size() >= 3 && lower(words[1]) == "delete") {
    std::string key = words[2];
    size_t slash = key.find('\\');
    if (slash == std::string::npos) return 1;
    pf::RegistryStore::machine().deleteTree(pf::RegHive::LocalMachine, key.substr(slash + 1));
    return 0;
  }
  pf::ChildProcess child;
  if (!child.start(line)) return kNotFound;
  child.wait(pf::kInfinite);
  return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  std::string journal;
  for (int i = 1; i < argc; ++i) journal += std::string(i > 1 ? " | " : "") + argv[i];
  sim::journal("cmd", journal);
  if (argc != 3 || lower(argv[1]) != "/c") pf::exitProcess(kNotFound);
  std::string script = argv[2];
  auto host = pf::mapWindowsPath(script);
  if (script.size() < 4 || lower(script.substr(script.size() - 4)) != ".bat" || !host) pf::exitProcess(kNotFound);
  std::ifstream in(*host, std::ios::binary);
  if (!in) pf::exitProcess(kNotFound);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words = pf::splitCommandLine(line);
    if (words.size() >= 3 && lower(words[0]) == "exit" && lower(words[1]) == "/b") {
      pf::exitProcess(static_cast<uint32_t>(std::stoul(words[2])));
    }
    if (uint32_t code = runLine(line)) pf::exitProcess(code);
  }
  pf::exitProcess(0);
}
