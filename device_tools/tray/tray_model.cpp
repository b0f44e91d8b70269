/*
 * Keeps the state of a tray display for a device update: window messages change the view, and a
 * countdown in ticks decides when it ends. Progress and device-type messages restart the countdown
 * at the idle time, while a reboot notice sets it to the announced wait. The owner must call
 * runTimers repeatedly, since only there do the countdown and the marquee advance. Once ended_ is
 * set, messages and timers change nothing more.
 */
#include "device_tools/tray/tray_model.h"

#include <cstdio>

#include "device_tools/common/debug_trace.h"

namespace zv::device {

// Moves the last UTF-8 character to the front, stepping back over continuation bytes so that it
// stays whole: "abc" becomes "cab".
std::string rotateRight(const std::string& text) {
  if (text.empty()) return text;
  size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return text.substr(last) + text.substr(0, last);
}

TrayModel::TrayModel(const platform::MonotonicClock& clock)
    : clock_(clock), nextTick_(clock.nowMs() + kTrayTickMs) {
  DebugTrace().SetPrefix("zelvorntray: ");
  DebugTrace().Print("DeviceTray start");
}

bool TrayModel::onMessage(const platform::WindowMessage& msg) {
  if (ended_) return false;
  switch (msg.message) {
    case WM_TRAY_UPDATE_PROGRESS: progress(msg.wParam, msg.lParam); return true;
    case WM_TRAY_UPDATE_REBOOT: reboot(msg.lParam); return true;
    case WM_TRAY_DEVICE_TYPE: deviceType(msg.wParam); return true;
    case WM_TRAY_UPDATE_QUIT: quit("DeviceTray update quit"); return true;
    default: return false;
  }
}

void TrayModel::progress(int64_t serial, int64_t percent) {
  countdown_ = kTrayIdleMs / kTrayTickMs;
  // The bar's range is 0 to 100 and takes nothing outside it; the text shows
  // what the bar shows. Serial numbers are 32-bit.
  int pos = percent < 0 ? 0 : percent > 100 ? 100 : static_cast<int>(percent);
  char buf[32];
  // Pads to seven digits, so 42 gives "SN:0000042".
  std::snprintf(buf, sizeof(buf), "SN:%07u", static_cast<uint32_t>(serial));
  view_.serial = buf;
  std::snprintf(buf, sizeof(buf), "%3d%%", pos);
  view_.percent = buf;
  DebugTrace().Print("Update (%s) --> %s", view_.serial.c_str(), view_.percent.c_str());
  view_.barPos = pos;
  // After a reboot notice the next update's progress must be seen again.
  view_.barShown = view_.percentShown = true;
  view_.marqueeShown = false;
  marqueeRunning_ = false;
}

void TrayModel::reboot(int64_t waitMs) {
  DebugTrace().Print("Reboot");
  // Division drops a partial tick; a wait of zero, below one tick or negative ends the model at
  // the next tick.
  countdown_ = waitMs < 0 ? 0 : waitMs / kTrayTickMs;
  view_.barShown = view_.percentShown = false;
  view_.marqueeShown = true;
  marqueeRunning_ = true;
  nextMarquee_ = clock_.nowMs() + kTrayMarqueeMs;
}

void TrayModel::deviceType(int64_t type) {
  if (type == 0) {
    view_.name = "Zelvorn";
    DebugTrace().Print("Name --> %s", view_.name.c_str());
  } else {
    DebugTrace().Print("Error --> unknown device type %u", static_cast<uint32_t>(type));
    view_.name = "UNKNOWN DEVICE";
  }
  countdown_ = kTrayIdleMs / kTrayTickMs;
  view_.barShown = true;
}

void TrayModel::quit(const char* trace) {
  DebugTrace().Print("%s", trace);
  ended_ = true;
}

void TrayModel::onCancel() {
  if (!ended_) quit("DeviceTray cancelled");
}

bool TrayModel::runTimers() {
  bool changed = false;
  uint64_t now = clock_.nowMs();
  // A late call makes up every missed tick, so the countdown follows the clock, not the number of
  // calls.
  while (!ended_ && now >= nextTick_) {
    nextTick_ += kTrayTickMs;
    if (countdown_ > 0) --countdown_;
    if (countdown_ == 0) ended_ = true;
  }
  while (!ended_ && marqueeRunning_ && now >= nextMarquee_) {
    nextMarquee_ += kTrayMarqueeMs;
    view_.marquee = rotateRight(view_.marquee);
    changed = true;
  }
  // True only when the marquee moved; reaching the end is not reported here.
  return changed;
}

}  // namespace zv::device
