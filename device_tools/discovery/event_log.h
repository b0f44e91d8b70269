// CEventLog: zelvornapp's event writer. Every event carries identifier
// 1000, category 0, the writer's user and exactly one string.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

#include "platform/event_log.h"

namespace zv::device {

inline constexpr uint32_t kEventId = 1000;

// The current user (the token user of the original platform), or nullopt.
std::optional<uid_t> GetCurrentUserSid();

class CEventLog {
 public:
  // Registers the source and, when that worked, takes the user.
  bool Register(std::string_view source);
  void Deregister();
  bool Registered() const { return source_.isRegistered(); }
  void Report(std::string_view text, uint16_t type) const;

 private:
  platform::EventSource source_;
  std::optional<uid_t> sid_;
};

}  // namespace zv::device
