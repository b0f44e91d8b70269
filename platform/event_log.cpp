/*
 * Sends each report to syslog and, when a root folder is configured, appends the same record as a
 * JSON line to a file. An EventSource holds just a name, and an empty name means unregistered, so
 * registerSource() must succeed before report() does anything.
 */
#include "platform/event_log.h"

#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/json_text.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

// Types outside the three named cases, kEventInformation among them, are logged as LOG_INFO.
int syslogPriority(uint16_t type) {
  switch (type) {
    case kEventError: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    case kEventSuccess: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

bool writeFileRecord(const std::string& line) {
  std::filesystem::path file = eventLogFile();
  if (file.empty()) return false;
  if (!ensureDir(file.parent_path(), 0755)) return false;
  // One O_APPEND write per record keeps records of several processes whole.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure and is not resumed, since the rest could land behind another
  // process's record.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path eventLogFile() {
  const char* root = std::getenv("ZELVORN_ROOT");
  if (root == nullptr || *root == '\0') return {};
  return std::filesystem::path(root) / "eventlog" / "events.jsonl";
}

bool EventSource::registerSource(std::string_view name) {
  name_ = std::string(name);
  return !name_.empty();
}

bool EventSource::report(uint16_t type, uint16_t category, uint32_t eventId, uid_t user,
                         std::string_view text) const {
  if (name_.empty()) return false;
  // A string_view need not end in a null byte, which %s relies on.
  std::string msg(text);
  // syslog keeps the record whole; it shows embedded newlines escaped.
  ::syslog(LOG_USER | syslogPriority(type), "[%s] %s", name_.c_str(), msg.c_str());
  const nlohmann::ordered_json record = {{"source", name_},     {"type", type},
                                         {"id", eventId},       {"category", category},
                                         {"uid", user},         {"text", msg}};
  writeFileRecord(jsonText(record) + "\n");
  return true;
}

}  // namespace zv::platform
