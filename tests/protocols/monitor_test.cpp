// The bus monitor's record buffer on its own: batching by size, period and
// stop, the record area's limit, the identifier filter, the record format
// and which monitor a controller or the K-line feeds.
#include "protocol_server/protocols/monitor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets four freshly created monitor channels, two CAN and two K-line, and a clock that
// moves only when the test changes it. Frames go in through the callback held by a controller and
// batches come out through MON_uwGetData, so size, period and stop conditions can be hit exactly.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    TIMER_clock.now = 1000;
    for (auto* ch : {&can0, &can1, &kline0, &kline1}) ch->controlBlock = nullptr;
    can0.linkNumber = 382;
    can1.linkNumber = 383;
    kline0.linkNumber = 384;
    kline1.linkNumber = 385;
    for (auto* ch : {&can0, &can1, &kline0, &kline1}) ASSERT_EQ(MON_iCreate(ch), 0);
  }
  void TearDown() override {
    for (auto* ch : {&can0, &can1, &kline0, &kline1}) {
      MON_vDestroy(ch);
      // The buffer is still looked up after MON_vDestroy and deleted here by the fixture, so
      // controlBlock may be cleared only afterwards.
      delete MON_pBuffer(ch);
      ch->controlBlock = nullptr;
    }
  }

  void set(PROT_CHANNEL* ch, uint32_t size, uint32_t period, uint8_t mask, uint32_t idMask = 0,
           uint32_t pattern = 0, std::vector<uint32_t> ids = {}) {
    // Fields not set below stay zero. The identifiers must fit CP_MonIdList, and their number a
    // uint8_t.
    comparam_M418 m{};
    m.CP_MonFlushSize = size;
    m.CP_MonFlushPeriod = period;
    m.CP_MonControllerMask = mask;
    m.CP_MonIdMask = idMask;
    m.CP_MonIdPattern = pattern;
    m.CP_MonIdCount = static_cast<uint8_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) m.CP_MonIdList[i] = ids[i];
    MON_vSetComParams(&m, ch);
  }

  // A frame seen by controller `c`, recorded by whoever the controller feeds.
  void frame(uint8_t c, uint32_t id, uint8_t length = 8, uint8_t flags = 0, uint8_t direction = 1) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With no monitor on the controller the frame is simply dropped, so a test may send frames
    // after a stop.
    if (can_aController[c].monitorRecord != nullptr)
      can_aController[c].monitorRecord(id, data, length, direction, c, flags, TIMER_clock.now);
  }

  // Returns the byte count of the batch that is due, or 0 while none is; the time of its first
  // record is discarded.
  uint16_t take(PROT_CHANNEL* ch) {
    uint32_t first = 0;
    return MON_uwGetData(ch, &first);
  }

  PROT_CHANNEL can0{}, can1{}, kline0{}, kline1{};
};

TEST_F(Monitor, ABatchLeavesAtTheFlushSize) {
  set(&can0, 512, 0, 1);
  MON_vStart(&can0);
  // An 8-byte frame takes 12 + 8 = 20 bytes: 25 frames make 500, below 512, and the 26th makes
  // 520, so the batch may exceed the flush size.
  for (int i = 0; i < 25; ++i) frame(0, 0x100);
  EXPECT_EQ(take(&can0), 0);
  frame(0, 0x100);
  EXPECT_EQ(take(&can0), 26 * 20);
  EXPECT_EQ(take(&can0), 0);
}

TEST_F(Monitor, TheRecordAreaHolds1638FramesOf8Bytes) {
  set(&can0, 0, 0, 1);
  MON_vStart(&can0);
  // Size and period are both 0, so only the stop releases the batch. 1638 records fill 32760
  // bytes; the 1639th no longer fits and is dropped, leaving the earlier ones intact.
  for (int i = 0; i < 1639; ++i) frame(0, 0x100);
  MON_vStop(&can0);
  EXPECT_EQ(take(&can0), 1638 * 20);
}

TEST_F(Monitor, ThePeriodSendsWhatIsBufferedAndKeepsItsRhythm) {
  set(&can0, 0, 100, 1);  // 10 ms
  MON_vStart(&can0);
  frame(0, 0x100);
  EXPECT_EQ(take(&can0), 0);
  // The clock advances by exactly one period, 10000 ticks for 10 ms, which is already enough.
  TIMER_clock.now += 10000;
  EXPECT_EQ(take(&can0), 20);
  // After a quiet time longer than the period the first record leaves alone.
  TIMER_clock.now += 50000;
  frame(0, 0x100);
  EXPECT_EQ(take(&can0), 20);
}

TEST_F(Monitor, RecordFormat) {
  set(&can0, 1, 0, 1);
  MON_vStart(&can0);
  TIMER_clock.now = 0x01020304;
  frame(0, 0x9FFFFFFF, 3, CAN_FLAG_29BIT | CAN_FLAG_MARK, 0);
  uint32_t first = 0;
  ASSERT_EQ(MON_uwGetData(&can0, &first), 15);
  EXPECT_EQ(first, 0x01020304u);
  const uint8_t* r = MON_pBuffer(&can0)->records;
  // Type 0, the identifier high byte first and cut to 29 bits (0x9FFFFFFF becomes 0x1FFFFFFF), a
  // zero byte, the four-byte time, the length, the flags, then only the 3 data bytes used: 12 + 3
  // = 15.
  EXPECT_EQ(Bytes(r, r + 15),
            (Bytes{0, 0x1F, 0xFF, 0xFF, 0xFF, 0, 1, 2, 3, 4, 3, 0x60, 1, 2, 3}));
}

// An identifier passes when its masked bits equal the pattern: 0x6FF & 0x700 is 0x600. Pattern
// 0x680 has a bit outside mask 0x700, so nothing can match. A non-empty list admits only its own
// entries.
struct FilterCase {
  uint32_t mask, pattern;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> recorded;  // of 0x5FF 0x600 0x6FF 0x700 0x7E0 0x7E8
};

class MonitorFilter : public Monitor, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(MonitorFilter, IdentifiersRecorded) {
  const FilterCase& c = GetParam();
  set(&can0, 0, 0, 1, c.mask, c.pattern, c.ids);
  MON_vStart(&can0);
  std::vector<uint32_t> seen;
  for (uint32_t id : {0x5FFu, 0x600u, 0x6FFu, 0x700u, 0x7E0u, 0x7E8u})
    if (MON_bFilter(&can0, id)) seen.push_back(id);
  EXPECT_EQ(seen, c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MonitorFilter,
    ::testing::Values(FilterCase{0, 0, {}, {0x5FF, 0x600, 0x6FF, 0x700, 0x7E0, 0x7E8}},
                      FilterCase{0x700, 0x600, {}, {0x600, 0x6FF}},
                      FilterCase{0x700, 0x680, {}, {}},
                      FilterCase{0, 0, {0x7E0, 0x7E8}, {0x7E0, 0x7E8}}),
    [](const ::testing::TestParamInfo<FilterCase>& row) {
      char part[32];
      std::snprintf(part, sizeof part, "mask%X_pattern%X", row.param.mask, row.param.pattern);
      std::string name = part;
      // Two rows share mask 0 and pattern 0; the appended identifiers keep their test names
      // unique, as GoogleTest requires.
      for (uint32_t id : row.param.ids) {
        std::snprintf(part, sizeof part, "_id%X", id);
        name += part;
      }
      return name;
    });

TEST_F(Monitor, TheMonitorStartedLastTakesTheController) {
  set(&can0, 1, 0, 1);
  set(&can1, 1, 0, 1);
  MON_vStart(&can0);
  MON_vStart(&can1);
  frame(0, 0x100);
  // With a flush size of 1 a single record would already be due, so 0 proves that can0 received
  // nothing.
  EXPECT_EQ(take(&can0), 0);
  EXPECT_EQ(take(&can1), 20);
  // Stopping the monitor that lost the controller leaves the other alone.
  MON_vStop(&can0);
  frame(0, 0x100);
  EXPECT_EQ(take(&can1), 20);
}

TEST_F(Monitor, AStoppedCanMonitorLeavesARunningKlineMonitorAlone) {
  set(&can0, 1, 0, 1);
  set(&kline0, 1, 0, 1);  // a K-line monitor takes no CAN frames whatever its mask
  MON_vStart(&kline0);
  MON_vStart(&can0);
  MON_vStop(&can0);
  MON_vPutKlineRecord(7, 0x40, 10400);
  MON_vPutKlineRecord(8, 1, 0x55);
  frame(0, 0x100);
  uint32_t first = 0;
  ASSERT_EQ(MON_uwGetData(&kline0, &first), 11 + 8);
  EXPECT_EQ(first, 7u);
  const uint8_t* r = MON_pBuffer(&kline0)->records;
  // The value's width depends on the kind: 0x40 carries four bytes (10400 is 0x28A0), kind 1 a
  // single byte. After the seven leading bytes that gives 11 and 8.
  EXPECT_EQ(Bytes(r, r + 19),
            (Bytes{2, 0, 0x40, 0, 0, 0, 7, 0, 0, 0x28, 0xA0, 2, 0, 1, 0, 0, 0, 8, 0x55}));
  // Starting another K-line monitor moves the records there; stopping the
  // first one no longer ends them.
  set(&kline1, 1, 0, 0);
  MON_vStart(&kline1);
  MON_vStop(&kline0);
  MON_vPutKlineRecord(9, 2, 0xAA);
  EXPECT_EQ(take(&kline1), 8);
}

TEST_F(Monitor, StatusBlock) {
  // A non-zero start value shows that the call really writes the 0.
  uint32_t value = 99;
  ASSERT_EQ(MON_ubGetStatus(&can0, &value), 38);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(MON_pBuffer(&can0)->status[0], 0);
  EXPECT_EQ(MON_pBuffer(&can0)->status[19], 1);
}

}  // namespace
