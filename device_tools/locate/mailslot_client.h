// CMailslotClient: the locator's end of zelvornapp's mailslot pair. It owns
// the reply slot "\\.\mailslot\zelvorn_in-<uuid>" (a new UUID per Open),
// writes requests to "\\.\mailslot\zelvorn_out" and reads one reply within
// a deadline. Not locked itself: callers serialise it (the API lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/common/mailslot_security.h"
#include "platform/mailslot.h"

namespace zv::locate {

inline constexpr const char* kRequestSlot = "\\\\.\\mailslot\\zelvorn_out";
inline constexpr const char* kReplySlotBase = "\\\\.\\mailslot\\zelvorn_in";
inline constexpr uint32_t kReplyDeadlineMs = 3000;

class CMailslotClient {
 public:
  CMailslotClient() = default;
  CMailslotClient(const CMailslotClient&) = delete;
  CMailslotClient& operator=(const CMailslotClient&) = delete;
  ~CMailslotClient() { Close(); }

  // Creates the reply slot under a new name.
  bool Open();
  // Closes both slots and frees the read buffer; may run any number of times.
  bool Close();
  // Sends one request; a type-1 request gets the reply slot's name.
  bool Write(std::vector<uint8_t> request);
  // Waits for one reply. On success `reply` points into the read buffer
  // (valid until the next Read) and `size` holds its length.
  bool Read(const uint8_t** reply, size_t* size);

  // The GETINFO exchange: true with the reply's records (at most as many as
  // the bytes read hold) when a device-list reply arrived.
  bool GetInfo(std::vector<device::DeviceRecord>& records);

  const std::string& ReplySlotName() const { return replyName_; }
  size_t ReadBufferSize() const { return bufferSize_; }
  bool IsOpen() const { return reply_.isOpen(); }

 private:
  // Whether a reply from `uid` may be taken: our own user, root, or the
  // owner of zelvornapp's request slot.
  static bool TrustedSender(uid_t uid);
  // Drops replies that arrived after an earlier exchange gave up, so that an
  // answer is never taken for the next request's.
  void DrainStaleReplies();

  device::MailslotSecurity security_;
  platform::MailslotClient request_;
  platform::MailslotServer reply_;
  std::vector<uint8_t> buffer_;
  size_t bufferSize_ = 1024;
  std::string replyName_ = kReplySlotBase;
};

}  // namespace zv::locate
