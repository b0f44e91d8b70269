// CDebugTrace: the process-wide debug trace. Lines go to the debugger output
// (platform/debug_output.h), each behind the trace prefix, one output call
// per trace call, so lines of different threads never mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sync.h"

namespace zv::device {

class CDebugTrace {
 public:
  // Stores a copy of the prefix; true when it was stored.
  bool SetPrefix(const char* prefix);
  // Formats the text; every line goes out behind the prefix and a last line
  // without newline gets one. Returns 1, also when disabled.
  int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Formats and sends the text as it is, without prefix. Returns 1.
  int PrintA(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void SetEnabled(uint32_t on) { enabled_ = on; }
  uint32_t Enabled() const { return enabled_; }

  // The text Print sends for `text` (exposed for tests).
  std::string Lines(const std::string& text) const;

 private:
  mutable platform::CriticalSection lock_;
  std::atomic<uint32_t> enabled_{1};
  std::optional<std::string> prefix_;
};

// The one instance of the process.
CDebugTrace& DebugTrace();

}  // namespace zv::device
