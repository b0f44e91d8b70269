// The serving loop's rest on the J2534 device: when it reads with a
// time-out, on which channel, and that the message it reads is the one the
// next controller task takes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/timer.h"
#include "tests/controller/fake_passthru.h"

namespace {

// The callbacks receive no pointer to the fixture, so what they saw is kept at file level and
// emptied by SetUp.
std::vector<uint32_t> g_seen;
void indication(PROT_CHANNEL*, const CAN_FRAME* f) { g_seen.push_back(f->identifier); }
void confirmation(PROT_CHANNEL*, const CAN_FRAME*) {}
std::vector<uint8_t> g_bytes;
void byteCallback(uint8_t, uint8_t b) { g_bytes.push_back(b); }

class J2534WaitTest : public ::testing::Test {
 protected:
  // The fake goes in first, so that whatever the layers do from here on meets a fresh device.
  void SetUp() override {
    fake::install();
    can_vInitBusParams();
    kbase_vReset();
    can_vSetLayerHandlers(3, indication, confirmation);
    std::memset(&ch, 0, sizeof ch);
    g_seen.clear();
    g_bytes.clear();
  }
  // The layers are closed while the fake is still installed, because closing a channel may call
  // into it.
  void TearDown() override {
    can_vDeactivateAll();
    kbase_close();
    kbase_vReset();
    fake::uninstall();
  }
  // Uses the same layer number, 3, under which SetUp registered the handlers, so frames with 0x7E8
  // end up in g_seen. Clearing the calls keeps the set-up out of later checks. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void openCan() {
    ASSERT_TRUE(can_bInit(&ch));
    ASSERT_TRUE(can_insertRxID(3, &ch, 0x7E8));
    fake::device().calls.clear();
  }
  // The time-outs of the reads since the last look.
  std::vector<unsigned long> reads() {
    std::vector<unsigned long> out;
    // fakeRead records channel and time-out in this order, so args[1] is the time-out.
    for (const fake::Call& c : fake::device().calls) {
      if (c.name == "Read") out.push_back(c.args[1]);
    }
    fake::device().calls.clear();
    return out;
  }
  // The reads since the last look, each as "can <time-out>" or "kline
  // <time-out>" by the channel it read.
  std::vector<std::string> channelReads() {
    std::vector<std::string> out;
    for (const fake::Call& c : fake::device().calls) {
      if (c.name != "Read") continue;
      // The fake gives each connect its own id, so the two channels can be told apart. A read on
      // any other channel shows up as "?" in the failed comparison instead of being lost.
      const char* which = c.args[0] == kbase.channel ? "kline" : c.args[0] == can_aController[0].deviceChannel ? "can" : "?";
      out.push_back(std::string(which) + " " + std::to_string(c.args[1]));
    }
    fake::device().calls.clear();
    return out;
  }
  PROT_CHANNEL ch{};
};

// Each row checks two things together: the wait handed back for the socket poll and the reads made
// on the device. With work on CAN, an offer of 5000 turns into one read with time-out 1 and 0
// comes back; an offer of 600 comes back whole and the device is not read. A result of 0 without a
// read means that something waits to be sent or started, so nobody may rest.
TEST_F(J2534WaitTest, WhenTheRestReadsTheDevice) {
  struct Case {
    const char* what;
    bool can, kline;
    uint8_t rest;
    bool frameToSend, klineRequest;
    int64_t offered, socketWait;
    std::vector<std::string> reads;
  };
  constexpr uint8_t idle = PDU_REST_IDLE, work = PDU_REST_WORK, collect = PDU_REST_COLLECT;
  constexpr uint8_t klineWork = PDU_REST_WORK_KLINE, bothWork = PDU_REST_WORK | PDU_REST_WORK_KLINE;
  const Case cases[] = {
      {"no channel: all of it in the socket poll", false, false, work, false, false, 5000, 5000, {}},
      {"idle: the socket poll's bound polls the device", true, false, idle, false, false, 5000, 5000, {}},
      {"work under way: a one-millisecond read on CAN", true, false, work, false, false, 5000, 0, {"can 1"}},
      {"without limit, too", true, false, work, false, false, PDU_WAIT_FOREVER, 0, {"can 1"}},
      {"work under way: on the K-line", false, true, klineWork, false, false, 5000, 0, {"kline 1"}},
      {"work said to be on the other bus: the one channel open", false, true, work, false, false, 5000, 0,
       {"kline 1"}},
      {"both channels, work on CAN: on CAN", true, true, work, false, false, 5000, 0, {"can 1"}},
      {"both channels, work on the K-line only: on the K-line", true, true, klineWork, false, false, 5000, 0,
       {"kline 1"}},
      {"both channels, work on both: on CAN", true, true, bothWork, false, false, 5000, 0, {"can 1"}},
      {"both channels without limit", true, true, bothWork, false, false, PDU_WAIT_FOREVER, 0, {"can 1"}},
      {"both channels idle: the socket poll", true, true, idle, false, false, 5000, 5000, {}},
      {"both channels, only collected: the device is left unread", true, true, collect, false, false, 900, 900, {}},
      {"both channels, deadline nearer than the read's unit", true, true, bothWork, false, false, 600, 600, {}},
      {"deadline nearer than the read's unit: the socket poll", true, false, work, false, false, 600, 600, {}},
      {"a frame waits to be sent: no rest", true, false, idle, true, false, 5000, 0, {}},
      {"a K-line initialisation waits: no rest", false, true, idle, false, true, 5000, 0, {}},
      {"both channels, a K-line initialisation waits: no rest", true, true, work, false, true, 5000, 0, {}},
      {"frames only collected: the device is left unread", true, false, collect, false, false, 900, 900, {}},
      {"collecting, but a frame waits to be sent: no rest", true, false, collect, true, false, 900, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest has already run SetUp once before the first row and runs TearDown after the last, so
    // this order keeps the two paired.
    TearDown();  // each case on a fresh device
    SetUp();
    if (c.can) openCan();
    if (c.kline) {
      ASSERT_EQ(kbase_open(), 0);
    }
    if (c.frameToSend) {
      const uint8_t data[1] = {0x3E};
      // The result is asserted because without an accepted request the row would only repeat the
      // idle case.
      ASSERT_EQ(can_ubDataReq(0, 3, 0, 0x7E0, data, 1, &ch, 0), 0);
    }
    // The callback does nothing: the request only has to be pending when the rest is decided.
    if (c.klineRequest) kbase_RequestFastInit([](uint8_t, int32_t) {});
    // Called only to discard what was recorded so far, including the calls made by kbase_open().
    reads();
    // Starts at 0 so that the -1 expected below proves the call has written it.
    int fd = 0;
    EXPECT_EQ(can_llWaitForDevice(c.offered, c.rest, &fd), c.socketWait);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(channelReads(), c.reads);
  }
}

// With both channels open the rest waits on one; the other's message is
// taken by the pass right after the rest, without a wait of its own, and
// the rest after that waits again: no message stays in the device for more
// than one rest.
TEST_F(J2534WaitTest, WithBothChannelsTheOtherOneIsReadInThePassAfterTheRest) {
  // Unlike in the table test, the channels stay open across both rows, so the second row also
  // shows that the first left nothing behind.
  openCan();
  ASSERT_EQ(kbase_open(), 0);
  kbase_vSetByteCallbacks(byteCallback, nullptr);
  struct Case {
    const char* what;
    uint8_t rest;
    const char* waitedOn;
  };
  const Case cases[] = {
      {"work on CAN: a K-line byte comes during the CAN wait", PDU_REST_WORK | PDU_REST_WORK_KLINE, "can 1"},
      {"work on the K-line only: a CAN frame comes during the K-line wait", PDU_REST_WORK_KLINE, "kline 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for both rows, so what the first one received has to be removed by hand.
    g_seen.clear();
    g_bytes.clear();
    // Each message goes into the queue of its own channel. From the shared queue, the channel
    // waited on could take the other one's message.
    fake::device().channelReads[kbase.channel].push_back(fake::klineMessage({0x55}, 0, 100));
    fake::device().channelReads[can_aController[0].deviceChannel].push_back(
        fake::canMessage(0x7E8, {0x02, 0x7E, 0x00}, false));
    channelReads();
    int fd = 0;
    EXPECT_EQ(can_llWaitForDevice(5000, c.rest, &fd), 0);
    EXPECT_EQ(channelReads(), std::vector<std::string>{c.waitedOn});
    EXPECT_TRUE(g_seen.empty());  // the rest's message is kept for the task
    EXPECT_TRUE(g_bytes.empty());
    // One of these two tasks hands over the message the rest kept, the other reads its channel
    // itself. Which one does which swaps between the rows.
    can_vTask();
    kbase_vTask();
    EXPECT_EQ(g_seen, std::vector<uint32_t>{0x7E8});
    EXPECT_EQ(g_bytes, std::vector<uint8_t>{0x55});
    // The channel the rest waited on was not read again; the other once, at once.
    const std::string other = std::string(c.waitedOn) == "can 1" ? "kline 0" : "can 0";
    // The whole list is compared, so a second read on either channel would fail here as well.
    EXPECT_EQ(channelReads(), std::vector<std::string>{other});
  }
}

TEST_F(J2534WaitTest, TheMessageTheRestReadIsTheNextTasksOne) {
  openCan();
  // Two messages, so that the kept one can be told from one freshly read: if the task read the
  // device first, the second would show up too early or a read would be recorded.
  fake::device().reads.push_back(fake::canMessage(0x7E8, {0x02, 0x7E, 0x00}, false));
  fake::device().reads.push_back(fake::canMessage(0x7E8, {0x03}, false));
  int fd = 0;
  can_llWaitForDevice(5000, true, &fd);
  EXPECT_TRUE(g_seen.empty());  // kept, not handled
  EXPECT_EQ(reads(), std::vector<unsigned long>{1});
  // Taken after the rest, so the increase by one checked below belongs to the task that handles
  // the kept message and not to the read that fetched it.
  const uint32_t traffic = PDU_ulDeviceTraffic;
  can_vTask();
  EXPECT_EQ(g_seen, std::vector<uint32_t>{0x7E8});
  EXPECT_EQ(PDU_ulDeviceTraffic, traffic + 1);
  EXPECT_EQ(reads(), std::vector<unsigned long>{});  // the task did not read again
  can_vTask();  // the next one reads the device itself, without waiting
  EXPECT_EQ(g_seen.size(), 2u);
  // Time-out 0 shows that a task never waits on its own; only the rest does.
  EXPECT_EQ(reads(), std::vector<unsigned long>{0});
}

// The rest takes the only queued message, so after reopening the device has nothing to deliver.
// 0x7E8 is registered again by openCan(), so a frame that had survived the closing would reach
// g_seen.
TEST_F(J2534WaitTest, AKeptMessageIsDroppedWithItsChannel) {
  openCan();
  fake::device().reads.push_back(fake::canMessage(0x7E8, {0x01}, false));
  int fd = 0;
  can_llWaitForDevice(5000, true, &fd);
  can_vDeactivateAll();
  openCan();
  can_vTask();
  EXPECT_TRUE(g_seen.empty());
}

// The K-line counterpart of the CAN test above. With a single channel open the shared queue is
// enough.
TEST_F(J2534WaitTest, TheKLineByteTheRestReadIsTheNextTasksOne) {
  ASSERT_EQ(kbase_open(), 0);
  kbase_vSetByteCallbacks(byteCallback, nullptr);
  fake::device().reads.push_back(fake::klineMessage({0x55}, 0, 100));
  int fd = 0;
  can_llWaitForDevice(5000, true, &fd);
  // The byte has left the device's queue by now but must not reach the callback before the task
  // runs.
  EXPECT_TRUE(g_bytes.empty());
  const uint32_t traffic = PDU_ulDeviceTraffic;
  kbase_vTask();
  EXPECT_EQ(g_bytes, std::vector<uint8_t>{0x55});
  EXPECT_EQ(PDU_ulDeviceTraffic, traffic + 1);
}

}  // namespace
