// zreg: reads and changes the registry store, with the verbs of reg.exe.
//   zreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   zreg query KEY [/v NAME | /ve]
//   zreg delete KEY [/v NAME | /ve] [/f]
// KEY starts with HKLM or HKCU. TYPE is REG_SZ (default), REG_EXPAND_SZ,
// REG_DWORD (decimal or 0x-hex), REG_BINARY (hex digits) or REG_MULTI_SZ
// (parts separated by \0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/win_error.h"
#include "tools/cli/tool_usage.h"

using zv::platform::RegHive;
using zv::platform::RegistryStore;
using zv::platform::RegType;
using zv::platform::RegValue;

namespace {

// Parses a reg.exe-style command line into one Args record, then runs a single add, query or
// delete against the machine's registry store. parse fills the record and checks the options
// against each other before main opens the store, so a bad command line exits through usage
// without touching it. For an add, encode turns the text of /d into the stored bytes; for a query,
// printValue turns stored bytes back into text. The do functions return the exit status, 0 or 1.
struct Args {
  std::string verb;
  bool typeGiven = false;
  bool dataGiven = false;
  RegHive hive = RegHive::LocalMachine;
  std::string key;
  // Three states matter: unset means the command is about the key itself, an empty string (from
  // /ve) means the default value, and other text names a value.
  std::optional<std::string> name;
  std::string type = "REG_SZ";
  std::string data;
  bool force = false;
};

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
      "       zreg query KEY [/v NAME | /ve]\n"
      "       zreg delete KEY [/v NAME | /ve] [/f]\n"
      "KEY starts with HKLM or HKCU; TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD,\n"
      "REG_BINARY or REG_MULTI_SZ; /t and /d need /v or /ve. Exit 0, 1 when the operation failed\n"
      "(or the data does not fit its type), 2 for a bad command line.\n",
      help);
}

bool equalNoCase(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// The list has to match the branches of encode: a type added only there is refused here, and one
// added only here passes parsing and then fails as invalid data.
bool knownType(const std::string& type) {
  for (const char* t : {"REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_BINARY", "REG_MULTI_SZ"}) {
    if (equalNoCase(type.c_str(), t)) return true;
  }
  return false;
}

// /t and /d belong to a value: an add without /v or /ve would make the key
// alone and drop the data in silence, and query and delete take neither.
bool checkTypeAndData(const Args& a) {
  // The defaults REG_SZ and empty data look the same as typed ones, so the two flags, not the
  // fields, tell whether the options were given.
  if (!a.typeGiven && !a.dataGiven) return true;
  if (!equalNoCase(a.verb.c_str(), "add")) {
    std::fprintf(stderr, "zreg: /t and /d belong to add\n");
    return false;
  }
  if (!a.name) {
    std::fprintf(stderr, "zreg: /t and /d need the value's name: /v NAME, or /ve for the default value\n");
    return false;
  }
  if (!knownType(a.type)) {
    std::fprintf(stderr, "zreg: unknown type %s\n", a.type.c_str());
    return false;
  }
  return true;
}

bool parse(int argc, char** argv, Args& a) {
  if (argc < 3) return false;
  a.verb = argv[1];
  std::string full = argv[2];
  size_t sep = full.find('\\');
  // With no backslash sep is npos, so substr yields the whole argument as the hive and the key
  // stays empty. HKLM\Software\X splits into HKLM and Software\X.
  auto hive = zv::platform::parseHive(full.substr(0, sep));
  if (!hive) {
    std::fprintf(stderr, "zreg: invalid key name: %s\n", full.c_str());
    return false;
  }
  a.hive = *hive;
  a.key = sep == std::string::npos ? "" : full.substr(sep + 1);
  for (int i = 3; i < argc; ++i) {
    const char* o = argv[i];
    bool hasNext = i + 1 < argc;
    // An option that needs an argument but comes last fails its hasNext test and falls through to
    // the invalid option message. A repeated option overwrites the earlier one.
    if (equalNoCase(o, "/v") && hasNext) {
      a.name = argv[++i];
    } else if (equalNoCase(o, "/ve")) {
      a.name = "";
    } else if (equalNoCase(o, "/t") && hasNext) {
      a.type = argv[++i];
      a.typeGiven = true;
    } else if (equalNoCase(o, "/d") && hasNext) {
      a.data = argv[++i];
      a.dataGiven = true;
    } else if (equalNoCase(o, "/f")) {
      a.force = true;
    } else {
      std::fprintf(stderr, "zreg: invalid option: %s\n", o);
      return false;
    }
  }
  return checkTypeAndData(a);
}

bool encode(const Args& a, RegType& type, std::vector<uint8_t>& bytes) {
  const std::string& d = a.data;
  if (equalNoCase(a.type.c_str(), "REG_SZ") || equalNoCase(a.type.c_str(), "REG_EXPAND_SZ")) {
    type = equalNoCase(a.type.c_str(), "REG_SZ") ? RegType::String : RegType::ExpandString;
    bytes.assign(d.begin(), d.end());
    // The terminating null is part of the stored data, so empty text still gives one byte.
    bytes.push_back(0);
  } else if (equalNoCase(a.type.c_str(), "REG_DWORD")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(d.c_str(), &end, 0);
    // strtoull leaves end on the terminator for empty text too, so the *end test alone would
    // accept it as 0.
    if (d.empty() || *end != '\0' || v > 0xFFFFFFFFULL) return false;
    type = RegType::Dword;
    // Lowest byte first: 0x1234 is stored as 34 12 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else if (equalNoCase(a.type.c_str(), "REG_BINARY")) {
    // Each byte takes two digits, so an odd count cannot be split into pairs. Empty data passes
    // and gives a value of zero bytes.
    if (d.size() % 2 != 0) return false;
    type = RegType::Binary;
    for (size_t i = 0; i < d.size(); i += 2) {
      char* end = nullptr;
      std::string pair = d.substr(i, 2);
      long v = std::strtol(pair.c_str(), &end, 16);
      if (*end != '\0') return false;
      bytes.push_back(static_cast<uint8_t>(v));
    }
  } else if (equalNoCase(a.type.c_str(), "REG_MULTI_SZ")) {
    type = RegType::MultiString;
    size_t i = 0;
    // Splits at the two typed characters backslash and 0, and ends each part with a null; the 273
    // push adds the null that closes the list. For a\0b, i goes 0, 3, 6 and the bytes are 61 00 62
    // 00 00. The <= lets empty data, or data ending in a separator, yield an empty last part.
    while (i <= d.size()) {
      size_t j = d.find("\\0", i);
      if (j == std::string::npos) j = d.size();
      bytes.insert(bytes.end(), d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(j));
      bytes.push_back(0);
      i = j + 2;
    }
    bytes.push_back(0);
  } else {
    return false;
  }
  return true;
}

const char* typeName(RegType t) {
  switch (t) {
    case RegType::String: return "REG_SZ";
    case RegType::ExpandString: return "REG_EXPAND_SZ";
    case RegType::Binary: return "REG_BINARY";
    case RegType::Dword: return "REG_DWORD";
    case RegType::MultiString: return "REG_MULTI_SZ";
    case RegType::Qword: return "REG_QWORD";
    case RegType::None: break;
  }
  return "REG_NONE";
}

void printValue(const RegValue& v) {
  std::printf("    %s    %s    ", v.name.empty() ? "(Default)" : v.name.c_str(), typeName(v.type));
  if (v.type == RegType::Dword && v.data.size() == 4) {
    // A uint8_t promotes to int, so the top byte is cast first; otherwise 0x80 or more shifted by
    // 24 would reach the sign bit. A REG_DWORD that is not four bytes long is dumped as hex below.
    uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::printf("0x%x", x);
  } else if (v.type == RegType::String || v.type == RegType::ExpandString) {
    for (uint8_t b : v.data) {
      if (b == 0) break;
      std::putchar(b);
    }
  } else if (v.type == RegType::MultiString) {
    bool sep = false;
    // Leaves out the last byte, the list's closing null, and i + 1 avoids wrapping below zero on
    // empty data. A null only marks a separator as due, and it is printed before the next
    // character, so 61 00 62 00 00 shows as a\0b with nothing trailing.
    for (size_t i = 0; i + 1 < v.data.size(); ++i) {
      if (v.data[i] == 0) {
        sep = true;
        continue;
      }
      if (sep) std::printf("\\0");
      sep = false;
      std::putchar(v.data[i]);
    }
  } else {
    for (uint8_t b : v.data) std::printf("%02X", b);
  }
  std::printf("\n");
}

void fail(const RegistryStore& reg, const char* what, long rc) {
  std::fprintf(stderr, "zreg: %s failed with error %ld\n", what, rc);
  zv::tools::explainUnwritable("zreg", reg.file());
}

int doAdd(const RegistryStore& reg, const Args& a) {
  // The data is checked before the key is made: a refused add leaves no
  // key behind for a later reader to take as registered.
  RegType type{};
  std::vector<uint8_t> bytes;
  if (a.name && !encode(a, type, bytes)) {
    std::fprintf(stderr, "zreg: invalid data for %s: %s\n", a.type.c_str(), a.data.c_str());
    return 1;
  }
  long rc = reg.createKey(a.hive, a.key);
  // fail returns nothing; the comma operator makes 1 the exit status.
  if (rc != 0) return fail(reg, "creating the key", rc), 1;
  if (!a.name) return 0;
  rc = reg.setValue(a.hive, a.key, *a.name, type, bytes.data(), bytes.size());
  if (rc != 0) return fail(reg, "setting the value", rc), 1;
  return 0;
}

int doQuery(const RegistryStore& reg, const Args& a) {
  if (a.name) {
    auto v = reg.queryValue(a.hive, a.key, *a.name);
    if (!v) {
      std::fprintf(stderr, "zreg: the value was not found\n");
      return 1;
    }
    printValue(*v);
    return 0;
  }
  auto vals = reg.values(a.hive, a.key);
  auto subs = reg.subKeys(a.hive, a.key);
  // Both lookups must succeed before anything is printed, so a missing key leaves standard output
  // empty.
  if (!vals || !subs) {
    std::fprintf(stderr, "zreg: the key was not found\n");
    return 1;
  }
  for (const RegValue& v : *vals) printValue(v);
  for (const std::string& s : *subs) std::printf("%s\n", s.c_str());
  return 0;
}

int doDelete(const RegistryStore& reg, const Args& a) {
  long rc = a.name ? reg.deleteValue(a.hive, a.key, *a.name) : reg.deleteTree(a.hive, a.key);
  // Not found gets its own message, without the hint about an unwritable store that fail adds.
  if (rc == zv::platform::kErrorFileNotFound) {
    std::fprintf(stderr, "zreg: the key or value was not found\n");
    return 1;
  }
  if (rc != 0) return fail(reg, "deleting", rc), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  Args a;
  if (!parse(argc, argv, a)) return usage();
  RegistryStore reg = RegistryStore::machine();
  if (equalNoCase(a.verb.c_str(), "add")) return doAdd(reg, a);
  if (equalNoCase(a.verb.c_str(), "query")) return doQuery(reg, a);
  if (equalNoCase(a.verb.c_str(), "delete")) return doDelete(reg, a);
  // parse does not check the verb, so an unknown one is caught only here.
  return usage();
}
