/*
 * Turns the program arguments into three collections: the original texts in order, key/value pairs
 * and flags. The switch queries and the checks read the pairs and flags, while the graphical run's
 * command line is rebuilt from the original texts and the silent run's from the pairs and flags.
 * Changes made through setValue or addFlag therefore reach only the silent command line. The free
 * functions below convert numbers, quote values and decide whether a combination of switches is
 * acceptable; they keep no state.
 */
#include "setup/front_end/command_line.h"

#include <climits>

#include "platform/child_process.h"
#include "setup/common/setup_version.h"

namespace zv::setup {

namespace {

void eraseFirst(std::string& text, char c) {
  size_t pos = text.find(c);
  if (pos != std::string::npos) text.erase(pos, 1);
}

void eraseAll(std::string& text, char c) {
  std::string out;
  for (char ch : text) {
    if (ch != c) out += ch;
  }
  text = out;
}

// What the parser makes of one argument.
struct Parsed {
  enum Kind { Dropped, Value, Flag } kind = Dropped;
  std::string key;  // the key, or the flag
  std::string value;
};

// An argument with "=" needs a non-empty key and a non-empty value, else it is dropped:
// "/localDir=" leaves no trace in values or flags. Leading "=" are skipped and the next one after
// the value ends it, so "/key=a=b" gives the key "key" with the value "a". Without "=" the whole
// text becomes a flag, and a lone "/" is dropped.
Parsed parseArgument(const std::string& arg) {
  Parsed p;
  if (arg.find('=') != std::string::npos) {
    // Splits the way the run-time library's tokenizer does with "=".
    size_t keyStart = arg.find_first_not_of('=');
    if (keyStart == std::string::npos) return p;
    size_t keyEnd = arg.find('=', keyStart);
    if (keyEnd == std::string::npos) return p;
    size_t valueStart = arg.find_first_not_of('=', keyEnd);
    if (valueStart == std::string::npos) return p;
    size_t valueEnd = arg.find('=', valueStart);
    p.key = arg.substr(keyStart, keyEnd - keyStart);
    p.value = arg.substr(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart);
    // Only the first slash and the first quote leave the key, but all quotes leave the value:
    // "/APPDIR="C:\My Dir"" is stored as APPDIR with C:\My Dir.
    eraseFirst(p.key, '/');
    eraseFirst(p.key, '"');
    eraseAll(p.value, '"');
    p.kind = Parsed::Value;
    return p;
  }
  p.key = arg;
  eraseFirst(p.key, '/');
  if (!p.key.empty()) p.kind = Parsed::Flag;
  return p;
}

}  // namespace

const char* const kInvalidShortNameMessage =
    "Error: Invalid SHORT_NAME. Allowed characters are [0-9a-zA-Z_]. Maximal length for SHORT_NAME is 128 "
    "characters.\n";

CommandLine::CommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.size() > kMaxArgumentLength) {
      overlong_.push_back(i);
      continue;
    }
    // Stored before parsing, so the log line also shows arguments that the parser drops.
    arguments_.push_back(arg);
    Parsed p = parseArgument(arg);
    // A repeated key keeps its last value; a repeated flag is stored once.
    if (p.kind == Parsed::Value) values_[p.key] = p.value;
    if (p.kind == Parsed::Flag) flags_.insert(p.key);
  }
}

bool CommandLine::hasParam(const std::string& name) const {
  return flags_.count(name) != 0 || values_.count(name) != 0;
}

std::string CommandLine::getValue(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() ? it->second : std::string();
}

void CommandLine::setValue(const std::string& key, const std::string& value) { values_[key] = value; }

void CommandLine::addFlag(const std::string& text) {
  std::string flag = text;
  eraseFirst(flag, '/');
  flags_.insert(flag);
}

bool CommandLine::isFrontEndParam(const std::string& name) {
  for (const char* p : {"update", "shortname", "globaldir", "localdir", "keepNumOldLogFiles", "keepTempDir",
                        "msiSetupTimeout"}) {
    if (name == p) return true;
  }
  return false;
}

std::string CommandLine::buildPassThrough() const {
  std::string out;
  for (const std::string& arg : arguments_) {
    // Parsed again because the map and the set have lost the order and the original quotes.
    Parsed p = parseArgument(arg);
    if (p.kind == Parsed::Dropped || isFrontEndParam(p.key)) continue;
    out += " ";
    out += platform::quoteArgument(arg);
  }
  return out;
}

// Values are written as stored, without quoting. As the parser has taken the quotes out, a value
// with blanks stays in one piece only if it was put back in quoted form through setValue. The flag
// "qb!" and APPDIR=C:\x give " /qb! APPDIR=C:\x".
std::string CommandLine::buildSetupCommand() const {
  std::string out;
  for (const std::string& flag : flags_) out += " /" + flag;
  for (const auto& [key, value] : values_) {
    out += (key == "APPDIR" || key == "PDUAPI_INSTALLDIR") ? " " : " /";
    out += key + "=" + value;
  }
  return out;
}

std::string CommandLine::joinArguments() const {
  std::string out;
  for (const std::string& arg : arguments_) out += arg + " ";
  return out;
}

std::string getDefaultShortName() {
  // Version 1.20.041 gives "Tovu_D_PDU_API_1_20_041", which satisfies isValidShortName.
  std::string name = std::string("Tovu_D_PDU_API_") + kPackageVersion;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

bool isValidShortName(const std::string& shortName) {
  if (shortName.empty() || shortName.size() > 128) return false;
  for (char c : shortName) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

long long decimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tested before the multiplication, so the sum cannot overflow. With 922337203685477580 read
    // so far, a 7 still fits and gives LLONG_MAX, while an 8 makes the limit 922337203685477579
    // and the result is held at LLONG_MAX.
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

uint32_t timeoutMillisFromSeconds(long long seconds) {
  if (seconds <= 0) return 0;
  // Compared in seconds, before multiplying, so that the product below fits 32 bits: 30 becomes
  // 30000.
  if (seconds >= static_cast<long long>(platform::kInfinite / 1000)) return platform::kInfinite;
  return static_cast<uint32_t>(seconds * 1000);
}

std::string quoteForSetup(const std::string& value) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes matter only in front of a quote, so a run is held back until the next character
    // is known. Before a quote it is doubled and one more escapes the quote (a\"b becomes a\\\"b);
    // before other characters it is copied as it is.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

bool isSilentRun(const CommandLine& c) { return c.hasParam("qb!") || c.hasParam("passive"); }

// The first failing check decides the code: /shortName alone in a graphical run gives 20, not 22.
// With /update the short name needs no local folder, but the run must still be silent.
std::optional<SwitchCheckFailure> checkSwitchCombination(const CommandLine& c) {
  bool shortName = c.hasParam("shortName");
  bool localDir = c.hasParam("localDir");
  bool update = c.hasParam("update");
  if (shortName && !localDir && !update) {
    return SwitchCheckFailure{"Error: /shortName was set, but parameter /localDir is missing.\n", 20};
  }
  if (localDir && !shortName) {
    return SwitchCheckFailure{"Error: /localDir was set, but parameter /shortName is missing.\n", 21};
  }
  if ((shortName || localDir || c.hasParam("globalDir") || update) && !isSilentRun(c)) {
    return SwitchCheckFailure{"Parameters /shortName, /localDir and /globalDir are only allowed with /qb! or /passive.\n",
                              22};
  }
  return std::nullopt;
}

// A bare "/shortName" flag has no value and thus also leads to the default name.
std::string effectiveShortName(const CommandLine& c) {
  std::string name = c.getValue("shortName");
  return name.empty() ? getDefaultShortName() : name;
}

}  // namespace zv::setup
