// CTrayDlg's behaviour without a display: the four window messages, the two
// window timers and Cancel go in; the texts, what is shown and whether the
// program ends come out. Time comes from a monotonic clock the caller owns,
// so the countdown can be driven by a manual clock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock_source.h"
#include "platform/window_message.h"

namespace zv::device {

constexpr const char* kTrayWindowTitle = "zelvorntrayUpdateWindow";
constexpr const char* kTrayContainerTitle = "zelvorntrayContainer";

constexpr uint32_t WM_TRAY_UPDATE_PROGRESS = platform::kWmUser + 1;
constexpr uint32_t WM_TRAY_UPDATE_REBOOT = platform::kWmUser + 2;
constexpr uint32_t WM_TRAY_DEVICE_TYPE = platform::kWmUser + 3;
constexpr uint32_t WM_TRAY_UPDATE_QUIT = platform::kWmUser + 4;

constexpr uint32_t kTrayTickMs = 100;
constexpr uint32_t kTrayMarqueeMs = 300;
constexpr int64_t kTrayIdleMs = 40000;

// What the popup shows.
struct TrayView {
  std::string name = "Zelvorn";
  std::string serial = "__________";
  std::string percent = "  0%";
  std::string marquee = "\u00b0\u00b0\u00b0       ";
  int barPos = 0;
  bool barShown = true;
  bool percentShown = true;
  bool marqueeShown = false;
};

class TrayModel {
 public:
  // Starts timer 1 at the clock's present reading.
  explicit TrayModel(const platform::MonotonicClock& clock);

  // Handles one message; false for a number that is not one of the four.
  bool onMessage(const platform::WindowMessage& msg);
  void onCancel();
  // Runs the timers that are due by the clock; true when the view changed.
  bool runTimers();

  const TrayView& view() const { return view_; }
  bool ended() const { return ended_; }
  int64_t countdown() const { return countdown_; }

 private:
  void progress(int64_t serial, int64_t percent);
  void reboot(int64_t waitMs);
  void deviceType(int64_t type);
  void quit(const char* trace);

  const platform::MonotonicClock& clock_;
  TrayView view_;
  int64_t countdown_ = kTrayIdleMs / kTrayTickMs;
  uint64_t nextTick_ = 0;
  bool marqueeRunning_ = false;
  uint64_t nextMarquee_ = 0;
  bool ended_ = false;
};

// Rotates a UTF-8 text right by one character: its last character moves to
// the front.
std::string rotateRight(const std::string& text);

}  // namespace zv::device
