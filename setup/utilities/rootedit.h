// rootedit: keeps the D-PDU API root description file pdu_api_root.xml on
// behalf of instlaunch. "add" enters one installation (creating the file,
// its registry value "Root File" and pdu.xsd when missing), "del" removes a
// short name's entries (and the file, the schema and the key with the
// last one). It appends its lines to instlaunch's newest install log.
//
// Command line: verb, guard, installation folder, version, short name and,
// optionally, the root file's folder. Exit codes: 0 done (also for another
// verb), 1 failure, 2 short name already present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::setup {

// The ANSI code page to UTF-8, cached for the last text converted.
class Utf8Converter {
 public:
  const std::string& Convert(const std::string& text);
  uint32_t lastError() const { return lastError_; }
  static std::string ConvertAcpToUtf8(const std::string& text, uint32_t& error);

 private:
  std::string source_;
  std::string utf8_;
  uint32_t lastError_ = 0;
  bool converted_ = false;
};

struct RootEditPaths {
  std::string installFolder;  // '/' separators, no trailing one
  std::string version;
};

void DotToUnderscore(std::string& text);
void BackslashToSlash(std::string& text);
void SlashToBackslash(std::string& text);

// Deletes HKEY_LOCAL_MACHINE "Software\D-PDU API" with its subkeys.
bool Regdelnode();
// Removes the registry key when "Root File" names a file that is gone.
void ValidateRootFileKey();
// The whole file, NUL bytes turned into LF.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t* size);
// The start of the text of the SHORT_NAME element equal to `shortName`
// (comments skipped), or nullopt.
std::optional<size_t> FindShortName(const std::string& text, const std::string& shortName);
// Expands the template into `outputPath`: with `createSchema` a new root
// file (through its temporary file, never over an existing one) and
// pdu.xsd beside it, otherwise a file written in place. Ends the program
// with exit code 1 when the template cannot be read or the output written.
void ExpandTemplate(const std::string& templatePath, const std::string& outputPath, const std::string& shortName,
                    bool createSchema, const RootEditPaths& paths, Utf8Converter& utf8);

[[noreturn]] void rootEditMain(int argc, const char* const* argv);

}  // namespace zv::setup
