// The Vector device half over a scripted XL library: device opening, the
// records it sends and reads, bit timing and bus parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vxl/xl_api.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/vector/xl_bit_timing.h"
#include "protocol_server/vector/xl_device.h"
#include "tests/vector/fake_xl.h"

namespace {

// The engine's time source, registered at 1000000 counts a second: one count is one microsecond.
// Time stands still unless a test changes it, so time-outs do not depend on the machine's speed.
int64_t g_counter = 0;
int64_t counter() { return g_counter; }

// What a layer was given for one received frame. The bytes are copied, so the checks need not rely
// on the frame after the callback returns.
struct Seen {
  uint8_t flags;
  std::vector<uint8_t> data;
  uint32_t deviceTime;
};
std::vector<Seen> g_received;
int g_confirmed = 0;
std::vector<uint8_t> g_confirmedFlags;
std::vector<uint32_t> g_confirmedDeviceTimes;

void indication(PROT_CHANNEL*, const CAN_FRAME* f) {
  g_received.push_back({f->flags, std::vector<uint8_t>(f->data, f->data + f->length), f->deviceTime});
}
void confirmation(PROT_CHANNEL*, const CAN_FRAME* f) {
  ++g_confirmed;
  g_confirmedFlags.push_back(f->flags);
  g_confirmedDeviceTimes.push_back(f->deviceTime);
}

// Builds a receive record with every field not named here zero, the time stamp included. All data
// bytes get the fill, even those beyond the DLC, so a wrong length shows in the size of the
// received data. Echo records are built with it too, which relies on the receive and the
// transmit-confirmation members having the same layout.
XLcanRxEvent fdEvent(uint16_t tag, uint32_t id, uint32_t flags, uint8_t dlc, uint8_t fill = 0x11) {
  XLcanRxEvent event;
  std::memset(&event, 0, sizeof event);
  event.tag = tag;
  event.tagData.canRxOkMsg.canId = id;
  event.tagData.canRxOkMsg.msgFlags = flags;
  event.tagData.canRxOkMsg.dlc = dlc;
  std::memset(event.tagData.canRxOkMsg.data, fill, sizeof event.tagData.canRxOkMsg.data);
  return event;
}

class VectorDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh object drops the scripts and records of the test before.
    g_xl = FakeXl{};
    g_received.clear();
    g_confirmed = 0;
    g_confirmedFlags.clear();
    g_confirmedDeviceTimes.clear();
    XL_ulRunFlag = 1;
    // The source comes first, then its frequency, then the first time reading; the engine would
    // otherwise start from a time of another clock.
    TIMER_vSetCounterSource(counter, 1000000);
    TIMER_vReadFrequency();
    g_counter = 1000;
    TIMER_ulUpdateNow();
    std::memset(&ch, 0, sizeof ch);
    // The handlers are registered under 3, the number that open() and queue() pass as well.
    can_vSetLayerHandlers(3, indication, confirmation);
  }
  void TearDown() override {
    // The controllers are shut down while the test's clock still runs; then the counter is taken
    // away so that no later test depends on it.
    can_vDeactivateAll();
    TIMER_vSetCounterSource(nullptr, 0);
    TIMER_vReadFrequency();
  }
  // Opens a device with one CAN channel and starts the engine's controllers.
  void open(bool v4 = true) {
    g_xl.addChannel(1001, true);
    g_xl.noV4 = !v4;
    ASSERT_EQ(XL_ubOpenDevice(nullptr), 0);
    can_vInitBusParams();
    ASSERT_TRUE(can_bInit(&ch));
    ASSERT_TRUE(can_insertRxID(3, &ch, 0x7E8));
    // Forgets the calls made while opening. The lists of versions, bit rates and FD configurations
    // are kept, so tests can still check what the start configured.
    g_xl.calls.clear();
  }
  // Only queues the frame; it reaches the library in a later can_vTask().
  void queue(std::vector<uint8_t> data, uint8_t extended = 0, uint8_t fd = 0) {
    ASSERT_EQ(0, can_ubDataReq(extended, 3, 0, 0x7E0, data.data(), static_cast<uint8_t>(data.size()), &ch, 0, fd));
  }

  PROT_CHANNEL ch{};
};

// The expected values are prescaler, quanta up to the sample point, quanta after it and jump
// width. For 500000 bit/s the clock gives 160 cycles a bit: prescaler 4 leaves 40 quanta, 80 % of
// them are 32, 8 remain, and 15 % of 40 is 6. Rates and sample points that cannot be met give four
// zeros.
TEST(VectorBitTiming, TableForAn80MHzClock) {
  struct Case {
    uint32_t rate, sample, sjw;
    bool data;
    uint32_t expected[4];
  };
  const Case cases[] = {
      {1000000, 80, 15, false, {2, 32, 8, 6}},  {500000, 80, 15, false, {4, 32, 8, 6}},
      {250000, 80, 15, false, {8, 32, 8, 6}},   {83333, 80, 15, false, {16, 48, 12, 9}},
      {2000000, 80, 15, false, {1, 32, 8, 6}},  {5000000, 80, 15, false, {1, 13, 3, 2}},
      {5000000, 80, 15, true, {1, 13, 3, 2}},   {2000000, 80, 15, true, {1, 32, 8, 6}},
      {500000, 87, 15, false, {0, 0, 0, 0}},    {0, 80, 15, false, {0, 0, 0, 0}},
      {1, 100, 15, false, {0, 0, 0, 0}},        {500000, 180, 15, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so the zeros of a refused case must be written by the call itself.
    uint32_t got[4];
    XL_vCalcBitTiming(c.rate, c.sample, c.sjw, c.data ? XL_bCheckDataTiming : XL_bCheckNominalTiming, &got[0],
                      &got[1], &got[2], &got[3]);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 4), std::vector<uint32_t>(c.expected, c.expected + 4))
        << c.rate << " bit/s, sample point " << c.sample;
  }
}

// Up to 8 the code equals the length. The last entry, 13, is no CAN FD length and comes back
// unchanged.
TEST(VectorBitTiming, LengthCodes) {
  const uint8_t lengths[] = {0, 8, 12, 16, 20, 24, 32, 48, 64, 13};
  const uint8_t codes[] = {0, 8, 9, 10, 11, 12, 13, 14, 15, 13};
  for (size_t i = 0; i < sizeof lengths; ++i) EXPECT_EQ(CAN_ubLengthToDlc(lengths[i]), codes[i]);
}

// Serial 5 has no CAN and is passed over when no device is named, so the second channel, mask 2,
// is taken. Serial 9 is the third channel, mask 4. A serial must match exactly: a trailing blank
// is refused like an unknown number.
TEST_F(VectorDeviceTest, FirstCanChannelOfTheGivenDevice) {
  g_xl.addChannel(5, false);
  g_xl.addChannel(7, true);
  g_xl.addChannel(9, true);
  ASSERT_EQ(XL_ubOpenDevice("9"), 0);
  EXPECT_EQ(XL_aDevice[0].accessMask, 4u);
  ASSERT_EQ(XL_ubOpenDevice(nullptr), 0);
  EXPECT_EQ(XL_aDevice[0].accessMask, 2u);
  EXPECT_EQ(XL_ubOpenDevice("11"), 4);
  EXPECT_EQ(XL_ubOpenDevice("9 "), 4);
  EXPECT_EQ(XL_aDevice[1].portHandle, XL_INVALID_PORTHANDLE);
}

TEST_F(VectorDeviceTest, Version3WhenVersion4IsNotOffered) {
  open(false);
  // Version 4 is tried first, and 3 only after its refusal.
  EXPECT_EQ(g_xl.openVersions, (std::vector<uint32_t>{4, 3}));
  EXPECT_FALSE(can_bFdFrames(&ch));
  // Engine start configured 500 kbit/s through the classic call.
  EXPECT_EQ(g_xl.bitrates, (std::vector<uint32_t>{500000}));
  EXPECT_TRUE(g_xl.fdConfs.empty());
  queue({1, 2, 3}, 1);
  can_vTask();
  ASSERT_EQ(g_xl.classicSent.size(), 1u);
  EXPECT_EQ(g_xl.classicSent[0].tag, XL_TRANSMIT_MSG);
  // Bit 31 of the identifier word marks the 29-bit format.
  EXPECT_EQ(g_xl.classicSent[0].tagData.msg.id, 0x800007E0u);
  EXPECT_EQ(g_xl.classicSent[0].tagData.msg.dlc, 3);
}

TEST_F(VectorDeviceTest, Version4RecordsOut) {
  open();
  EXPECT_TRUE(can_bFdFrames(&ch));
  ASSERT_EQ(g_xl.fdConfs.size(), 1u);
  const XLcanFdConf& conf = g_xl.fdConfs[0];
  // The segment before the sample point is 31, not 32, because the synchronisation quantum is
  // counted apart. With no data rate asked for, the data phase gets the arbitration values.
  EXPECT_EQ(std::vector<uint32_t>({conf.arbitrationBitRate, conf.sjwAbr, conf.tseg1Abr, conf.tseg2Abr,
                                   conf.dataBitRate, conf.sjwDbr, conf.tseg1Dbr, conf.tseg2Dbr}),
            std::vector<uint32_t>({500000, 6, 31, 8, 500000, 6, 31, 8}));
  queue(std::vector<uint8_t>(16, 0x42), 1, 1);
  can_vTask();
  ASSERT_EQ(g_xl.fdSent.size(), 1u);
  const XLcanTxEvent& tx = g_xl.fdSent[0];
  EXPECT_EQ(tx.tag, XL_CAN_EV_TAG_TX_MSG);
  EXPECT_EQ(tx.transId, 3);
  EXPECT_EQ(tx.tagData.canId, 0x800007E0u);
  EXPECT_EQ(tx.tagData.msgFlags, XL_CAN_FLAG_EDL);  // no data-phase rate asked for: no switch
  // Sixteen bytes have length code 10.
  EXPECT_EQ(tx.tagData.dlc, 10);
}

TEST_F(VectorDeviceTest, ReceivedRecordsAreCheckedBeforeUse) {
  open();
  g_xl.fdEvents = {fdEvent(XL_CAN_EV_TAG_RX_OK, 0x7E8, XL_CAN_FLAG_EDL | XL_CAN_FLAG_BRS, 13),
                   fdEvent(XL_CAN_EV_TAG_RX_OK, 0x7E8, 0, 12),     // classic: 8 bytes whatever the DLC
                   fdEvent(XL_CAN_EV_TAG_RX_OK, 0x7E8, XL_CAN_FLAG_EDL, 200),  // no frame
                   fdEvent(0x123, 0x7E8, 0, 8)};                   // another event
  // One pass for each record, the dropped ones included.
  for (int i = 0; i < 4; ++i) can_vTask();
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].flags, CAN_FLAG_FD | CAN_FLAG_BRS);
  // Length code 13 stands for 32 bytes in an FD frame.
  EXPECT_EQ(g_received[0].data.size(), 32u);
  EXPECT_EQ(g_received[1].flags, 0);
  EXPECT_EQ(g_received[1].data.size(), 8u);
}

TEST_F(VectorDeviceTest, ClassicReceiveLimitsTheLengthAndIgnoresOtherEvents) {
  open(false);
  XLevent frame{};
  frame.tag = XL_RECEIVE_MSG;
  frame.tagData.msg.id = 0x7E8;
  frame.tagData.msg.dlc = 0x10F;  // only the low byte counts, and a classic frame holds 8
  XLevent other{};
  other.tag = 4;
  // The other event comes first: ignoring it must not cost the frame behind it.
  g_xl.classicEvents = {other, frame};
  can_vTask();
  can_vTask();
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].data.size(), 8u);
}

namespace {
// The device's echo of the frame 7E0 01 02 03 that queue({1, 2, 3}) sends.
XLcanRxEvent echoOf123() {
  // Only the first three bytes are replaced. Those beyond the DLC keep the fill and must not stop
  // the echo from matching.
  XLcanRxEvent echo = fdEvent(XL_CAN_EV_TAG_TX_OK, 0x7E0, 0, 3);
  echo.tagData.canTxOkMsg.data[0] = 1;
  echo.tagData.canTxOkMsg.data[1] = 2;
  echo.tagData.canTxOkMsg.data[2] = 3;
  return echo;
}
}  // namespace

TEST_F(VectorDeviceTest, EchoConfirmsTheSentFrame) {
  open();
  queue({1, 2, 3});
  // The frame must have been sent before its echo is read, so this pass comes before the event is
  // scripted.
  can_vTask();
  XLcanRxEvent echo = echoOf123();
  g_xl.fdEvents = {echo};
  can_vTask();
  EXPECT_EQ(g_confirmed, 1);
  // An echo confirms a frame and is not also delivered as a received one.
  EXPECT_TRUE(g_received.empty());
}

// The records' stamps (nanoseconds since activation) keep the bus order,
// which the order they are read in may not: they reach the layers in
// microseconds, with each frame and each confirmation.
TEST_F(VectorDeviceTest, TheDevicesStampsComeWithFramesAndConfirmations) {
  open();
  queue({1, 2, 3});
  can_vTask();
  XLcanRxEvent echo = echoOf123();
  echo.timeStamp = 5000000;
  XLcanRxEvent answer = fdEvent(XL_CAN_EV_TAG_RX_OK, 0x7E8, 0, 8);
  // Earlier than the echo's stamp although it is read later. The 999 ns show the rounding: 4000999
  // ns become 4000 microseconds.
  answer.timeStamp = 4000999;
  g_xl.fdEvents = {echo, answer};
  can_vTask();
  can_vTask();
  ASSERT_EQ(g_confirmedDeviceTimes, std::vector<uint32_t>{5000});
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].deviceTime, 4000u);
}

TEST_F(VectorDeviceTest, TheStampsOfClassicRecordsComeWithTheirFrames) {
  open(false);
  XLevent frame{};
  frame.tag = XL_RECEIVE_MSG;
  frame.tagData.msg.id = 0x7E8;
  frame.tagData.msg.dlc = 8;
  frame.timeStamp = 7000000;
  g_xl.classicEvents = {frame};
  can_vTask();
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].deviceTime, 7000u);
}

// The XL records carry the identifier's format in the identifier word: an
// echo confirms only the frame of its own format.
TEST_F(VectorDeviceTest, EchoConfirmsOnlyTheFrameOfItsIdentifierFormat) {
  open();
  // Both frames have the same number and data, so only the identifier format tells them apart.
  queue({1, 2, 3}, 0);
  queue({1, 2, 3}, 1);
  can_vTask();
  can_vTask();
  XLcanRxEvent echo = fdEvent(XL_CAN_EV_TAG_TX_OK, 0x7E0 | XL_CAN_EXT_MSG_ID, 0, 3);
  std::memcpy(echo.tagData.canTxOkMsg.data, "\x01\x02\x03", 3);
  g_xl.fdEvents = {echo, echo};  // the 11-bit frame's echo is lost; the second equals nothing sent
  can_vTask();
  can_vTask();
  EXPECT_EQ(g_confirmed, 1);
  EXPECT_EQ(g_confirmedFlags, std::vector<uint8_t>{CAN_FLAG_29BIT});
  // The 11-bit frame is still waiting for its echo.
  EXPECT_EQ(can_ulOutstanding(&can_aController[0]), 1u);
}

// The serving loop rests only after a pass that moved nothing; every frame
// the device took and every event read must count, or received frames wait
// for the idle poll one by one.
TEST_F(VectorDeviceTest, FramesTakenAndEventsReadCountAsDeviceTraffic) {
  open();
  // The counter runs on from test to test, so only differences from here are compared.
  const uint32_t start = PDU_ulDeviceTraffic;
  can_vTask();  // nothing to send, nothing to read
  EXPECT_EQ(PDU_ulDeviceTraffic, start);
  queue({1});
  // One refusal; with the script then empty, the next offer succeeds.
  g_xl.transmitResults = {XL_STATUS_TX_QUEUE_FULL};
  can_vTask();  // refused: nothing moved
  EXPECT_EQ(PDU_ulDeviceTraffic, start);
  can_vTask();  // taken
  EXPECT_EQ(PDU_ulDeviceTraffic, start + 1);
  g_xl.fdEvents = {fdEvent(0x123, 0x7E8, 0, 8), fdEvent(XL_CAN_EV_TAG_RX_OK, 0x7E8, XL_CAN_FLAG_EDL, 200)};
  can_vTask();  // an event of another kind
  can_vTask();  // a record that is no frame
  // One frame taken and two events read, though neither event reached a layer.
  EXPECT_EQ(PDU_ulDeviceTraffic, start + 3);
}

TEST_F(VectorDeviceTest, TheRestWaitsOnThePortsNotificationWhereTheDriverGivesOne) {
  struct Case {
    const char* what;
    XLhandle notification;
    uint8_t rest;
    bool frameToSend;
    int64_t socketWait;
    int wakeFd;
  };
  constexpr uint8_t idle = PDU_REST_IDLE, work = PDU_REST_WORK, collect = PDU_REST_COLLECT;
  const Case cases[] = {
      {"notification: the socket poll also waits on it", 9, work, false, 5000, 9},
      {"notification, idle: the same", 9, idle, false, 5000, 9},
      {"a frame waits to be sent: no rest", 9, work, true, 0, -1},
      {"no notification, work under way: the device is polled", -1, work, false, 0, -1},
      {"no notification, idle: the socket poll's bound polls it", -1, idle, false, 5000, -1},
      {"frames only collected: not woken for each", 9, collect, false, 5000, -1},
      {"collecting without notification: the same", -1, collect, false, 5000, -1},
      {"collecting, but a frame waits to be sent: no rest", 9, collect, true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework's own TearDown() after the test closes the last case.
    TearDown();  // each case on a fresh device
    SetUp();
    // Set after SetUp(), which replaces g_xl, and before the device is opened.
    g_xl.notification = c.notification;
    open();
    if (c.frameToSend) queue({1});
    // Starts at a valid descriptor number, so the expected -1 has to be written by the call.
    int fd = 0;
    // 5000 is the longest wait offered. The result is how long the socket poll may sleep, 0
    // meaning not at all, and fd is what it should watch besides.
    EXPECT_EQ(can_llWaitForDevice(5000, c.rest, &fd), c.socketWait);
    EXPECT_EQ(fd, c.wakeFd);
  }
}

TEST_F(VectorDeviceTest, RefusedFrameIsOfferedAgainThenGivenUp) {
  open();
  // More refusals than the test has passes, so no frame is accepted by accident.
  g_xl.transmitResults.assign(1000, XL_STATUS_TX_QUEUE_FULL);
  queue({1});
  queue({2});
  for (int i = 0; i < 5; ++i) can_vTask();
  EXPECT_EQ(g_xl.count("transmitEx"), 5);
  // The first frame keeps its place: the second is not offered while the first is being refused.
  for (const XLcanTxEvent& tx : g_xl.fdSent) EXPECT_EQ(tx.tagData.data[0], 1);
  // One microsecond past the limit.
  g_counter += CAN_ECHO_TIMEOUT_US + 1;
  can_vTask();  // given up: the next frame is next
  g_xl.transmitResults.clear();
  can_vTask();
  EXPECT_EQ(g_xl.fdSent.back().tagData.data[0], 2);
  // Neither giving a frame up nor handing one to the device confirms it; that takes an echo.
  EXPECT_EQ(g_confirmed, 0);
}

TEST_F(VectorDeviceTest, LostDeviceClearsTheRunFlagAndSendsNothingMore) {
  open();
  g_xl.transmitResults = {XL_STATUS_DEVICE_LOST};
  queue({1});
  can_vTask();
  EXPECT_EQ(XL_ulRunFlag, 0u);
  EXPECT_FALSE(XL_bRunning());
  // Equal indexes mean that no frame is waiting for an echo, so the one in hand when the device
  // was lost does not count as sent.
  EXPECT_EQ(can_aController[0].sendIndex, can_aController[0].confirmIndex);  // not reported as sent
}

TEST_F(VectorDeviceTest, BusParameters) {
  open();
  // Starting from the applied values makes each later request differ only in the fields changed
  // here.
  CAN_BUS_PARAMS params = can_aController[0].applied;
  EXPECT_EQ(setBusParams(&can_aController[0], &params), 1);
  EXPECT_TRUE(g_xl.calls.empty());  // equal: discarded
  params.fdSamplePoint = 75;
  params.fdBaudrate = 2000000;
  EXPECT_EQ(setBusParams(&can_aController[0], &params), 1);
  // Active: deactivated, configured and activated again.
  EXPECT_EQ(g_xl.calls, (std::vector<std::string>{"deactivate", "fdconf", "activate"}));
  EXPECT_EQ(g_xl.fdConfs.back().dataBitRate, 2000000u);
  // 80 MHz over 2000000 bit/s gives 40 quanta; the 30 up to the sample point include the
  // synchronisation quantum, which leaves 29.
  EXPECT_EQ(g_xl.fdConfs.back().tseg1Dbr, 29u);  // 30 quanta of 40: 75 %
  g_xl.calls.clear();
  params.samplePoint = 87;  // no timing fits 500 kbit/s
  EXPECT_EQ(setBusParams(&can_aController[0], &params), 0);
  // The timing is worked out before the channel is touched, so a refused request leaves it on the
  // bus.
  EXPECT_TRUE(g_xl.calls.empty());
  CAN_BUS_PARAMS other = can_aController[1].applied;
  other.baudrate = 250000;
  EXPECT_EQ(setBusParams(&can_aController[1], &other), 1);
  // For this controller the flush is the only driver call, yet the new rate is stored.
  EXPECT_EQ(g_xl.calls, (std::vector<std::string>{"flush"}));
  const uint32_t stored = can_aController[1].applied.baudrate;  // a packed field: copied first
  EXPECT_EQ(stored, 250000u);
}

}  // namespace
