// Child processes started from one Windows command line, without a shell.
//
// The command line is split into arguments by the rules of the Windows C
// run-time library (splitCommandLine); the first argument names the program:
// a Windows path on the mapped drives, or a bare name ("msiexec.exe",
// "cmd") that is looked up in the system folder only, never in the current
// or the caller's folder. The child inherits no descriptors beyond standard
// input, output and error, except the claim of a folder it is started from
// (folder_claim.h).
//
// Exit codes keep all 32 bits: a program of this project ends through
// exitProcess(), which writes its code into a file that the starting process
// named in ZELVORN_EXIT_CODE_FILE (below the runtime folder), and the parent
// reads it back. terminate() and terminateProcessById() (process_list.h)
// write the code they were given for the victim the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kStillActive = 259;
constexpr const char* kExitCodeFileEnv = "ZELVORN_EXIT_CODE_FILE";

// The C run-time's split: blanks and tabs separate arguments outside double
// quotes; 2n backslashes before a quote give n backslashes and the quote
// toggles quoting, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" inside quotes is a literal quote. The first
// argument (the program) ends at the next blank, or at the closing quote
// when it begins with one, and knows no backslash rules.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// The inverse for one argument: unchanged when it needs no quotes, else in
// double quotes with backslashes doubled before quotes and at the end, so
// that splitCommandLine gives it back exactly.
std::string quoteArgument(std::string_view argument);

// The host program for the first argument of a command line, nullopt (last
// error set) when there is none.
std::optional<std::filesystem::path> resolveProgram(std::string_view program);

// Ends the calling process with a full 32-bit exit code.
[[noreturn]] void exitProcess(uint32_t code);

// Where a program's own side channel is (empty when it has none), and
// writes `code` into a side-channel file.
std::string exitCodeFileOfSelf();
bool writeExitCodeFile(const std::string& file, uint32_t code);

class ChildProcess {
 public:
  enum class WaitResult { Exited, TimedOut, Failed };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the command line. False with the last error set when the
  // program cannot be found or started.
  bool start(std::string_view commandLine);

  // Waits at most `timeoutMs` milliseconds (kInfinite: no limit).
  WaitResult wait(uint32_t timeoutMs);

  // Ends the child at once; its exit code becomes `exitCode`.
  bool terminate(uint32_t exitCode);

  // kStillActive while it runs; the 32-bit code once it has ended.
  uint32_t exitCode();

  int pid() const { return pid_; }
  bool running();

 private:
  bool reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  uint32_t code_ = kStillActive;
  std::string exitFile_;
};

}  // namespace zv::platform
