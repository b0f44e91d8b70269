/*
 * Takes the effective user id once, when its source registers, and stamps it on later reports
 * until deregistering clears it.
 */
#include "device_tools/discovery/event_log.h"

#include <unistd.h>

namespace zv::device {

std::optional<uid_t> GetCurrentUserSid() { return ::geteuid(); }

bool CEventLog::Register(std::string_view source) {
  if (!source_.registerSource(source)) return false;
  sid_ = GetCurrentUserSid();
  return true;
}

void CEventLog::Deregister() {
  source_.deregister();
  sid_.reset();
}

void CEventLog::Report(std::string_view text, uint16_t type) const {
  // Without a stored user the event carries uid -1.
  source_.report(type, 0, kEventId, sid_.value_or(static_cast<uid_t>(-1)), text);
}

}  // namespace zv::device
