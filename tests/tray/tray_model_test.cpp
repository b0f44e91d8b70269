/*
 * Checks the tray popup's model by posting messages to it and reading the view they leave, with a
 * manual clock in place of real time. Tray joins the clock and the model: post() hands over a
 * message, and run() moves the clock and fires the timers, so the returned milliseconds tell how
 * much countdown was left. The view is held by reference and follows later changes. Two tests
 * leave the model aside and check the message window's size filter and the text rotation.
 */
#include "device_tools/tray/tray_model.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mailslot.h"

namespace zv::device {
namespace {

using platform::ManualClock;
using platform::WindowMessage;

// The clock is declared first because the model is built from it, and members are initialised in
// declaration order.
struct Tray {
  ManualClock clock{0};
  TrayModel model{clock};
  // Expects the model to accept the message, so messages that must be refused go to onMessage()
  // directly.
  void post(uint32_t msg, int64_t w, int64_t l) { EXPECT_TRUE(model.onMessage({msg, w, l})); }
  // Moves the clock in 10-ms steps, as the main loop polls, until the popup
  // ends or `ms` have passed; returns the ms it ran.
  uint64_t run(uint64_t ms) {
    uint64_t ran = 0;
    // Timers already due fire before the clock moves; a popup that has ended by then gives 0.
    model.runTimers();
    while (!model.ended() && ran < ms) {
      clock.advance(10);
      ran += 10;
      model.runTimers();
    }
    return ran;
  }
};

TEST(TrayModel, StartsWithTheInitialTextsAndEndsAfterFortySecondsWithoutMessages) {
  Tray t;
  const TrayView& v = t.model.view();
  EXPECT_EQ(v.name, "Zelvorn");
  EXPECT_EQ(v.serial, "__________");
  EXPECT_EQ(v.percent, "  0%");
  EXPECT_EQ(v.barPos, 0);
  EXPECT_TRUE(v.barShown);
  EXPECT_FALSE(v.marqueeShown);
  // The countdown is 400 ticks of 100 ms, 40000 ms in all. After 39990 ms one 10-ms step is left,
  // so the next run returns 10.
  EXPECT_EQ(t.run(39990), 39990u);
  EXPECT_FALSE(t.model.ended());
  EXPECT_EQ(t.run(1000), 10u);
  EXPECT_TRUE(t.model.ended());
}

TEST(TrayModel, ProgressShowsSerialAndPercentAndRestartsTheCountdown) {
  Tray t;
  t.run(30000);
  t.post(WM_TRAY_UPDATE_PROGRESS, 1234, 57);
  EXPECT_EQ(t.model.view().serial, "SN:0001234");
  EXPECT_EQ(t.model.view().percent, " 57%");
  EXPECT_EQ(t.model.view().barPos, 57);
  EXPECT_EQ(t.model.countdown(), 400);
  // Without the restart only 10000 ms would be left here.
  EXPECT_EQ(t.run(60000), 40000u);
}

TEST(TrayModel, PercentOutsideTheBarsRangeIsClamped) {
  struct Case {
    int64_t percent;
    int pos;
    const char* text;
  } cases[] = {{0, 0, "  0%"}, {100, 100, "100%"}, {101, 100, "100%"}, {-5, 0, "  0%"},
               {int64_t{1} << 40, 100, "100%"}, {INT64_MIN, 0, "  0%"}};
  // 2^40 has 32 zero low bits, so narrowing it before clamping would show 0 instead of 100.
  for (const Case& c : cases) {
    Tray t;
    t.post(WM_TRAY_UPDATE_PROGRESS, 7, c.percent);
    EXPECT_EQ(t.model.view().barPos, c.pos) << c.percent;
    EXPECT_EQ(t.model.view().percent, c.text) << c.percent;
  }
}

TEST(TrayModel, SerialShowsItsThirtyTwoBits) {
  Tray t;
  // The 5 lies above bit 31 and is dropped; 42 is padded to seven digits.
  t.post(WM_TRAY_UPDATE_PROGRESS, (int64_t{5} << 32) | 42, 1);
  EXPECT_EQ(t.model.view().serial, "SN:0000042");
}

TEST(TrayModel, RebootShowsTheMarqueeAndEndsAfterTheWait) {
  Tray t;
  t.post(WM_TRAY_UPDATE_PROGRESS, 1, 100);
  t.post(WM_TRAY_UPDATE_REBOOT, 1, 20000);
  const TrayView& v = t.model.view();
  EXPECT_FALSE(v.barShown);
  EXPECT_FALSE(v.percentShown);
  EXPECT_TRUE(v.marqueeShown);
  // 20000 ms make 200 ticks of 100 ms.
  EXPECT_EQ(t.model.countdown(), 200);
  // The ten-character text moves right by one character every 300 ms. Seven moves bring the three
  // signs to the end, and the eighth wraps the last one to the front.
  t.run(300);
  EXPECT_EQ(v.marquee, " \u00b0\u00b0\u00b0      ");
  t.run(6 * 300);
  EXPECT_EQ(v.marquee, "       \u00b0\u00b0\u00b0");
  t.run(300);
  EXPECT_EQ(v.marquee, "\u00b0       \u00b0\u00b0");
  // The eight moves used 2400 ms of the wait, which leaves 17600.
  EXPECT_EQ(t.run(60000), 20000u - 8 * 300);
  EXPECT_TRUE(t.model.ended());
}

TEST(TrayModel, ProgressAfterARebootNoticeShowsTheBarAgain) {
  Tray t;
  t.post(WM_TRAY_UPDATE_REBOOT, 1, 20000);
  t.post(WM_TRAY_UPDATE_PROGRESS, 1, 10);
  const TrayView& v = t.model.view();
  EXPECT_TRUE(v.barShown);
  EXPECT_TRUE(v.percentShown);
  EXPECT_FALSE(v.marqueeShown);
  // A copy is needed, since v follows the model. 1000 ms would have moved a running marquee three
  // times.
  std::string marquee = v.marquee;
  t.run(1000);
  EXPECT_EQ(v.marquee, marquee);
  EXPECT_EQ(t.run(60000), 39000u);
}

TEST(TrayModel, NegativeRebootWaitEndsAtTheNextTick) {
  Tray t;
  t.post(WM_TRAY_UPDATE_REBOOT, 1, -1);
  // A negative wait neither ends the popup at once nor becomes a huge unsigned one: the first
  // 100-ms tick ends it.
  EXPECT_EQ(t.run(1000), 100u);
}

TEST(TrayModel, DeviceTypeNamesTheDevice) {
  Tray t;
  t.post(WM_TRAY_DEVICE_TYPE, 3, 0);
  EXPECT_EQ(t.model.view().name, "UNKNOWN DEVICE");
  t.post(WM_TRAY_DEVICE_TYPE, 0, 0);
  EXPECT_EQ(t.model.view().name, "Zelvorn");
  EXPECT_EQ(t.model.countdown(), 400);
}

TEST(TrayModel, QuitCancelAndOtherMessages) {
  Tray q;
  q.post(WM_TRAY_UPDATE_QUIT, 1, 0);
  EXPECT_TRUE(q.model.ended());

  Tray c;
  c.model.onCancel();
  EXPECT_TRUE(c.model.ended());

  Tray o;
  // The 50 would move the bar if one of these were taken for progress.
  for (uint32_t msg : {0u, 1024u, 1029u, 0xFFFFFFFFu}) EXPECT_FALSE(o.model.onMessage({msg, 1, 50}));
  EXPECT_EQ(o.model.view().barPos, 0);
  EXPECT_FALSE(o.model.ended());
}

// The popup follows whichever device the messages name: one update runs at a
// time, and a new serial is the next device's.
TEST(TrayModel, MessagesForAnotherSerialAreShown) {
  Tray t;
  t.post(WM_TRAY_UPDATE_PROGRESS, 1234, 40);
  t.post(WM_TRAY_UPDATE_PROGRESS, 5678, 10);
  EXPECT_EQ(t.model.view().serial, "SN:0005678");
  EXPECT_EQ(t.model.view().barPos, 10);
  t.post(WM_TRAY_UPDATE_REBOOT, 1234, 1000);
  EXPECT_EQ(t.model.countdown(), 10);
  t.post(WM_TRAY_UPDATE_QUIT, 999, 0);
  EXPECT_TRUE(t.model.ended());
}

// The endpoint takes only whole 20-byte messages; anything else from the
// slot is dropped and the messages behind it still arrive.
TEST(TrayEndpoint, DropsDatagramsOfTheWrongSize) {
  platform::MessageWindow w;
  ASSERT_EQ(w.create(kTrayWindowTitle), 0);
  platform::MailslotClient c;
  ASSERT_EQ(c.open(std::string("\\\\.\\mailslot\\window.") + kTrayWindowTitle), 0);
  const uint8_t junk[64] = {0x01, 0x04};
  // 19 and 21 lie on either side of the accepted size.
  for (size_t size : {size_t{0}, size_t{1}, size_t{19}, size_t{21}, size_t{64}}) {
    ASSERT_EQ(c.write(junk, size), 0) << size;
  }
  ASSERT_TRUE(platform::postMessage(kTrayWindowTitle, WM_TRAY_UPDATE_PROGRESS, 7, 57));
  WindowMessage m;
  // One receive has to pass over all five bad datagrams to reach the good message.
  ASSERT_TRUE(w.receive(m, 5000));
  EXPECT_EQ(m.message, WM_TRAY_UPDATE_PROGRESS);
  EXPECT_EQ(m.wParam, 7);
  EXPECT_EQ(m.lParam, 57);
  EXPECT_FALSE(w.receive(m, 20));
}

TEST(TrayModel, RotateRightMovesWholeCharacters) {
  EXPECT_EQ(rotateRight("abc"), "cab");
  // The degree sign takes two bytes in UTF-8; rotating by bytes would split it.
  EXPECT_EQ(rotateRight("a\u00b0"), "\u00b0a");
  EXPECT_EQ(rotateRight(""), "");
}

}  // namespace
}  // namespace zv::device
