// The custom actions' messages into the installer log: one INFO record per
// message, its text in field 0, at most 519 characters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/msi/msi_api.h"

namespace zv::kelvaneca {

constexpr size_t kLogBuffer = 520;  // 519 characters and the terminator

// One argument of a message: a wide text for %s, a number for %d.
using LogArg = std::variant<std::u16string_view, int64_t>;

// `format` with its %s, %d and %% filled in; nullopt when the result would
// not fit `room` characters with the terminator, or an argument does not
// match its directive.
std::optional<std::u16string> FormatWide(std::string_view format, std::initializer_list<LogArg> args,
                                         size_t room);

void LogMessage(MSIHANDLE install, std::string_view format, std::initializer_list<LogArg> args = {});
void LogMessageFailed(MSIHANDLE install);

}  // namespace zv::kelvaneca
