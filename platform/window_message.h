// Window messages between processes in the one use the device-side
// programs make of them: a program owns a window with a title, another finds
// it by that title and posts it a message {number, wParam, lParam}; a post
// never waits for the receiver.
//
// Stand-in: the window is an owner-only datagram endpoint named after its
// title (on the mailslot layer, as the slot "window.<title>"); a message is
// 20 bytes: the number (32 bits), wParam and lParam (64 bits each), all
// little-endian. Titles are letters, digits, '_', '-' and '.'.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mailslot.h"

namespace zv::platform {

constexpr uint32_t kWmUser = 0x0400;

struct WindowMessage {
  uint32_t message = 0;
  int64_t wParam = 0;
  int64_t lParam = 0;
};

// The receiving side: a window with a title.
class MessageWindow {
 public:
  // 0, or kErrorAlreadyExists while another live window holds the title.
  long create(std::string_view title);
  void close() { slot_.close(); }
  bool isOpen() const { return slot_.isOpen(); }
  // Waits up to `timeoutMs` for one message.
  bool receive(WindowMessage& out, uint32_t timeoutMs);

 private:
  MailslotServer slot_;
};

// FindWindow by title.
bool findWindow(std::string_view title);
// PostMessage: false when there is no such window or its queue is full.
bool postMessage(std::string_view title, uint32_t message, int64_t wParam, int64_t lParam);

}  // namespace zv::platform
