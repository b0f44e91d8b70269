// The CAN controller layer over a scripted PassThru device.
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/can_bus_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/timer.h"
#include "tests/controller/fake_passthru.h"

namespace {

int64_t g_counter = 0;
int64_t counter() { return g_counter; }
void advanceUs(int64_t us) {
  g_counter += us;
  TIMER_ulUpdateNow();
}

struct Seen {
  PROT_CHANNEL* channel;
  uint32_t id;
  std::vector<uint8_t> data;
  uint32_t deviceTime;
};
std::vector<Seen> g_ind;
std::vector<Seen> g_con;
std::vector<Seen> g_monitor;

void indication(PROT_CHANNEL* ch, const CAN_FRAME* f) {
  g_ind.push_back({ch, f->identifier, std::vector<uint8_t>(f->data, f->data + f->length), f->deviceTime});
}
void confirmation(PROT_CHANNEL* ch, const CAN_FRAME* f) {
  g_con.push_back({ch, f->identifier, std::vector<uint8_t>(f->data, f->data + f->length), f->deviceTime});
}
uint8_t monitorRecord(uint32_t id, const uint8_t* data, uint8_t length, uint8_t direction, uint8_t, uint8_t flags,
                      uint32_t) {
  g_monitor.push_back({nullptr, id | (uint32_t{direction} << 31) | (uint32_t{flags} << 24),
                       std::vector<uint8_t>(data, data + length), 0});
  return 0;
}

class CanControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIMER_vSetCounterSource(counter, 1000000);
    TIMER_vReadFrequency();
    g_counter = 1000;
    TIMER_ulUpdateNow();
    fake::install();
    can_vInitBusParams();
    can_vSetLayerHandlers(1, indication, confirmation);
    can_vSetLayerHandlers(3, indication, confirmation);
    g_ind.clear();
    g_con.clear();
    g_monitor.clear();
    for (PROT_CHANNEL* ch : {&a, &b, &c1}) std::memset(ch, 0, sizeof *ch);
    a.controllerNumber = 0;
    b.controllerNumber = 0;
    c1.controllerNumber = 1;
  }
  void TearDown() override {
    can_vDeactivateAll();
    can_vInitBusParams();
    fake::uninstall();
    TIMER_vSetCounterSource(nullptr, 0);
    TIMER_vReadFrequency();
  }
  fake::Device& dev() { return fake::device(); }
  CAN_CONTROLLER& can1() { return can_aController[0]; }
  void queue(PROT_CHANNEL* ch, uint32_t id, std::vector<uint8_t> data, uint8_t noConfirmation = 0,
             uint8_t extended = 0, uint8_t mark = 0) {
    ASSERT_EQ(0, can_ubDataReq(extended, 1, mark, id, data.data(), static_cast<uint8_t>(data.size()), ch,
                               noConfirmation));
  }

  PROT_CHANNEL a{}, b{}, c1{};
};

TEST_F(CanControllerTest, FirstOpenConnectsAndLastCloseDisconnects) {
  ASSERT_TRUE(can_bInit(&a));
  ASSERT_EQ(dev().count("Connect"), 1);
  const fake::Call& connect = dev().calls[0];
  EXPECT_EQ(connect.args, (std::vector<unsigned long>{1, CAN, CAN_ID_BOTH, 500000}));
  ASSERT_EQ(dev().setConfigs().size(), 1u);
  EXPECT_EQ(dev().setConfigs()[0][0].Parameter, static_cast<unsigned long>(LOOPBACK));
  EXPECT_EQ(dev().setConfigs()[0][0].Value, 1u);
  ASSERT_EQ(dev().count("StartMsgFilter"), 2);
  EXPECT_EQ(dev().calls[2].args[3], 0u);             // 11-bit mask
  EXPECT_EQ(dev().calls[3].args[3], CAN_29BIT_ID);   // 29-bit mask
  EXPECT_EQ(dev().calls[3].args[6], 0u);             // no flow-control message

  ASSERT_TRUE(can_bInit(&b));
  EXPECT_EQ(dev().count("Connect"), 1);
  ASSERT_TRUE(can_bDeinit(&a));
  EXPECT_EQ(dev().count("Disconnect"), 0);
  ASSERT_TRUE(can_bDeinit(&b));
  EXPECT_EQ(dev().count("Disconnect"), 1);
  EXPECT_EQ(can1().deviceChannel, CAN_NO_DEVICE_CHANNEL);
}

TEST_F(CanControllerTest, BothControllersAndRangeCheck) {
  PROT_CHANNEL both{};
  both.controllerNumber = CAN_BOTH_CONTROLLERS;
  EXPECT_TRUE(can_bInit(&both));
  EXPECT_EQ(can_aController[0].refCount, 1);
  EXPECT_EQ(can_aController[1].refCount, 1);
  // Can2 is counted but gets no device channel of its own.
  EXPECT_EQ(dev().count("Connect"), 1);
  EXPECT_FALSE(can_bInitInternal(2));
  EXPECT_FALSE(can_bDeinitInternal(5));
  EXPECT_TRUE(can_bDeinit(&both));
  EXPECT_EQ(can_aController[1].refCount, 0);
  PROT_CHANNEL bad{};
  bad.controllerNumber = 7;
  EXPECT_EQ(can_pChannelController(&bad), nullptr);
  EXPECT_EQ(1, can_ubDataReq(0, 1, 0, 0x7E0, nullptr, 0, &bad, 0));
  EXPECT_EQ(can_pChannelController(&both), &can_aController[0]);
}

TEST_F(CanControllerTest, ActivationFailures) {
  dev().connectResult = ERR_CHANNEL_IN_USE;
  EXPECT_EQ(can_Activate(&can1(), 1), 255);
  EXPECT_EQ(can1().deviceChannel, CAN_NO_DEVICE_CHANNEL);
  dev().connectResult = STATUS_NOERROR;
  dev().ioctlResult[SET_CONFIG] = ERR_FAILED;  // LOOPBACK refused
  EXPECT_EQ(can_Activate(&can1(), 1), 255);
  EXPECT_EQ(dev().count("Disconnect"), 1);
  EXPECT_EQ(can1().deviceChannel, CAN_NO_DEVICE_CHANNEL);
  dev().ioctlResult.clear();
  dev().filterResult = ERR_FAILED;
  EXPECT_EQ(can_Activate(&can1(), 1), 255);
  EXPECT_EQ(dev().count("Disconnect"), 2);
}

TEST_F(CanControllerTest, SendConfirmAndMonitor) {
  can_bInit(&a);
  can_vSetMonitor(0, &b, monitorRecord);
  dev().autoEcho = true;
  queue(&a, 0x7E0, {0x02, 0x10, 0x03});
  queue(&a, 0x18DA10F1, {0x01}, 0, 1, 1);
  can_vTask();  // writes the first, reads its echo
  ASSERT_EQ(dev().writes.size(), 1u);
  EXPECT_EQ(dev().writes[0].data, (std::vector<uint8_t>{0, 0, 0x07, 0xE0, 0x02, 0x10, 0x03}));
  EXPECT_EQ(dev().writes[0].txFlags, 0u);
  ASSERT_EQ(g_con.size(), 1u);
  EXPECT_EQ(g_con[0].channel, &a);
  can_vTask();
  ASSERT_EQ(dev().writes.size(), 2u);
  EXPECT_EQ(dev().writes[1].txFlags, CAN_29BIT_ID);  // 29-bit with the mark bit
  ASSERT_EQ(g_con.size(), 2u);
  ASSERT_EQ(g_monitor.size(), 2u);
  EXPECT_EQ(g_monitor[1].id & 0x7FFFFFFF, 0x18DA10F1u | (uint32_t{CAN_FLAG_29BIT | CAN_FLAG_MARK} << 24));
  EXPECT_EQ(g_monitor[1].id >> 31, CAN_DIR_SENT);
}

// The device hands frames over in an order of its own (behind echoes it
// holds back): its stamps, which keep the bus order, reach the layers with
// each received frame and each confirmation.
TEST_F(CanControllerTest, TheDevicesStampsComeWithFramesAndConfirmations) {
  can_bInit(&a);
  can_insertRxID(1, &a, 0x7E8);
  queue(&a, 0x7E0, {0x02, 0x3E, 0x00});
  can_vTask();
  PASSTHRU_MSG echo = fake::canMessage(0x7E0, {0x02, 0x3E, 0x00}, true);
  echo.Timestamp = 5000;
  PASSTHRU_MSG answer = fake::canMessage(0x7E8, {0x02, 0x7E, 0x00}, false);
  answer.Timestamp = 4000;
  dev().reads.push_back(echo);
  dev().reads.push_back(answer);
  can_vTask();
  can_vTask();
  ASSERT_EQ(g_con.size(), 1u);
  EXPECT_EQ(g_con[0].deviceTime, 5000u);
  ASSERT_EQ(g_ind.size(), 1u);
  EXPECT_EQ(g_ind[0].deviceTime, 4000u);
}

TEST_F(CanControllerTest, NoConfirmationIsConfirmedInTheRingOnly) {
  can_bInit(&a);
  can_vSetMonitor(0, &b, monitorRecord);
  dev().autoEcho = true;
  queue(&a, 0x7DF, {0x02, 0x3E, 0x80}, 1);
  can_vTask();
  EXPECT_TRUE(g_con.empty());
  EXPECT_EQ(g_monitor.size(), 1u);
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
}

TEST_F(CanControllerTest, FramesOfCan2AreNeverSent) {
  can_bInit(&a);
  can_bInit(&c1);
  queue(&c1, 0x123, {1});
  for (int i = 0; i < 3; ++i) can_vTask();
  EXPECT_TRUE(dev().writes.empty());
}

// Echoes come in bus order, which a device with several transmit buffers
// chooses by identifier: each echo confirms the entry it equals, and the
// entries before it wait for their own echoes.
struct EchoOrderCase {
  const char* name;
  std::vector<uint32_t> echoes;     // identifiers of the echoes the device hands back, in that order
  std::vector<uint32_t> confirmed;  // identifiers confirmed to the owners, in that order
  uint32_t outstanding;             // entries still waiting afterwards
};

void PrintTo(const EchoOrderCase& c, std::ostream* os) { *os << c.name; }

class CanEchoOrderTest : public CanControllerTest, public ::testing::WithParamInterface<EchoOrderCase> {};

TEST_P(CanEchoOrderTest, EachEchoConfirmsItsOwnEntry) {
  const EchoOrderCase& c = GetParam();
  can_bInit(&a);
  queue(&a, 0x7E0, {0x02, 0x10, 0x03});
  queue(&b, 0x300, {0xB1});
  queue(&a, 0x740, {0x10, 0x01});
  for (int i = 0; i < 3; ++i) can_vTask();  // all three sent, no echo yet
  const std::vector<uint8_t> data[] = {{0x02, 0x10, 0x03}, {0xB1}, {0x10, 0x01}};
  const uint32_t ids[] = {0x7E0, 0x300, 0x740};
  for (uint32_t id : c.echoes) {
    for (int i = 0; i < 3; ++i) {
      if (ids[i] == id) dev().reads.push_back(fake::canMessage(id, data[i], true));
    }
    can_vTask();
  }
  std::vector<uint32_t> confirmed;
  for (const Seen& s : g_con) confirmed.push_back(s.id);
  EXPECT_EQ(confirmed, c.confirmed);
  EXPECT_EQ(can_ulOutstanding(&can1()), c.outstanding);
  for (const Seen& s : g_con) EXPECT_EQ(s.channel, s.id == 0x300 ? &b : &a);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CanEchoOrderTest,
    ::testing::Values(EchoOrderCase{"InWriteOrder", {0x7E0, 0x300, 0x740}, {0x7E0, 0x300, 0x740}, 0},
                      EchoOrderCase{"LowerIdentifierFirst", {0x300, 0x7E0, 0x740}, {0x300, 0x7E0, 0x740}, 0},
                      EchoOrderCase{"Reversed", {0x740, 0x300, 0x7E0}, {0x740, 0x300, 0x7E0}, 0},
                      EchoOrderCase{"FirstEchoStillToCome", {0x300, 0x740}, {0x300, 0x740}, 1},
                      EchoOrderCase{"MiddleEchoStillToCome", {0x740, 0x7E0}, {0x740, 0x7E0}, 1},
                      EchoOrderCase{"EchoOfNothingSent", {0x7E0, 0x7E0}, {0x7E0}, 2}),
    [](const ::testing::TestParamInfo<EchoOrderCase>& row) { return std::string(row.param.name); });

TEST_F(CanControllerTest, EntryBeforeAConfirmedOneIsGivenUpOnlyByItsOwnTimeOut) {
  can_bInit(&a);
  queue(&a, 0x100, {1});
  queue(&a, 0x200, {2});
  can_vTask();
  can_vTask();  // both sent, no echo yet
  dev().reads.push_back(fake::canMessage(0x200, {2}, true));  // the first echo is lost
  can_vTask();
  ASSERT_EQ(g_con.size(), 1u);
  EXPECT_EQ(g_con[0].id, 0x200u);
  EXPECT_EQ(can_ulOutstanding(&can1()), 1u);  // 0x100 still waits; 0x200 holds no entry
  advanceUs(CAN_ECHO_TIMEOUT_US / 2);
  can_vTask();
  EXPECT_EQ(can_ulOutstanding(&can1()), 1u);
  advanceUs(CAN_ECHO_TIMEOUT_US);
  can_vTask();
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
  EXPECT_EQ(g_con.size(), 1u);  // its owner hears nothing: its own time-out ends the transfer
  // A late echo of the entry given up confirms nothing.
  dev().reads.push_back(fake::canMessage(0x100, {1}, true));
  can_vTask();
  EXPECT_EQ(g_con.size(), 1u);
  // Later frames are confirmed as usual.
  dev().autoEcho = true;
  queue(&a, 0x300, {3});
  can_vTask();
  ASSERT_EQ(g_con.size(), 2u);
  EXPECT_EQ(g_con[1].id, 0x300u);
}

// One link's frame whose echo never comes beside another link's long
// transfer, which queues its next frame at each confirmation: the frames
// confirmed behind the lost one hold no ring room, so the transfer runs on
// far past the ring's size while the lost frame waits for its bound.
TEST_F(CanControllerTest, ConfirmedEntriesHoldNoRingRoomBehindALostEcho) {
  can_bInit(&a);
  queue(&a, 0x7E0, {0x02, 0x3E, 0x00});
  can_vTask();  // sent; its echo is lost
  const int frames = 3 * static_cast<int>(CAN_RING_SIZE);
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t> data = {static_cast<uint8_t>(0x20 | (n & 0x0F)), static_cast<uint8_t>(n)};
    queue(&b, 0x7E1, data);
    can_vTask();
    dev().reads.push_back(fake::canMessage(0x7E1, data, true));
    can_vTask();
    ASSERT_EQ(can_ulOutstanding(&can1()), 1u) << "frame " << n;
  }
  ASSERT_EQ(g_con.size(), static_cast<size_t>(frames));
  for (const Seen& s : g_con) EXPECT_EQ(s.channel, &b);
  // The lost one is still waited for, and still confirmed by a late echo.
  dev().reads.push_back(fake::canMessage(0x7E0, {0x02, 0x3E, 0x00}, true));
  can_vTask();
  ASSERT_EQ(g_con.size(), static_cast<size_t>(frames) + 1);
  EXPECT_EQ(g_con.back().channel, &a);
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
}

// An 11-bit and a 29-bit frame with the same number and data: each echo
// confirms the frame of its own identifier format, whichever came first.
TEST_F(CanControllerTest, AnEchoConfirmsOnlyAFrameOfItsIdentifierFormat) {
  can_bInit(&a);
  queue(&a, 0x123, {0x11, 0x22}, 0, 0);
  queue(&b, 0x123, {0x11, 0x22}, 0, 1);
  can_vTask();
  can_vTask();  // both sent
  dev().reads.push_back(fake::canMessage(0x123, {0x11, 0x22}, true, true));  // the 11-bit echo is lost
  can_vTask();
  ASSERT_EQ(g_con.size(), 1u);
  EXPECT_EQ(g_con[0].channel, &b);
  EXPECT_EQ(can_ulOutstanding(&can1()), 1u);
  // Another 29-bit echo equals nothing under way.
  dev().reads.push_back(fake::canMessage(0x123, {0x11, 0x22}, true, true));
  can_vTask();
  EXPECT_EQ(g_con.size(), 1u);
  dev().reads.push_back(fake::canMessage(0x123, {0x11, 0x22}, true, false));
  can_vTask();
  ASSERT_EQ(g_con.size(), 2u);
  EXPECT_EQ(g_con[1].channel, &a);
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
}

TEST_F(CanControllerTest, OverdueEchoTimesOutTheHeadEntry) {
  can_bInit(&a);
  queue(&a, 0x100, {1});
  can_vTask();
  advanceUs(CAN_ECHO_TIMEOUT_US / 2);
  can_vTask();
  EXPECT_EQ(can_ulOutstanding(&can1()), 1u);
  advanceUs(CAN_ECHO_TIMEOUT_US);
  can_vTask();
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
  EXPECT_TRUE(g_con.empty());
  dev().autoEcho = true;
  queue(&a, 0x101, {1});
  can_vTask();
  EXPECT_EQ(g_con.size(), 1u);
}

TEST_F(CanControllerTest, UnrelatedEchoChangesNothing) {
  can_bInit(&a);
  queue(&a, 0x100, {1});
  can_vTask();
  dev().reads.push_back(fake::canMessage(0x100, {9}, true));  // corrupted data
  can_vTask();
  EXPECT_TRUE(g_con.empty());
  EXPECT_EQ(can_ulOutstanding(&can1()), 1u);
}

TEST_F(CanControllerTest, WriteRefusals) {
  can_bInit(&a);
  dev().autoEcho = true;
  // Buffer full: the frame goes out once, one step later.
  dev().writeResults = {ERR_BUFFER_FULL};
  queue(&a, 0x100, {1});
  can_vTask();
  EXPECT_TRUE(dev().writes.empty());
  can_vTask();
  EXPECT_EQ(dev().writes.size(), 1u);
  can_vTask();
  EXPECT_EQ(dev().writes.size(), 1u);
  // A frame the device refuses for good does not block the frames behind it.
  dev().writeResults = {ERR_INVALID_MSG};
  queue(&a, 0x200, {2});
  queue(&a, 0x300, {3});
  can_vTask();
  can_vTask();
  ASSERT_EQ(dev().writes.size(), 2u);
  EXPECT_EQ(dev().writes[1].data[3], 0x00u);
  ASSERT_EQ(g_con.size(), 2u);
  EXPECT_EQ(g_con[1].id, 0x300u);
}

TEST_F(CanControllerTest, RingRefusesMoreThan63OutstandingFramesAndOversizeFrames) {
  can_bInit(&a);
  uint8_t data[8] = {};
  for (int i = 0; i < 63; ++i) ASSERT_EQ(0, can_ubDataReq(0, 1, 0, 0x100, data, 8, &a, 0));
  EXPECT_EQ(1, can_ubDataReq(0, 1, 0, 0x100, data, 8, &a, 0));
  uint8_t big[65] = {};
  can_vResetRing(&can1());
  EXPECT_EQ(1, can_ubDataReq(0, 1, 0, 0x100, big, 65, &a, 0));
}

TEST_F(CanControllerTest, DestroyedChannelGetsNoLateConfirmation) {
  can_bInit(&a);
  queue(&a, 0x100, {1});
  can_vTask();
  can_insertRxID(1, &a, 0x7E8);
  can_vChannelDestroyed(&a);
  dev().reads.push_back(fake::canMessage(0x100, {1}, true));
  dev().reads.push_back(fake::canMessage(0x7E8, {1}, false));
  can_vTask();
  can_vTask();
  EXPECT_TRUE(g_con.empty());
  EXPECT_TRUE(g_ind.empty());
  EXPECT_EQ(can_ulOutstanding(&can1()), 0u);
}

TEST_F(CanControllerTest, ReceivedMessagesOutsideTheFrameFormAreDropped) {
  can_bInit(&a);
  can_insertRxID(1, &a, 0x7E8);
  PASSTHRU_MSG shortMsg = fake::canMessage(0x7E8, {}, false);
  shortMsg.DataSize = 3;
  PASSTHRU_MSG longMsg = fake::canMessage(0x7E8, {1, 2, 3, 4, 5, 6, 7, 8}, false);
  longMsg.DataSize = 13;
  dev().reads = {shortMsg, longMsg, fake::canMessage(0x7E8, {1, 2, 3, 4, 5, 6, 7, 8}, false)};
  for (int i = 0; i < 3; ++i) can_vTask();
  ASSERT_EQ(g_ind.size(), 1u);
  EXPECT_EQ(g_ind[0].data.size(), 8u);
  dev().readNoMessage = true;
  can_vTask();
  EXPECT_EQ(g_ind.size(), 1u);
}

TEST_F(CanControllerTest, ReceiveIdentifiersAndFilterNodes) {
  can_bInit(&a);
  EXPECT_TRUE(can_insertRxID(1, &a, 0x7E8));
  EXPECT_TRUE(can_insertRxID(1, &a, 0x7E8));  // no second entry
  EXPECT_TRUE(can_bRegisterFilters(&a, 1, 0, nullptr, 0, nullptr));  // takes every frame
  dev().reads.push_back(fake::canMessage(0x7E8, {0x01}, false));
  dev().reads.push_back(fake::canMessage(0x123, {0x01}, false, true));
  can_vTask();
  can_vTask();
  ASSERT_EQ(g_ind.size(), 3u);  // 0x7E8 twice (filter node and identifier), 0x123 once
  EXPECT_TRUE(can_removeRxID(&a, 1, 0x7E8));
  EXPECT_FALSE(can_removeRxID(&a, 1, 0x7E8));
  can_vUnregisterFilters(&a, 1);
  dev().reads.push_back(fake::canMessage(0x7E8, {0x01}, false));
  can_vTask();
  EXPECT_EQ(g_ind.size(), 3u);
}

// A 36-byte URID entry read as a filter definition.
std::vector<uint8_t> filterEntry(uint32_t lengthWord, uint32_t idMask, std::vector<uint8_t> dataMask,
                                 uint32_t idPattern, std::vector<uint8_t> dataPattern) {
  std::vector<uint8_t> e(36, 0);
  std::memcpy(&e[8], &lengthWord, 4);
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(idMask >> (24 - 8 * i));
  for (size_t i = 0; i < dataMask.size(); ++i) e[16 + i] = dataMask[i];
  for (int i = 0; i < 4; ++i) e[24 + i] = static_cast<uint8_t>(idPattern >> (24 - 8 * i));
  for (size_t i = 0; i < dataPattern.size(); ++i) e[28 + i] = dataPattern[i];
  return e;
}

TEST_F(CanControllerTest, PassAndBlockFilters) {
  can_bInit(&a);
  // Pass 0x7E0-0x7EF whose first byte is 0x10 (length word 5 = 4 + 1);
  // block 0x7E5; the second node matches 2-byte frames of 0x200 on 3 bytes.
  std::vector<uint8_t> pass = filterEntry(5, 0x7F0, {0xFF}, 0x7E0, {0x10});
  std::vector<uint8_t> block = filterEntry(4, 0x7FF, {}, 0x7E5, {});
  std::vector<uint8_t> three = filterEntry(7, 0x7FF, {0xFF, 0xFF, 0xFF}, 0x200, {1, 2, 3});
  ASSERT_TRUE(can_bRegisterFilters(&a, 3, 1, pass.data(), 1, block.data()));
  ASSERT_TRUE(can_bRegisterFilters(&b, 3, 1, three.data(), 0, nullptr));
  struct Case {
    uint32_t id;
    std::vector<uint8_t> data;
    size_t toA;
    size_t toB;
  } cases[] = {
      {0x7E8, {0x10, 0x00}, 1, 0}, {0x7E8, {0x11}, 0, 0}, {0x7E5, {0x10}, 0, 0}, {0x7F0, {0x10}, 0, 0},
      {0x200, {1, 2}, 0, 0},       {0x200, {1, 2, 3}, 0, 1}, {0x7E0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    g_ind.clear();
    dev().reads.push_back(fake::canMessage(c.id, c.data, false));
    can_vTask();
    size_t toA = 0, toB = 0;
    for (const Seen& s : g_ind) (s.channel == &a ? toA : toB) += 1;
    EXPECT_EQ(toA, c.toA) << std::hex << c.id;
    EXPECT_EQ(toB, c.toB) << std::hex << c.id;
  }
  // A length of 0 compares the identifier only; length words above 12 are
  // cut to the 8 data bytes a filter message holds.
  CAN_FILTER f{};
  std::vector<uint8_t> idOnly = filterEntry(2, 0x7FF, {}, 0x300, {});
  ASSERT_TRUE(can_bRegisterFilters(&c1, 3, 1, idOnly.data(), 0, nullptr));
  f = can_aController[1].filters->pass[0];
  EXPECT_EQ(f.length, 0u);
  std::vector<uint8_t> huge = filterEntry(4000, 0, {}, 0, {});
  ASSERT_TRUE(can_bRegisterFilters(&c1, 3, 1, huge.data(), 0, nullptr));
  EXPECT_EQ(can_aController[1].filters->pass[0].length, 8u);
}

TEST_F(CanControllerTest, HandlersMayChangeTheListsWhileAFrameIsRouted) {
  can_bInit(&a);
  can_insertRxID(3, &a, 0x300);
  can_insertRxID(3, &b, 0x300);
  can_vSetLayerHandlers(3, [](PROT_CHANNEL* ch, const CAN_FRAME* f) {
    indication(ch, f);
    can_removeAllRxID(3, ch);  // swap identifiers from inside the handler
    can_insertRxID(3, ch, 0x301);
  }, confirmation);
  dev().reads.push_back(fake::canMessage(0x300, {1}, false));
  can_vTask();
  EXPECT_EQ(g_ind.size(), 2u);
}

CAN_BUS_PARAMS params(uint32_t baud, uint16_t sp = 80, uint16_t sjw = 15) {
  CAN_BUS_PARAMS p;
  can_vDefaultBusParams(&p);
  p.baudrate = baud;
  p.samplePoint = sp;
  p.sjw = sjw;
  return p;
}

TEST_F(CanControllerTest, BusParameters) {
  CAN_BUS_PARAMS p250 = params(250000, 75, 10);
  EXPECT_FALSE(can_bSetBusParams(&a, &p250));  // not connected
  can_bInit(&a);
  size_t before = dev().setConfigs().size();
  ASSERT_TRUE(can_bSetBusParams(&a, &p250));
  auto sets = dev().setConfigs();
  ASSERT_EQ(sets.size(), before + 1);
  ASSERT_EQ(sets.back().size(), 3u);
  EXPECT_EQ(sets.back()[0].Parameter, static_cast<unsigned long>(DATA_RATE));
  EXPECT_EQ(sets.back()[0].Value, 250000u);
  EXPECT_EQ(sets.back()[1].Parameter, static_cast<unsigned long>(BIT_SAMPLE_POINT));
  EXPECT_EQ(sets.back()[1].Value, 75u);
  EXPECT_EQ(sets.back()[2].Parameter, static_cast<unsigned long>(SYNC_JUMP_WIDTH));
  EXPECT_EQ(sets.back()[2].Value, 10u);
  EXPECT_EQ(can1().currentBaudrate, 250000u);
  // Equal: discarded, no device call.
  ASSERT_TRUE(can_bSetBusParams(&a, &p250));
  EXPECT_EQ(dev().setConfigs().size(), before + 1);
  can_vChangeBaudrate(&a, 250000);
  EXPECT_EQ(dev().setConfigs().size(), before + 1);
  // Candidates: the first is given to the device.
  CAN_BUS_PARAMS detect = params(0);
  detect.candidateCount = 2;
  detect.candidates[0] = 250000;
  detect.candidates[1] = 500000;
  ASSERT_TRUE(can_bSetBusParams(&a, &detect));
  EXPECT_EQ(dev().setConfigs().back()[0].Value, 250000u);
  // A device refusal is reported and changes nothing.
  CAN_BUS_PARAMS p1000 = params(1000000);
  dev().ioctlResult[0x1000 + DATA_RATE] = ERR_INVALID_BAUDRATE;
  EXPECT_FALSE(can_bSetBusParams(&a, &p1000));
  EXPECT_EQ(can1().currentBaudrate, 250000u);
  EXPECT_TRUE(can_bBusParamsEqual(&can1().applied, &detect));
}

TEST_F(CanControllerTest, SharedControllerTakesNewParametersWithAWarning) {
  can_bInit(&a);
  can_bInit(&b);
  CAN_BUS_PARAMS p250 = params(250000);
  size_t before = dev().setConfigs().size();
  EXPECT_TRUE(can_bSetBusParams(&a, &p250));
  EXPECT_EQ(dev().setConfigs().size(), before + 1);
  EXPECT_TRUE(can_bSetBusParams(&b, &p250));  // equal: not applied again
  EXPECT_EQ(dev().setConfigs().size(), before + 1);
}

TEST_F(CanControllerTest, ReconnectRunsTheConnectRateAndAppliesTheClientSetAgain) {
  can_bInit(&a);
  CAN_BUS_PARAMS p250 = params(250000);
  ASSERT_TRUE(can_bSetBusParams(&a, &p250));
  can_bDeinit(&a);
  can_bInit(&a);
  EXPECT_EQ(can1().currentBaudrate, 500000u);
  ASSERT_TRUE(can_bSetBusParams(&a, &p250));
  EXPECT_EQ(dev().setConfigs().back()[0].Value, 250000u);
  EXPECT_EQ(can1().currentBaudrate, 250000u);
}

TEST_F(CanControllerTest, DetectedBaudRate) {
  can_bInit(&a);
  CAN_BUS_PARAMS out = params(123);
  EXPECT_FALSE(can_bGetDetectedBaudrate(&a, &out));
  EXPECT_EQ(uint32_t{out.baudrate}, 123u);
  CAN_BUS_PARAMS detect = params(0);
  detect.candidateCount = 2;
  detect.candidates[0] = 250000;
  detect.candidates[1] = 500000;
  ASSERT_TRUE(can_bSetBusParams(&a, &detect));
  can_vSetBaudDetectOwner(&a);
  EXPECT_TRUE(can_bGetDetectedBaudrate(&a, &out));
  EXPECT_EQ(uint32_t{out.baudrate}, 250000u);  // the rate the device runs
  EXPECT_FALSE(can_bGetDetectedBaudrate(&a, &out));
}

TEST_F(CanControllerTest, IdentifierLocks) {
  EXPECT_TRUE(can_bLockCanId(0, 0x300));
  EXPECT_FALSE(can_bLockCanId(0, 0x300));
  EXPECT_TRUE(can_bLockCanId(1, 0x300));
  EXPECT_TRUE(can_bIsCanIdLocked(0, 0x300));
  can_vUnlockCanId(0, 0x300);
  EXPECT_TRUE(can_bLockCanId(0, 0x300));
  EXPECT_TRUE(can_bLockCanId(0, 0x12345));
  EXPECT_TRUE(can_bLockCanId(0, 0x12345));
  EXPECT_FALSE(can_bLockCanId(3, 0x100));
  can_vUnlockCanId(3, 0x100);
  can_vUnlockCanId(0, 0x12345);
}

}  // namespace

// The least bus time of frames: what a layer that only collects frames
// may leave the device unread. Never more than the frames really take.
TEST(CanBusTime, LeastTimeOfFramesAtTheAppliedRates) {
  struct Case {
    const char* what;
    uint32_t nominal, data;
    uint8_t candidates;
    uint32_t frames;
    uint8_t bytes;
    bool fd;
    uint32_t us;
  };
  const Case cases[] = {
      {"8 bytes at 500 kbit/s: 111 bits", 500000, 0, 0, 1, 8, false, 222},
      {"four of them", 500000, 0, 0, 4, 8, false, 888},
      {"1 Mbit/s", 1000000, 0, 0, 3, 8, false, 333},
      {"rate from the first candidate", 0, 0, 1, 1, 8, false, 444},
      {"CAN FD 64 bytes, 2 Mbit/s data phase", 500000, 2000000, 0, 1, 64, true, 327},
      {"CAN FD without bit-rate switch", 500000, 0, 0, 1, 64, true, 1134},
      {"no frames", 500000, 0, 0, 0, 8, false, 0},
      {"rate not known", 0, 0, 0, 5, 8, false, 0},
  };
  PROT_CHANNEL ch{};
  const CAN_BUS_PARAMS saved = can_aController[0].applied;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    can_aController[0].applied = CAN_BUS_PARAMS{};
    can_aController[0].applied.baudrate = c.nominal;
    can_aController[0].applied.fdBaudrate = c.data;
    can_aController[0].applied.candidateCount = c.candidates;
    can_aController[0].applied.candidates[0] = 250000;
    EXPECT_EQ(can_ulLeastFramesUs(&ch, c.frames, c.bytes, c.fd), c.us);
  }
  can_aController[0].applied = saved;
}
