// ModuleINFO: the Module Versions entry of one module version, read from the
// registry store: the files to upload, the versions they bring, and the
// time-outs of the update's requests.
#pragma once

#include <cstdint>
#include <string>

namespace zv::platform {
class RegistryStore;
}

namespace zv::locate {

inline constexpr const char* kModuleVersionsKey =
    "SOFTWARE\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions\\";
inline constexpr size_t kModuleArgChars = 99;      // module and version, each
inline constexpr size_t kModuleEntryChars = 1023;  // each text of the entry

class ModuleINFO {
 public:
  // Which of the entry's pairs getVERSION and getFILE give.
  enum Kind { IMAGE = 0, MODULE = 1 };

  ModuleINFO() = default;

  // Reads the entry of `module`\`version` (null counts as empty) from the
  // machine's store, or from `store`. 0 when all five texts are there;
  // -1000 when the key cannot be opened or a text is missing (that text and
  // the later ones stay empty). Sets the loaded flag.
  int32_t setMOD(const char* module, const char* version);
  int32_t setMOD(const platform::RegistryStore& store, const char* module, const char* version);

  // The "Module Name" text; -998 when it is empty, else 0.
  int32_t getNAME(std::string& out) const;
  // "Image Version" or "Module Version"; -998 when empty, else 0.
  int32_t getVERSION(Kind kind, std::string& out) const;
  // "Image File" or "Module File"; -998 when empty, else 0.
  int32_t getFILE(Kind kind, std::string& out) const;

  const std::string& ImageFile() const { return imageFile_; }
  const std::string& ImageVersion() const { return imageVersion_; }
  const std::string& ModuleName() const { return moduleName_; }
  const std::string& ModuleFile() const { return moduleFile_; }
  const std::string& ModuleVersion() const { return moduleVersion_; }
  uint32_t ImageBootTimeout() const { return imageBootTimeout_; }
  uint32_t UpdateTimeoutImage() const { return updateTimeoutImage_; }
  uint32_t UpdateTimeoutModule() const { return updateTimeoutModule_; }
  uint32_t UpdateTimeoutDefault() const { return updateTimeoutDefault_; }
  bool Loaded() const { return loaded_; }
  int32_t LastResult() const { return result_; }
  void ClearResult() { result_ = 0; }
  // Forgets everything read (an empty entry, not loaded).
  void Clear();

 private:
  int32_t result_ = -999;
  uint32_t imageBootTimeout_ = 0;
  uint32_t updateTimeoutImage_ = 0;
  uint32_t updateTimeoutModule_ = 0;
  uint32_t updateTimeoutDefault_ = 0;
  std::string imageFile_;
  std::string imageVersion_;
  std::string moduleName_;
  std::string moduleFile_;
  std::string moduleVersion_;
  bool loaded_ = false;
};

}  // namespace zv::locate
