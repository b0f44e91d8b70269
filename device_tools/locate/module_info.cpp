/*
 * Loads one registry entry describing a module version and keeps its texts and time-outs in the
 * object. setMOD clears the object, builds the key path, reads the key's values and fills the
 * fields from them; the getters then copy single fields out. A getter reports only whether its
 * text is empty, so LastResult is needed to tell a failed load from an entry with an empty text.
 */
#include "device_tools/locate/module_info.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/registry.h"

namespace zv::locate {

namespace {

constexpr int32_t kCommonError = -1000;
constexpr int32_t kRequestError = -998;

std::string cut(const char* text, size_t chars) {
  if (text == nullptr) return {};
  // The scan stops after `chars` bytes, so a 120-character module name is looked up by its first
  // 99.
  return std::string(text, strnlen(text, chars));
}

// Names match without regard to case and the first match wins. The pointer refers into `values`
// and is valid only while that vector is unchanged.
const platform::RegValue* find(const std::vector<platform::RegValue>& values, const char* name) {
  for (const auto& v : values) {
    if (strcasecmp(v.name.c_str(), name) == 0) return &v;
  }
  return nullptr;
}

// A REG_DWORD of four bytes; anything else counts as missing.
uint32_t dwordOf(const std::vector<platform::RegValue>& values, const char* name) {
  const platform::RegValue* v = find(values, name);
  if (v == nullptr || v->type != platform::RegType::Dword || v->data.size() != 4) return 0;
  // Least significant byte first: 10 27 00 00 gives 10000.
  return static_cast<uint32_t>(v->data[0]) | static_cast<uint32_t>(v->data[1]) << 8 |
         static_cast<uint32_t>(v->data[2]) << 16 | static_cast<uint32_t>(v->data[3]) << 24;
}

// A REG_SZ, cut at its first NUL and to the entry's text size.
std::optional<std::string> textOf(const std::vector<platform::RegValue>& values, const char* name) {
  const platform::RegValue* v = find(values, name);
  if (v == nullptr || v->type != platform::RegType::String) return std::nullopt;
  // An empty value is present, unlike nullopt, so setMOD accepts it; the getters later answer -998
  // for it.
  if (v->data.empty()) return std::string();
  const char* data = reinterpret_cast<const char*>(v->data.data());
  return std::string(data, strnlen(data, std::min(v->data.size(), kModuleEntryChars)));
}

int32_t textResult(const std::string& text) { return text.empty() ? kRequestError : 0; }

}  // namespace

// Assigning a fresh object also puts the result back to -999 and drops the loaded flag.
void ModuleINFO::Clear() { *this = ModuleINFO(); }

int32_t ModuleINFO::setMOD(const char* module, const char* version) {
  return setMOD(platform::RegistryStore::machine(), module, version);
}

int32_t ModuleINFO::setMOD(const platform::RegistryStore& store, const char* module, const char* version) {
  Clear();
  const std::string key =
      std::string(kModuleVersionsKey) + cut(module, kModuleArgChars) + "\\" + cut(version, kModuleArgChars);
  // One read of the key gives one consistent view of the entry.
  auto values = store.values(platform::RegHive::LocalMachine, key);
  // Set before the check, so the flag means that a load was tried, not that it succeeded.
  loaded_ = true;
  if (!values) return result_ = kCommonError;
  // A missing time-out reads as 0 and does not fail the load. These are filled before the texts,
  // so they remain even when a text is missing.
  imageBootTimeout_ = dwordOf(*values, "Image Boot Timeout");
  updateTimeoutImage_ = dwordOf(*values, "Update Timeout Image");
  updateTimeoutModule_ = dwordOf(*values, "Update Timeout Module");
  updateTimeoutDefault_ = dwordOf(*values, "Update Timeout Default");
  struct Field {
    const char* name;
    std::string* text;
  };
  // The order decides what survives a failure: without "Module Name" the two image texts are kept
  // and the three module texts stay empty.
  const Field fields[] = {{"Image File", &imageFile_},
                          {"Image Version", &imageVersion_},
                          {"Module Name", &moduleName_},
                          {"Module File", &moduleFile_},
                          {"Module Version", &moduleVersion_}};
  for (const Field& f : fields) {
    auto text = textOf(*values, f.name);
    if (!text) return result_ = kCommonError;
    *f.text = *text;
  }
  return result_ = 0;
}

int32_t ModuleINFO::getNAME(std::string& out) const {
  out = moduleName_;
  return textResult(out);
}

int32_t ModuleINFO::getVERSION(Kind kind, std::string& out) const {
  out = kind == IMAGE ? imageVersion_ : moduleVersion_;
  return textResult(out);
}

int32_t ModuleINFO::getFILE(Kind kind, std::string& out) const {
  out = kind == IMAGE ? imageFile_ : moduleFile_;
  return textResult(out);
}

}  // namespace zv::locate
