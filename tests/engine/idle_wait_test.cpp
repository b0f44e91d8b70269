// The serving loop's wait after an idle pass, as the engine's link state
// and timers bound it.
#include <gtest/gtest.h>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine/engine_harness.h"

namespace {

using namespace zv::test;

bool grant(PROT_CHANNEL*, uint8_t) { return true; }
bool grantAll() { return true; }
bool release(PROT_CHANNEL*) { return true; }
bool grantKline(PROT_CHANNEL*) { return true; }
void releaseKline(PROT_CHANNEL*) {}

class IdleWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_.init = grant;
    ops_.initAll = grantAll;
    ops_.deinit = release;
    ops_.initKline = grantKline;
    ops_.deinitKline = releaseKline;
    PDU_vSetControllerOps(&ops_);
    setFakeMicros(1000000);
    ASSERT_EQ(PDU_vInit(), 0);
    forgetTimers();
  }
  void TearDown() override {
    PDU_vExit();
    PDU_vSetControllerOps(nullptr);
  }
  // Lets every remembered timer end pass.
  static void forgetTimers() {
    TIMER st{};
    TIMER_vStart(&st, 0);
    TIMER_ulMicrosToNextEnd(1);
    TIMER_vBeginPass();
  }
  PDU_CONTROLLER_OPS ops_{};
  ClientPipe pipe_;
};

TEST_F(IdleWaitTest, WithNoLinkOpenOnlyATimerEndsTheWait) {
  EXPECT_EQ(PDU_llIdleWaitUs(), PDU_IDLE_WAIT_FOREVER);
  TIMER t{};
  TIMER_vStart(&t, 5);  // 500 us
  EXPECT_EQ(PDU_llIdleWaitUs(), 500);
  setFakeMicros(1000500);
  EXPECT_EQ(PDU_llIdleWaitUs(), 0);  // due now: one more pass
  EXPECT_EQ(PDU_llIdleWaitUs(), PDU_IDLE_WAIT_FOREVER);
}

TEST_F(IdleWaitTest, OpenLinksArePolledAtLeastEveryBoundAndTimersAreKept) {
  dispatch(openLink(0));
  forgetTimers();
  EXPECT_EQ(PDU_llIdleWaitUs(), PDU_IDLE_WAIT_LINKS_OPEN_US);
  TIMER t{};
  TIMER_vStart(&t, 12);  // 1.2 ms
  EXPECT_EQ(PDU_llIdleWaitUs(), 1200);
  TIMER_vStart(&t, 100);  // a later end does not hide the earlier one
  EXPECT_EQ(PDU_llIdleWaitUs(), 1200);
}

// The device half waits on the bus whose links have work.
TEST_F(IdleWaitTest, WorkUnderWaySaysOnWhichBus) {
  dispatch(openLink(0));
  dispatch(openLink(320));
  ASSERT_EQ(PDU_openLinkCount, 2);
  EXPECT_EQ(PDU_ubWorkUnderWay(), PDU_REST_IDLE);
  dispatch(cop(320, 0x20, 1, 1));
  EXPECT_EQ(PDU_ubWorkUnderWay(), PDU_REST_WORK_KLINE);
  dispatch(cop(0, 0x10, 1, 1));
  EXPECT_EQ(PDU_ubWorkUnderWay(), PDU_REST_WORK | PDU_REST_WORK_KLINE);
}

TEST_F(IdleWaitTest, WorkUnderWayIsBoundLikeIdleAndByWhatThePassNoted) {
  dispatch(openLink(0));
  dispatch(cop(0, 0x10, 1, 1));
  EXPECT_EQ(PDU_ubWorkUnderWay(), PDU_REST_WORK);
  forgetTimers();
  TIMER_vBeginPass();
  EXPECT_EQ(PDU_llIdleWaitUs(), PDU_IDLE_WAIT_LINKS_OPEN_US);
  TIMER_vNotePassDue(700);  // e.g. a K-line timer
  EXPECT_EQ(PDU_llIdleWaitUs(), 700);
}

int64_t g_offered = 0;
uint8_t g_rest = PDU_REST_IDLE;
int64_t deviceWait(int64_t waitUs, uint8_t rest, int* wakeFd) {
  g_offered = waitUs;
  g_rest = rest;
  *wakeFd = 42;
  return waitUs / 2;
}

TEST_F(IdleWaitTest, TheRestIsOfferedToTheDeviceHalf) {
  int fd = 0;
  EXPECT_EQ(PDU_llWaitForDevice(800, PDU_REST_WORK, &fd), 800);  // no device wait: all in the socket poll
  EXPECT_EQ(fd, -1);
  ops_.waitDevice = deviceWait;
  EXPECT_EQ(PDU_llWaitForDevice(800, PDU_REST_WORK, &fd), 400);
  EXPECT_EQ(fd, 42);
  EXPECT_EQ(g_offered, 800);
  EXPECT_EQ(g_rest, PDU_REST_WORK);
}

// The device may be left unread only while every channel of every open
// link with work under way only collects frames; the nearest need and the
// cap bound the rest. A link with nothing under way needs no frame at once.
TEST_F(IdleWaitTest, FramesOnlyCollectedLetTheDeviceRestWhenEveryChannelSaysSo) {
  dispatch(openLink(0));
  FW_LINK* first = &PDU_links[PDU_openLinks[0]];
  PROT_CHANNEL* ch = PDU_pChannel(first, 0);
  ASSERT_NE(ch, nullptr);
  PDU_vBeginCollectNotes();
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);  // no note: the frame may be needed at once
  PDU_vNoteCollecting(ch, 0);
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);
  PDU_vNoteCollecting(ch, 600);
  EXPECT_EQ(PDU_llCollectWaitUs(), 600);
  PDU_vBeginCollectNotes();  // a new pass forgets the last one's notes
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);
  PDU_vNoteCollecting(ch, 50000);
  EXPECT_EQ(PDU_llCollectWaitUs(), PDU_COLLECT_WAIT_MAX_US);

  dispatch(openLink(1));
  ASSERT_EQ(PDU_openLinkCount, 2);
  PROT_CHANNEL* other = PDU_pChannel(&PDU_links[PDU_openLinks[1]], 0);
  ASSERT_NE(other, nullptr);
  PDU_vBeginCollectNotes();
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);  // nobody collects
  PDU_vNoteCollecting(ch, 700);
  EXPECT_EQ(PDU_llCollectWaitUs(), 700);  // the other link has nothing under way
  dispatch(cop(1, 0x11, 1, 1));
  PDU_vBeginCollectNotes();
  PDU_vNoteCollecting(ch, 700);
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);  // now it may need its frame at once
  PDU_vNoteCollecting(other, 300);
  EXPECT_EQ(PDU_llCollectWaitUs(), 300);
}

// A K-line link's work does not keep the device read while the CAN links
// only collect: its bytes come with the device's time stamps and its timers
// bound the rest.
TEST_F(IdleWaitTest, AKLineLinksWorkLetsTheCanLinksCollect) {
  dispatch(openLink(0));
  dispatch(openLink(320));
  ASSERT_EQ(PDU_openLinkCount, 2);
  dispatch(cop(0, 0x10, 1, 1));
  dispatch(cop(320, 0x20, 1, 1));
  PROT_CHANNEL* ch = PDU_pChannel(&PDU_links[PDU_openLinks[0]], 0);
  ASSERT_NE(ch, nullptr);
  PDU_vBeginCollectNotes();
  EXPECT_EQ(PDU_llCollectWaitUs(), 0);  // the CAN link made no note
  PDU_vNoteCollecting(ch, 800);
  EXPECT_EQ(PDU_llCollectWaitUs(), 800);
}

}  // namespace
