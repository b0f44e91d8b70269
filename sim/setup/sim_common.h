// What the setup stand-ins share: their scenario file, their journal, the
// product manifests that tie an installation to its product code, and small
// file helpers over Windows paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim {

// The value of `key` in section [Scenario] of "<name>.ini" beside the
// running program; `fallback` when the file or the key is missing.
std::string scenarioValue(const std::string& iniName, const std::string& key, const std::string& fallback);
long scenarioNumber(const std::string& iniName, const std::string& key, long fallback);

// The Windows folder of the running program ("" outside the drives).
std::string ownFolder();

// Appends one line to ZELVORN_ROOT/sim/<name>.journal.
void journal(const std::string& name, const std::string& line);

// Writes `text` to a Windows path, creating its folders.
bool writeWinFile(const std::string& winPath, const std::string& text);
// The text as UTF-16LE with a byte-order mark (ASCII texts only).
std::string utf16le(const std::string& text);

// The files and registry keys an installation made, by product code:
// ZELVORN_ROOT/sim/products/<code>.manifest, lines "file <path>",
// "folder <path>" and "key <path>".
void writeManifest(const std::string& productCode, const std::vector<std::string>& lines);
std::vector<std::string> readManifest(const std::string& productCode);
void removeManifest(const std::string& productCode);

// True for "{" 8-4-4-4-12 hex digits "}".
bool isProductCode(const std::string& text);

void sleepSeconds(long seconds);

}  // namespace zv::sim
