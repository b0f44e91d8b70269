// The input of every custom action: the CustomActionData property, and the
// helpers that take it apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msi/msi_api.h"

namespace zv::kelvaneca {

constexpr uint32_t kErrorInstallFailure = 1603;
constexpr size_t kPathBuffer = 260;  // 259 characters and the terminator

// CustomActionData through the installer's two-call size protocol; nullopt
// after logging why (`action` names the action in the message).
std::optional<std::u16string> ReadCustomActionData(MSIHANDLE install, std::string_view action);

// The '|'-separated tokens of the data, at most `count`: a run of
// separators counts as one and separators at the start are skipped, so no
// token is empty (packages write their data that way, "a||b" meaning
// "a|b").
std::vector<std::u16string> SplitFields(std::u16string_view data, size_t count);

// Removes one trailing '\' unless a ':' stands before it ("C:\" stays).
void TrimTrailingBackslash(std::u16string& text);

}  // namespace zv::kelvaneca
