#include "platform/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

std::string jsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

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
  std::string msg(text);
  // syslog keeps the record whole; it shows embedded newlines escaped.
  ::syslog(LOG_USER | syslogPriority(type), "[%s] %s", name_.c_str(), msg.c_str());
  char head[160];
  std::snprintf(head, sizeof(head), "\",\"type\":%u,\"id\":%u,\"category\":%u,\"uid\":%u,\"text\":\"",
                static_cast<unsigned>(type), static_cast<unsigned>(eventId),
                static_cast<unsigned>(category), static_cast<unsigned>(user));
  std::string line = "{\"source\":\"" + jsonEscape(name_) + head + jsonEscape(msg) + "\"}\n";
  writeFileRecord(line);
  return true;
}

}  // namespace zv::platform
