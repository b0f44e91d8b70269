/*
 * Passes small messages between programs through a mailslot whose name is derived from the window
 * title. The receiver must have created its slot before findWindow or postMessage can open it
 * under the same title. A message travels as 20 bytes, lowest byte first: 4 for the number, then 8
 * each for wParam and lParam, and receive must unpack them exactly as postMessage packs them.
 */
#include "platform/window_message.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "platform/win_error.h"

namespace zv::platform {

namespace {

constexpr size_t kMessageBytes = 20;

std::string slotName(std::string_view title) { return "\\\\.\\mailslot\\window." + std::string(title); }

// Shifting instead of copying memory fixes the byte order whatever the processor uses: 0x0102 in 4
// bytes is 02 01 00 00.
void put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

long MessageWindow::create(std::string_view title) {
  if (title.empty()) return kErrorInvalidName;
  return slot_.create(slotName(title), 0600, 0);
}

bool MessageWindow::receive(WindowMessage& out, uint32_t timeoutMs) {
  // The slot's read time-out is fixed at create; poll in steps instead.
  uint32_t waited = 0;
  for (;;) {
    // The spare byte lets a message of 21 bytes show in `got`, so it is not taken for one of 20.
    uint8_t buf[kMessageBytes + 1];
    size_t got = 0;
    uint32_t next = kMailslotNoMessage, waiting = 0;
    if (slot_.info(&next, &waiting) == kErrorSuccess && waiting != 0) {
      if (slot_.read(buf, sizeof(buf), &got) == kErrorSuccess && got == kMessageBytes) {
        out.message = static_cast<uint32_t>(get(buf, 4));
        out.wParam = static_cast<int64_t>(get(buf + 4, 8));
        out.lParam = static_cast<int64_t>(get(buf + 12, 8));
        return true;
      }
      if (next > sizeof(buf)) {
        // Not a message of ours: take it out of the way.
        std::string discard(next, '\0');
        slot_.read(discard.data(), discard.size(), &got);
      }
      continue;
    }
    // Tested after the slot has been looked at, so a time-out of 0 still picks up a waiting
    // message. A time-out of 25 sleeps 10, 10 and 5 milliseconds.
    if (waited >= timeoutMs) return false;
    uint32_t step = std::min<uint32_t>(10, timeoutMs - waited);
    struct timespec ts {0, static_cast<long>(step) * 1000000L};
    nanosleep(&ts, nullptr);
    waited += step;
  }
}

bool findWindow(std::string_view title) {
  if (title.empty()) return false;
  // Being able to open the slot is the whole test; nothing is sent.
  MailslotClient c;
  return c.open(slotName(title)) == kErrorSuccess;
}

bool postMessage(std::string_view title, uint32_t message, int64_t wParam, int64_t lParam) {
  if (title.empty()) return false;
  MailslotClient c;
  if (c.open(slotName(title)) != kErrorSuccess) return false;
  uint8_t buf[kMessageBytes];
  put(buf, message, 4);
  // The cast keeps the bits, so -1 travels as eight FF bytes and becomes -1 again in receive.
  put(buf + 4, static_cast<uint64_t>(wParam), 8);
  put(buf + 12, static_cast<uint64_t>(lParam), 8);
  return c.write(buf, sizeof(buf)) == kErrorSuccess;
}

}  // namespace zv::platform
