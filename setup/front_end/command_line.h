// instlaunch's command line: the parsed record, the answers about switches,
// the two command lines built for the embedded setup, the short name rules
// and the switch checks that the main flow runs.
//
// Switch names compare exactly, byte by byte and case-sensitively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zv::setup {

constexpr size_t kMaxArgumentLength = 16383;

class CommandLine {
 public:
  CommandLine() = default;
  // Parses every argument after the program name. Arguments longer than
  // kMaxArgumentLength are left out entirely (see overlongArguments()).
  CommandLine(int argc, const char* const* argv);

  bool hasParam(const std::string& name) const;
  std::string getValue(const std::string& key) const;
  void setValue(const std::string& key, const std::string& value);
  // Removes the first "/" of `text` and adds the rest to the flags.
  void addFlag(const std::string& text);
  static bool isFrontEndParam(const std::string& name);

  // The graphical run's arguments: the user's own arguments in their order,
  // less instlaunch's switches and less what the parser dropped, each after
  // one blank and quoted by the C run-time rules where it needs it, so that
  // the embedded setup receives them unchanged.
  std::string buildPassThrough() const;
  // The silent run's arguments: " /flag" for each flag, then " APPDIR=v",
  // " PDUAPI_INSTALLDIR=v" or " /key=v" for each value, in byte order.
  std::string buildSetupCommand() const;
  // Every argument followed by one blank, for the log.
  std::string joinArguments() const;

  const std::map<std::string, std::string>& values() const { return values_; }
  const std::set<std::string>& flags() const { return flags_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // 1-based positions of the arguments that were too long to be taken.
  const std::vector<int>& overlongArguments() const { return overlong_; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> arguments_;
  std::vector<int> overlong_;
};

// "Tovu_D_PDU_API_" and the version with '.' replaced by '_'.
std::string getDefaultShortName();
// At most 128 characters, each a digit, an ASCII letter or '_'; not empty.
bool isValidShortName(const std::string& shortName);

// The run-time library's decimal conversion (optional blanks and sign, the
// leading digits; 0 without any), held to the range of a 64-bit number.
long long decimalValue(const std::string& text);

// msiSetupTimeout's value in milliseconds: seconds times 1000; a negative
// value counts as 0, a value whose milliseconds do not fit below the
// infinite time-out waits without limit.
uint32_t timeoutMillisFromSeconds(long long seconds);

// A folder or file value in double quotes for the embedded setup's command
// line ("APPDIR=" and the result), escaped by the C run-time rules so that a
// trailing backslash or a quote inside cannot end the value early.
std::string quoteForSetup(const std::string& value);

struct SwitchCheckFailure {
  const char* message;
  int exitCode;
};

// Switch checks 1 to 3 (the combinations of shortName, localDir, globalDir,
// update and the silent switches); nullopt when they pass.
std::optional<SwitchCheckFailure> checkSwitchCombination(const CommandLine& commandLine);
// The short name the run uses: shortName's value, or the default when empty.
std::string effectiveShortName(const CommandLine& commandLine);
extern const char* const kInvalidShortNameMessage;
bool isSilentRun(const CommandLine& commandLine);

}  // namespace zv::setup
