// The event log (ReportEvent on the original platform). Each record carries
// its source name, type, identifier, category, the writer's user id and one
// string, which may span several lines and stays one record. Records go to
// syslog with the source as identifier and, when ZELVORN_ROOT is set, also
// as one JSON line each to ZELVORN_ROOT/eventlog/events.jsonl. The lines are
// UTF-8 whatever the texts hold (json_text.h: other bytes count as Latin-1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zv::platform {

enum EventType : uint16_t {
  kEventSuccess = 0,
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
};

// The file sink, or an empty path when ZELVORN_ROOT is unset.
std::filesystem::path eventLogFile();

// A registered event source. Registration cannot fail for a non-empty name.
class EventSource {
 public:
  EventSource() = default;
  bool registerSource(std::string_view name);
  void deregister() { name_.clear(); }
  bool isRegistered() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // False when the source is not registered or no sink took the record.
  bool report(uint16_t type, uint16_t category, uint32_t eventId, uid_t user,
              std::string_view text) const;

 private:
  std::string name_;
};

}  // namespace zv::platform
