/*
 * Fetches a device list from another program over two mailslots: the request goes out on one, and
 * the answer comes back on a slot that this object creates and names in the request. Open must
 * come first, since it sets up both the read buffer and the reply slot that Read needs. The
 * request slot is opened by Write when needed and closed after a failed send, so the next Write
 * opens it afresh. GetInfo runs the whole exchange: drain old replies, write, read, decode.
 */
#include "device_tools/locate/mailslot_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_source.h"
#include "platform/sync.h"
#include "platform/uuid.h"
#include "platform/win_error.h"

namespace zv::locate {

namespace {
constexpr uint32_t kReadTimeoutMs = 100;
// How long a request waits for room in zelvornapp's slot while many
// programs ask at once, as long as its reply is waited for: only a
// zelvornapp that takes no request for that long fails the exchange there.
constexpr uint32_t kRequestRoomWaitMs = kReplyDeadlineMs;
constexpr size_t kGetInfoRequestSize = 148;
}  // namespace

// Without a UUID the plain base name is used. The security data is released only after the slot
// has been created from it, and also when a step fails.
bool CMailslotClient::Open() {
  if (buffer_.empty()) buffer_.assign(bufferSize_, 0);
  std::string uuid = platform::newUuidString();
  replyName_ = uuid.empty() ? std::string(kReplySlotBase) : std::string(kReplySlotBase) + "-" + uuid;
  device::SecurityAttributes sa;
  bool ok = device::BuildMailslotSecurity(&security_, &sa) &&
            reply_.create(replyName_, sa.mode, kReadTimeoutMs) == platform::kErrorSuccess;
  device::FreeMailslotSecurity(&security_);
  return ok;
}

bool CMailslotClient::Close() {
  request_.close();
  reply_.close();
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}

bool CMailslotClient::Write(std::vector<uint8_t> request) {
  if (!request_.isOpen() && request_.open(kRequestSlot) != platform::kErrorSuccess) return false;
  // The name is stored in 16-bit units, low byte first, so 'z' becomes 7A 00. It is cut to one
  // unit less than the field, which leaves at least one zero unit at the end. Other requests go
  // out unchanged.
  if (request.size() >= 8 && device::GetLE32(request.data() + 4) == device::kMailslotRequestType &&
      request.size() >= device::kMailslotNameOffset + 2 * device::kMailslotNameUnits) {
    size_t units = std::min(replyName_.size(), device::kMailslotNameUnits - 1);
    for (size_t i = 0; i < device::kMailslotNameUnits; ++i) {
      request[device::kMailslotNameOffset + 2 * i] = i < units ? static_cast<uint8_t>(replyName_[i]) : 0;
      request[device::kMailslotNameOffset + 2 * i + 1] = 0;
    }
  }
  if (request_.write(request.data(), request.size(), kRequestRoomWaitMs) != platform::kErrorSuccess) {
    request_.close();
    return false;
  }
  return true;
}

bool CMailslotClient::TrustedSender(uid_t uid) {
  if (uid == ::getuid() || uid == ::geteuid() || uid == 0) return true;
  auto path = platform::mailslotPath(kRequestSlot);
  struct stat st {};
  // If the path cannot be formed or stat fails, the sender is refused.
  return path && ::stat(path->c_str(), &st) == 0 && st.st_uid == uid;
}

void CMailslotClient::DrainStaleReplies() {
  for (;;) {
    uint32_t next = platform::kMailslotNoMessage;
    uint32_t waiting = 0;
    if (reply_.info(&next, &waiting) != platform::kErrorSuccess || waiting == 0) return;
    // The extra byte keeps the buffer from being empty when the next message has length zero.
    std::vector<uint8_t> discard(next == platform::kMailslotNoMessage ? 1 : next + 1);
    size_t got = 0;
    if (reply_.read(discard.data(), discard.size(), &got) != platform::kErrorSuccess) return;
  }
}

bool CMailslotClient::Read(const uint8_t** reply, size_t* size) {
  if (buffer_.empty() || !reply_.isOpen()) return false;
  const uint64_t deadline = platform::systemClock().nowMs() + kReplyDeadlineMs;
  size_t got = 0;
  for (;;) {
    // The deadline is fixed before the loop, so refused messages and read time-outs do not extend
    // it. It is checked between reads, so the total wait can exceed it by about one read.
    if (platform::systemClock().nowMs() >= deadline) return false;
    uid_t sender = static_cast<uid_t>(-1);
    long rc = reply_.read(buffer_.data(), buffer_.size(), &got, &sender);
    if (rc == platform::kErrorSuccess) {
      if (TrustedSender(sender)) break;
      continue;  // a forged reply from another user: not ours to take
    }
    // The reply is larger than the buffer: grow to its size and read again. The new size is kept
    // in bufferSize_, so a later Open allocates that much at once.
    if (rc == platform::kErrorInsufficientBuffer) {
      uint32_t next = platform::kMailslotNoMessage;
      if (reply_.info(&next, nullptr) == platform::kErrorSuccess && next != platform::kMailslotNoMessage) {
        buffer_.assign(next, 0);
        bufferSize_ = next;
      }
    }
  }
  // GetInfo reads the type from bytes 4 to 7 without checking the size again.
  if (got < 8) return false;
  *reply = buffer_.data();
  *size = got;
  return true;
}

bool CMailslotClient::GetInfo(std::vector<device::DeviceRecord>& records) {
  records.clear();
  std::vector<uint8_t> request = device::BuildMailslotRequest("", "GETINFO");
  request.resize(kGetInfoRequestSize, 0);
  // The leading size word is set after the resize so that it matches the 148 bytes sent.
  device::PutLE32(request.data(), kGetInfoRequestSize);
  DrainStaleReplies();
  bool written = Write(std::move(request));
  platform::sleepMillis(10);
  if (!written) return false;
  const uint8_t* reply = nullptr;
  size_t size = 0;
  if (!Read(&reply, &size)) {
    platform::sleepMillis(10);
    return false;
  }
  if (device::GetLE32(reply + 4) != device::kReplyDevices) return false;
  // A device-list reply too short for the full header counts as an empty list, not as a failure.
  if (size < device::kMailslotReplyHeader) return true;
  uint32_t count = device::GetLE32(reply + 8);
  // The count in the reply is capped by the bytes received: if it says 10 but only three whole
  // records follow the header, three are decoded. A partial record at the end is ignored.
  size_t fits = (size - device::kMailslotReplyHeader) / device::kDeviceRecordSize;
  size_t n = std::min<size_t>(count, fits);
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    records.push_back(device::DecodeDeviceRecord(reply + device::kMailslotReplyHeader +
                                                 i * device::kDeviceRecordSize));
  }
  return true;
}

}  // namespace zv::locate
