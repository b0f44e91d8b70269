/*
 * Keeps the devices that answered lately and drops those that fall silent. A checked answer
 * becomes a record that is inserted or refreshed, a background thread removes entries whose time
 * is up, and readers get a copy. These threads share the node list, so access to it is under the
 * lock. That lock must be re-entrant, because the parser holds it while calling AddOrUpdate, which
 * takes it again.
 */
#include "device_tools/discovery/response_list.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>

#include "device_tools/common/debug_trace.h"

namespace zv::device {

ResponseList::ResponseList(platform::MonotonicClock& clock) : clock_(clock) {
  log_.Register("Zelvorn");
}

ResponseList::~ResponseList() {
  // The expiry thread reports removals through the log, so it must have ended before the log is
  // deregistered.
  Stop();
  log_.Deregister();
}

int ResponseList::AddOrUpdate(const DeviceRecord& record, uint64_t validityMs) {
  uint64_t validity = validityMs != 0 ? validityMs : defaultValidityMs_.load();
  uint64_t validUntil = clock_.nowMs() + validity;
  platform::CriticalSectionLock g(lock_);
  auto it = nodes_.begin();
  for (; it != nodes_.end(); ++it) {
    int c = std::memcmp(record.serial, it->record.serial, 8);
    // A known serial is overwritten in place with a new deadline, and no event is reported.
    if (c == 0) {
      it->record = record;
      it->validUntilMs = validUntil;
      return 0;
    }
    // The first larger serial marks the insert position: B goes before C in a list of A and C.
    // Without a larger one, the record goes to the end.
    if (c < 0) break;
  }
  ReportDevice(record, platform::kEventSuccess, "Added device:");
  nodes_.insert(it, DeviceNode{record, validUntil});
  return 1;
}

void ResponseList::ReportDevice(const DeviceRecord& r, uint16_t type, const char* heading) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "%s: %s\n\tSerial:    %s\n\tStatus:    %s\n\tClip:      %s\n\tAlias:     %s\n"
                "\tIPV4 Addr: %s\n\tIPV6 Addr: %s\n",
                heading, r.type, r.serial, r.status, r.clip, r.alias, r.ipv4, r.ipv6);
  log_.Report(text, type);
  DebugTrace().Print("%s\n", text);
}

uint32_t ResponseList::GetDevices(const DeviceRecord** out) {
  platform::CriticalSectionLock g(lock_);
  // The caller's pointer is left untouched when the table is empty.
  if (nodes_.empty()) return 0;
  snapshot_.clear();
  for (const auto& n : nodes_) snapshot_.push_back(n.record);
  *out = snapshot_.data();
  return static_cast<uint32_t>(snapshot_.size());
}

bool ResponseList::Start() {
  // Set before the start, since the thread's loop ends as soon as it sees false.
  run_ = true;
  return expiry_.start([this] { ExpireThread(); });
}

void ResponseList::Stop() {
  run_ = false;
  if (expiry_.started()) {
    expiry_.wait(platform::kInfinite);
    expiry_.close();
  }
}

void ResponseList::ExpirePass() {
  uint64_t now = clock_.nowMs();
  platform::CriticalSectionLock g(lock_);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // The deadline itself still counts as valid: an entry valid until 10000 stays at 10000 and
    // goes at 10001.
    if (it->validUntilMs < now) {
      ReportDevice(it->record, platform::kEventWarning, "Removed device:");
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
}

void ResponseList::ExpireThread() {
  for (uint64_t step = 0; run_; ++step) {
    // One step in 100 runs a pass and the other 99 sleep 10 ms each, so passes are about a second
    // apart while a stop is noticed within one short sleep.
    if (step % 100 == 0) {
      ExpirePass();
    } else {
      platform::sleepMillis(10);
    }
  }
}

namespace {

// A numeric host text into a record field, cut to the field.
void CopyHostText(char* field, size_t fieldSize, const char* host) {
  size_t n = ::strnlen(host, fieldSize - 1);
  std::memcpy(field, host, n);
  field[n] = '\0';
}

}  // namespace

bool ParseDeviceResponse(const uint8_t* message, const sockaddr* sender, socklen_t senderLength,
                         size_t receivedLength, ResponseList* table, uint64_t validityMs) {
  // The checks read only inside the received bytes.
  if (message == nullptr || table == nullptr || receivedLength < 4) return false;
  uint32_t length = GetBE32(message);
  // The length field must be exactly 159, but more bytes may have been received; the surplus is
  // ignored.
  if (receivedLength < length || length != kDeviceResponseSize) return false;
  // Four bytes are compared, so the marker's terminating NUL must match too.
  if (std::memcmp(message + response::kMarker, "100", 4) != 0) return false;

  DeviceRecord rec{};
  CopyTextField(rec.type, message + response::kType, response::kTypeSize);
  CopyTextField(rec.status, message + response::kStatus, response::kStatusSize);
  CopyTextField(rec.serial, message + response::kSerial, response::kSerialSize);
  CopyTextField(rec.clip, message + response::kClip, response::kClipSize);
  CopyTextField(rec.alias, message + response::kAlias, response::kAliasSize);

  char host[NI_MAXHOST] = {};
  // A missing sender is handled like a failed lookup: the device is still entered, with both
  // address fields empty.
  int rc = sender == nullptr ? EAI_FAMILY
                             : ::getnameinfo(sender, senderLength, host, 50, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    DebugTrace().PrintA("getnameinfo() failed: %d\n", rc);
  } else if (sender->sa_family == AF_INET) {
    CopyHostText(rec.ipv4, sizeof(rec.ipv4), host);
  } else if (sender->sa_family == AF_INET6) {
    CopyHostText(rec.ipv6, sizeof(rec.ipv6), host);
  }
  platform::CriticalSectionLock g(table->Lock());
  table->AddOrUpdate(rec, validityMs);
  return true;
}

}  // namespace zv::device
