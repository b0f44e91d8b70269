/*
 * Formats printf-style trace text and hands it to the platform's debug output. Print and PrintA
 * return early while tracing is off; otherwise they hold lock_ from formatting through the output
 * call. Print also passes its text through Lines, which takes lock_ again, so the lock has to be
 * recursive.
 */
#include "device_tools/common/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/debug_output.h"

namespace zv::device {

namespace {
__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its argument list, so it runs on the copy and leaves
  // args intact for the second pass.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}
}  // namespace

CDebugTrace& DebugTrace() {
  // Never deleted, so code running during static destruction can still trace.
  static CDebugTrace* trace = new CDebugTrace();
  return *trace;
}

bool CDebugTrace::SetPrefix(const char* prefix) {
  platform::CriticalSectionLock g(lock_);
  // A null prefix clears the old one and returns false; later lines then go out bare.
  prefix_.reset();
  if (prefix == nullptr) return false;
  prefix_ = std::string(prefix);
  return true;
}

// With prefix "P:", the text "a", newline, "b" becomes "P:a" and "P:b", both ended by a newline.
// Empty text gives an empty result without a prefix.
std::string CDebugTrace::Lines(const std::string& text) const {
  platform::CriticalSectionLock g(lock_);
  const std::string prefix = prefix_.value_or(std::string());
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out += prefix;
    if (nl == std::string::npos) {
      out.append(text, pos, std::string::npos);
      out += '\n';
      break;
    }
    out.append(text, pos, nl + 1 - pos);
    pos = nl + 1;
  }
  return out;
}

int CDebugTrace::Print(const char* format, ...) {
  if (enabled_ == 0) return 1;
  platform::CriticalSectionLock g(lock_);
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  platform::debugOutput(Lines(text).c_str());
  return 1;
}

int CDebugTrace::PrintA(const char* format, ...) {
  if (enabled_ == 0) return 1;
  platform::CriticalSectionLock g(lock_);
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  platform::debugOutput(text.c_str());
  return 1;
}

}  // namespace zv::device
