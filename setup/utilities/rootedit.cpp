#include "setup/utilities/rootedit.h"

#include <algorithm>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "platform/registry.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/root_file_text.h"
#include "setup/common/setup_files.h"
#include "setup/common/setup_registry.h"
#include "setup/utilities/rootedit_schema.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

constexpr const char* kRootKey = "Software\\D-PDU API";
constexpr const char* kRootValue = "Root File";
constexpr const char* kRootFileName = "\\pdu_api_root.xml";
constexpr size_t kMaxInstallPath = 1000;
constexpr size_t kMaxVersion = 9;
constexpr size_t kMaxRegistryText = 1023;

// What one run works with.
struct Run {
  std::vector<std::string> args;  // argv, the program first
  std::string installFolder;      // '/' separators, no trailing separator
  std::string rootFolder;         // argument 6, normalised; empty without it
  std::string version;
  std::string shortName;          // as given
  Utf8Converter utf8;
  std::optional<std::string> valueToSet;  // "Root File" still to be written
};

[[noreturn]] void finish(int code) {
  LogClose();
  pf::exitProcess(static_cast<uint32_t>(code));
}

const pf::RegistryStore& registry() {
  static const pf::RegistryStore store = pf::RegistryStore::machine();
  return store;
}

void stripTrailingSeparators(std::string& path) {
  while (!path.empty() && pf::isPathSeparator(path.back())) path.pop_back();
}

std::string folderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

void reportMissingKey(const std::string& key, long) { LogPrintf("Key not found: \"%s\".\n", key.c_str()); }

void reportOpenFailure(const std::string& key, long error) {
  LogPrintf("Error trying to delete key \"%s\":\n", key.c_str());
  LogSystemError(static_cast<uint32_t>(error), "RegOpenKeyEx", false);
}

// Opens the file for reading with read sharing only to see whether it can
// be read; the Windows error number, 0 when it can.
uint32_t probeReadable(const std::string& path) {
  pf::WinFile file;
  if (file.open(path, pf::kAccessRead, pf::kShareRead, pf::Disposition::OpenExisting)) return 0;
  return pf::lastError();
}

bool isMissing(uint32_t error) { return error == pf::kErrorFileNotFound || error == pf::kErrorPathNotFound; }

}  // namespace

const std::string& Utf8Converter::Convert(const std::string& text) {
  if (text != source_ || !converted_) {
    source_ = text;
    utf8_ = ConvertAcpToUtf8(text, lastError_);
    converted_ = true;
  }
  return utf8_;
}

std::string Utf8Converter::ConvertAcpToUtf8(const std::string& text, uint32_t& error) {
  // This platform's ANSI code page is UTF-8: the text is taken as it is.
  error = 0;
  return text;
}

void DotToUnderscore(std::string& text) { std::replace(text.begin(), text.end(), '.', '_'); }
void BackslashToSlash(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }
void SlashToBackslash(std::string& text) { std::replace(text.begin(), text.end(), '/', '\\'); }

bool Regdelnode() {
  std::string key = kRootKey;
  bool gone = deleteKeyTree(key, reportMissingKey, reportOpenFailure);
  LogPrintf(gone ? "Regdelnode \"%s\" succeeded.\n" : "Regdelnode \"%s\" failed.\n", key.c_str());
  return gone;
}

void ValidateRootFileKey() {
  LogPrintf("Checking and validating D-PDU API Registry key.\n");
  if (!registry().keyExists(pf::RegHive::LocalMachine, kRootKey)) {
    LogPrintf("Key does not exist.\n");
    return;
  }
  auto value = registry().queryString(pf::RegHive::LocalMachine, kRootKey, kRootValue);
  if (!value || value->size() > kMaxRegistryText) {
    LogPrintf("Key value does not exist.\n");
    return;
  }
  LogPrintf("Root File entry in Registry exists: \"%s\".\n", value->c_str());
  uint32_t err = probeReadable(*value);
  if (err == 0) {
    LogPrintf("File is readable.\n");
    return;
  }
  LogSystemError(err, "Opening file", false);
  // Only a file that is really gone lets the key go; one that cannot be
  // read just now (locked, no access) still holds every installation.
  if (!isMissing(err)) {
    LogPrintf("The root file exists but cannot be read now; the registry key is kept.\n");
    return;
  }
  LogPrintf("Deleting registry key.\n");
  Regdelnode();
}

namespace {

// ReadWholeFile, with `accept` judging the bytes as read, before NUL bytes
// become line feeds; a refusal ends the read without a result.
std::optional<std::string> readWhole(const std::string& path, size_t* size,
                                     bool (*accept)(const std::string& path, const std::string& bytes)) {
  LogPrintf("Opening file \"%s\" for reading.\n", path.c_str());
  pf::WinFile file;
  if (!file.open(path, pf::kAccessRead, pf::kShareRead, pf::Disposition::OpenExisting)) {
    uint32_t err = pf::lastError();
    LogPrintf("Opening \"%s\" ,", path.c_str());
    LogSystemError(err, "", false);
    return std::nullopt;
  }
  auto fileSize = file.size();
  if (!fileSize) {
    uint32_t err = pf::lastError();
    LogPrintf("Determine size of file \"%s\", ", path.c_str());
    LogSystemError(err, "", false);
    return std::nullopt;
  }
  LogPrintf("File size %ld bytes.\n", static_cast<long>(*fileSize));
  if (*fileSize > (1u << 30)) {
    LogSystemError(pf::kErrorNotEnoughMemory, "Allocating buffer for file", false);
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(*fileSize), '\0');
  LogPrintf("Reading \"%s\".\n", path.c_str());
  auto got = file.read(content.data(), content.size());
  if (!got || *got != content.size()) {
    LogSystemError(got ? pf::kErrorInvalidData : pf::lastError(), "Reading file", false);
    return std::nullopt;
  }
  LogPrintf("Reading \"%s\" done.\n", path.c_str());
  if (accept != nullptr && !accept(path, content)) return std::nullopt;
  std::replace(content.begin(), content.end(), '\0', '\n');
  LogPrintf("Closing handle.\n");
  file.close();
  LogPrintf("File \"%s\" read successfully.\n", path.c_str());
  if (size != nullptr) *size = content.size();
  return content;
}

// The root file is every vendor's: one whose text is not 8-bit (UTF-16 or
// UTF-32, with or without a mark) would be searched and cut as garbage,
// found without entries and deleted with the key, so it is left alone.
bool eightBitRootText(const std::string& path, const std::string& bytes) {
  auto wide = wideTextEncoding(bytes);
  if (!wide) return true;
  LogPrintf("Error: The root file \"%s\" is not 8-bit text (%s); it is left as it is.\n", path.c_str(),
            wide->c_str());
  return false;
}

// The root file's text as ReadWholeFile gives it; none for a file that
// cannot be read or is not 8-bit text.
std::optional<std::string> readRootFile(const std::string& path) { return readWhole(path, nullptr, eightBitRootText); }

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, size_t* size) {
  return readWhole(path, size, nullptr);
}

std::optional<size_t> FindShortName(const std::string& text, const std::string& shortName) {
  return findShortNameElement(text, shortName);
}

namespace {

// The template's text with its placeholders replaced, each replacement
// escaped for XML (a folder named "R&D" must not break the system-wide
// file); `outputFolder` is the folder of the file being written.
std::string expandPlaceholders(const std::string& text, const std::string& shortName,
                               const std::string& outputFolder, const RootEditPaths& paths, Utf8Converter& utf8) {
  std::string underscored = paths.version;
  DotToUnderscore(underscored);
  LogPrintf("Version string is \"%s\".\n", underscored.c_str());
  std::string instPath = utf8.Convert(paths.installFolder);
  std::string rdfFolder = outputFolder;
  BackslashToSlash(rdfFolder);
  std::string rdfPath = utf8.Convert(rdfFolder);
  struct Placeholder {
    const char* name;
    std::string value;
  };
  const Placeholder placeholders[] = {
      {"$SHORTNAME$", xmlEscape(shortName)},
      {"$INSTPATH$", xmlEscape(instPath + "/daxel")},
      {"$UVERSION$", xmlEscape(underscored)},
      {"$VERSION$", xmlEscape(paths.version)},
      {"$RDFPATH$", xmlEscape(rdfPath)},
  };
  std::string out;
  out.reserve(text.size() + 256);
  size_t pos = 0;
  for (;;) {
    size_t dollar = text.find('$', pos);
    if (dollar == std::string::npos) break;
    out.append(text, pos, dollar - pos);
    const Placeholder* hit = nullptr;
    for (const Placeholder& p : placeholders) {
      if (text.compare(dollar, std::char_traits<char>::length(p.name), p.name) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out += '$';
      pos = dollar + 1;
      continue;
    }
    out += hit->value;
    pos = dollar + std::char_traits<char>::length(hit->name);
    if (hit == &placeholders[0]) LogPrintf("Inserting ShortName \"%s\".\n", shortName.c_str());
    if (hit == &placeholders[1]) LogPrintf("Inserting installation path \"%s/daxel\"\n", instPath.c_str());
    if (hit == &placeholders[2]) LogPrintf("Inserting version number %s\n", underscored.c_str());
    if (hit == &placeholders[3]) {
      LogPrintf("Inserting version number %s (for DLL and MDF/CDF names)\n", paths.version.c_str());
    }
    if (hit == &placeholders[4]) {
      LogPrintf("Inserting path \"%s\" for D-PDU API XSD reference.\n", rdfFolder.c_str());
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

[[noreturn]] void cannotOpen(const std::string& path) {
  LogPrintf("Error: Could not open %s for writing.\n", path.c_str());
  finish(1);
}

[[noreturn]] void cannotWrite(size_t size, const std::string& path) {
  LogPrintf("Error: Could not write %d bytes to file %s.\n", static_cast<int>(size), path.c_str());
  finish(1);
}

// The output of a template, created before the expansion, where the log
// says it is opened: a new root file through its temporary file (it never
// replaces one that appeared meanwhile), the entry's temporary file in place.
class ExpandedOutput {
 public:
  ExpandedOutput(const std::string& path, bool rootFile) : path_(path), rootFile_(rootFile), temp_(path, false) {
    bool opened = rootFile ? temp_.open() == 0
                           : file_.open(path, pf::kAccessWrite, pf::kShareRead | pf::kShareWrite,
                                        pf::Disposition::CreateAlways);
    if (!opened) cannotOpen(path);
  }

  void write(const std::string& text) {
    bool written = rootFile_ ? temp_.write(text) == 0 && temp_.commit() == 0
                             : file_.write(text.data(), text.size()) && file_.flush();
    if (!written) cannotWrite(text.size(), path_);
  }

 private:
  std::string path_;
  bool rootFile_;
  TempFileWriter temp_;
  pf::WinFile file_;
};

void writeSchema(const std::string& folder) {
  LogPrintf("Creating XSD file.\n");
  std::string schemaPath = folder + "\\pdu.xsd";
  pf::WinFile schema;
  const std::string& xsd = rootFileSchema();
  if (!schema.open(schemaPath, pf::kAccessWrite, pf::kShareNone, pf::Disposition::CreateAlways) ||
      !schema.write(xsd.data(), xsd.size()) || !schema.flush()) {
    cannotOpen(schemaPath);
  }
}

}  // namespace

void ExpandTemplate(const std::string& templatePath, const std::string& outputPath, const std::string& shortName,
                    bool createSchema, const RootEditPaths& paths, Utf8Converter& utf8) {
  auto text = ReadWholeFile(templatePath, nullptr);
  if (!text) finish(1);
  LogPrintf("Opening \"%s\" for write access.\n", outputPath.c_str());
  ExpandedOutput output(outputPath, createSchema);
  output.write(expandPlaceholders(*text, shortName, folderOf(outputPath), paths, utf8));
  if (createSchema) writeSchema(folderOf(outputPath));
  LogPrintf("Successfully created D-PDU API root XML file.");
}

namespace {

// An existing key whose "Root File" could not be read gets its value only
// once the root file it names is known to be usable: a refused run leaves
// the key's values as they were.
void setPendingValue(Run& run) {
  if (!run.valueToSet) return;
  if (registry().setString(pf::RegHive::LocalMachine, kRootKey, kRootValue, *run.valueToSet) != 0) {
    LogPrintf("Could not set registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API\\Root File\nPress enter to "
              "abort.\n");
    finish(1);
  }
  run.valueToSet.reset();
}

// Add, step 6: a new root file from rdf.xml, with pdu.xsd beside it.
[[noreturn]] void createRootFile(const Run& run, Utf8Converter& utf8, const std::string& rootFilePath) {
  LogPrintf("Creating new D-PDU API root XML file.\n");
  // Run on its own, rootedit may meet a root folder that nobody made yet.
  createDirectory(folderOf(rootFilePath), false);
  ExpandTemplate(run.installFolder + "/DAXEL/rdf.xml", rootFilePath, run.shortName, true,
                 RootEditPaths{run.installFolder, run.version}, utf8);
  LogPrintf("Adding links to MDF CDF and DLL to Root File.\n");
  finish(0);
}

// The entry from rdf.p2, expanded into its temporary file beside the
// template and read back.
std::string expandEntry(const Run& run, Utf8Converter& utf8) {
  std::string templateFolder = run.installFolder + "/DAXEL";
  std::string temp = templateFolder + "/rdf.p2.XRDtemp";
  ExpandTemplate(templateFolder + "/rdf.p2", temp, run.shortName, false, RootEditPaths{run.installFolder, run.version},
                 utf8);
  auto entry = ReadWholeFile(temp, nullptr);
  if (!pf::deleteFile(temp)) LogPrintf("Error trying to delete temporary file <%s> (ignored).\n", temp.c_str());
  if (!entry) finish(1);
  return *entry;
}

// Add, steps 7 to 13: the new entry goes in before the root's end tag. The
// root file keeps its name throughout: the new text is written beside it
// and renamed over it once complete, so every failure (the short name
// already present included) leaves it as it was.
// `keyCreated`: this run made the registry key, which a root file that
// cannot be read takes away again, so that the machine stays as it was.
[[noreturn]] void editRootFile(Run& run, Utf8Converter& utf8, const std::string& rootFilePath,
                               bool keyCreated) {
  LogPrintf("Adding links to MDF CDF and DLL to Root File.\n");
  LogPrintf("Editing existing D-PDU API root XML file.\n");
  LogPrintf("Reading root file into memory.\n");
  auto old = readRootFile(rootFilePath);
  if (!old) {
    if (keyCreated) Regdelnode();
    finish(1);
  }
  setPendingValue(run);
  if (findOwnEntry(*old, run.shortName)) {
    LogPrintf("Error: Found ShortName \"%s\" in root file.\n", run.shortName.c_str());
    finish(2);
  }
  LogPrintf("Inserting reference to D-PDU API SHORT_NAME=\"%s\" to D-PDU API root file.\n", run.shortName.c_str());
  std::string entry = expandEntry(run, utf8);
  auto endTag = findTag(*old, "MVCI_PDU_API_ROOT", TagKind::End);
  if (!endTag) {
    LogPrintf("Error: Existing root description file does not contain end tag \"</MVCI_PDU_API_ROOT>\"\n");
    LogPrintf("Could not add Kelvane PDU-API to root description file %s.\n", rootFilePath.c_str());
    finish(1);
  }
  TempFileWriter out(rootFilePath, true);
  if (out.open() != 0) cannotOpen(rootFilePath);
  const std::string_view parts[] = {std::string_view(*old).substr(0, endTag->begin), entry,
                                    std::string_view(*old).substr(endTag->begin)};
  for (int part = 0; part < 3; ++part) {
    LogPrintf("Writing new D-PDU API root file (part %d of 3)\n", part + 1);
    if (out.write(parts[part]) != 0) cannotWrite(old->size(), rootFilePath);
  }
  if (out.commit() != 0) cannotWrite(old->size(), rootFilePath);
  finish(0);
}

// One run at a time edits the root file, its key and the temporary files
// (the entry's beside its template, the root file's beside it): two runs at
// once each end with what they did, and neither loses the other's entry.
// Held until the process ends; a run that does not get it within its
// bound touches nothing and ends with 1.
void holdRootFile() {
  static RootFileLock lock;
  if (lock.ok()) return;
  LogSystemError(lock.error(), "Locking the D-PDU API root file", false);
  finish(1);
}

[[noreturn]] void addSteps(Run& run) {
  holdRootFile();
  LogPrintf("Adding entry \"%s\" to root file.\n", run.shortName.c_str());
  LogPrintf("Version: %s\n", run.version.c_str());
  const pf::RegHive hklm = pf::RegHive::LocalMachine;
  std::string defaultPath = run.installFolder + kRootFileName;
  SlashToBackslash(defaultPath);
  const bool withFolder = run.args.size() == 7;
  std::string rootFilePath;
  bool newKey = !registry().keyExists(hklm, kRootKey);
  if (newKey) {
    LogPrintf("D-PDU API registry key not found, creating new registry key.\n");
    if (registry().createKey(hklm, kRootKey) != 0) {
      LogPrintf("Could not create registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API Press enter to abort.\n");
      finish(1);
    }
    rootFilePath = withFolder ? run.rootFolder + kRootFileName : defaultPath;
    SlashToBackslash(rootFilePath);
    LogPrintf("rootFilePath=\"%s\"\n", rootFilePath.c_str());
    LogPrintf("Setting registry entry \"Root File\" to \"%s\"\n", rootFilePath.c_str());
    if (registry().setString(hklm, kRootKey, kRootValue, rootFilePath) != 0) {
      LogPrintf("Could not set registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API\\Root File\n");
      finish(1);
    }
  } else {
    LogPrintf("Using existing registry key.\n");
    auto value = registry().queryString(hklm, kRootKey, kRootValue);
    if (value && value->size() <= kMaxRegistryText) {
      rootFilePath = *value;
    } else {
      LogPrintf("Could not query registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API\\Root File\nCreating it...\n");
      rootFilePath = withFolder ? run.rootFolder + kRootFileName : defaultPath;
      run.valueToSet = rootFilePath;
    }
    LogPrintf("Accessing existing root file=\"%s\"\n", rootFilePath.c_str());
  }
  uint32_t err = probeReadable(rootFilePath);
  if (err == 0) editRootFile(run, run.utf8, rootFilePath, newKey);
  if (!isMissing(err)) {
    // A root file that is there but cannot be read now is never replaced.
    LogSystemError(err, "Opening root file", false);
    LogPrintf("Error: The existing root file \"%s\" cannot be read; it is left as it is.\n", rootFilePath.c_str());
    finish(1);
  }
  if (!newKey) LogPrintf("Root file does not exist, setting createNewRootFile=true.\n");
  setPendingValue(run);
  createRootFile(run, run.utf8, rootFilePath);
}

[[noreturn]] void delSteps(Run& run) {
  holdRootFile();
  LogPrintf("Rootedit: Remove entry from root file.\n");
  const pf::RegHive hklm = pf::RegHive::LocalMachine;
  if (!registry().keyExists(hklm, kRootKey)) {
    LogPrintf("Could not access registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API (ignored)\n");
    finish(1);
  }
  auto rootFilePath = registry().queryString(hklm, kRootKey, kRootValue);
  if (!rootFilePath || rootFilePath->size() > kMaxRegistryText) {
    LogPrintf("Could not query registry key: HKEY_LOCAL_MACHINE\\Software\\D-PDU API\\Root File (ignored)\n");
    finish(1);
  }
  auto text = readRootFile(*rootFilePath);
  if (!text) finish(1);
  const std::string& name = run.shortName;
  // Only an entry's own SHORT_NAME names it: the same text nested in
  // another vendor's entry, or outside every entry, is not ours.
  while (auto entry = findOwnEntry(*text, name)) {
    size_t cutEnd = entry->end;
    while (cutEnd < text->size() && (*text)[cutEnd] == '\r') ++cutEnd;
    while (cutEnd < text->size() && (*text)[cutEnd] == '\n') ++cutEnd;
    text->erase(entry->begin, cutEnd - entry->begin);
  }
  WriteStep failed = WriteStep::Open;
  if (writeFileThroughTemp(*rootFilePath, *text, true, &failed) != 0) {
    if (failed == WriteStep::Open) {
      LogPrintf("Error: Could not open %s for writing. (ignored)\n", rootFilePath->c_str());
    } else {
      LogPrintf("Error: Could not write %d bytes to file %s (ignored)\n", static_cast<int>(text->size()),
                rootFilePath->c_str());
    }
    finish(1);
  }
  // Any entry of any vendor keeps the file and the key, however its tag
  // is written (even one that is commented out: the file is not ours alone).
  if (!containsTag(*text, "MVCI_PDU_API", TagKind::Start)) {
    if (Regdelnode()) LogPrintf("Last D-PDU API removed from system, registry and root file deleted.\n");
    pf::deleteFile(*rootFilePath);
    pf::deleteFile(folderOf(*rootFilePath) + "\\pdu.xsd");
  } else {
    LogPrintf("D-PDU API registry key and root file not deleted because another D-PDU API version is still "
              "installed on the system.\n");
  }
  finish(0);
}

}  // namespace

void rootEditMain(int argc, const char* const* argv) {
  LogOpen(LogMode::ContinueNewest);
  LogPrintf("Updating D-PDU API root description file.\n");
  Run run;
  for (int i = 0; i < argc; ++i) run.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // instlaunch's quoted last argument ends in a backslash, which the
  // command-line split turns into a literal quote.
  if (run.args.size() == 7 && !run.args[6].empty() && run.args[6].back() == '"') run.args[6].pop_back();
  LogPrintf("Arguments for rootedit (%d):\n", argc);
  for (size_t i = 0; i < run.args.size(); ++i) {
    LogPrintf("argv[%d]=\"%s\"\n", static_cast<int>(i), run.args[i].c_str());
  }
  // The arguments are checked before anything of the registry or the root
  // file is touched.
  if (argc != 6 && argc != 7) {
    LogPrintf("Internal error: Argcount=%d. Dumping args (no quotes added):\n", argc);
    finish(1);
  }
  if (run.args[2].size() != 6) {
    LogPrintf("Internal error: Magic has the wrong size.\n");
    finish(1);
  }
  if (run.args[2] != kRootEditGuard) {
    LogPrintf("Internal error: Wrong magic.\n");
    finish(1);
  }
  ValidateRootFileKey();
  const std::string& verb = run.args[1];
  if (verb != "add" && verb != "del") finish(0);

  if (run.args[3].size() >= kMaxInstallPath) {
    LogPrintf("Installation path <%s> too long!\n", run.args[3].c_str());
    finish(1);
  }
  run.installFolder = run.args[3];
  stripTrailingSeparators(run.installFolder);
  BackslashToSlash(run.installFolder);
  if (run.args.size() == 7 && verb == "add") {
    run.rootFolder = run.args[6];
    stripTrailingSeparators(run.rootFolder);
    BackslashToSlash(run.rootFolder);
  }
  run.version = run.args[4];
  run.shortName = run.args[5];
  if (run.version.size() > kMaxVersion) {
    if (verb == "add") {
      LogPrintf("Illegal version string: %s\n", run.version.c_str());
    } else {
      LogPrintf("Illegal version string.\n");
    }
    finish(1);
  }
  if (run.shortName.empty() || run.shortName.size() > 128 || run.rootFolder.size() >= kMaxInstallPath) {
    LogPrintf("Error: Short name or root file folder of a wrong length.\n");
    finish(1);
  }
  if (verb == "add") addSteps(run);
  delSteps(run);
}

}  // namespace zv::setup
