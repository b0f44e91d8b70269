/*
 * Fills in a message's directives and posts the text to the running installation as one record. A
 * message that cannot be formatted is replaced whole by a fixed notice, not cut short, and the
 * caller gets no sign of either outcome.
 */
#include "setup/utilities/kelvaneca/ca_log.h"

#include <vector>

namespace zv::kelvaneca {

namespace {

void post(MSIHANDLE install, const std::u16string& text) {
  MSIHANDLE record = MsiCreateRecord(2);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(install, kInstallMessageInfo, record);
  MsiCloseHandle(record);
}

}  // namespace

std::optional<std::u16string> FormatWide(std::string_view format, std::initializer_list<LogArg> args,
                                         size_t room) {
  std::u16string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      // Widened through unsigned char: byte 0xE9 becomes U+00E9, where a signed char would give
      // U+FFE9.
      out.push_back(static_cast<unsigned char>(c));
      continue;
    }
    char d = format[++i];
    if (d == '%') {
      out.push_back(u'%');
    } else if (next == args.end()) {
      // Too few arguments fail the message; surplus ones are ignored.
      return std::nullopt;
    } else if (d == 's' && std::holds_alternative<std::u16string_view>(*next)) {
      out += std::get<std::u16string_view>(*next++);
    } else if (d == 'd' && std::holds_alternative<int64_t>(*next)) {
      for (char digit : std::to_string(std::get<int64_t>(*next++))) out.push_back(static_cast<char16_t>(digit));
    } else {
      return std::nullopt;
    }
    if (out.size() >= room) return std::nullopt;
  }
  // Plain characters pass by the check inside the loop, so text that ends in them is measured
  // here.
  if (out.size() >= room) return std::nullopt;
  return out;
}

void LogMessage(MSIHANDLE install, std::string_view format, std::initializer_list<LogArg> args) {
  auto text = FormatWide(format, args, kLogBuffer);
  if (!text) {
    LogMessageFailed(install);
    return;
  }
  post(install, *text);
}

void LogMessageFailed(MSIHANDLE install) {
  // Formatted directly and not through LogMessage, which would call back here on failure.
  auto text = FormatWide("-- %s -- %s", {u"msi util", u"logging failed"}, kLogBuffer);
  if (text) post(install, *text);
}

}  // namespace zv::kelvaneca
