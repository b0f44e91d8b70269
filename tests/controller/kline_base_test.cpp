// The K-line base over a scripted PassThru device, with a set clock.
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/timer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/controller/fake_passthru.h"

namespace {

// Time moves only when a test raises g_ms. SetUp does not set it back, so a test must count on
// differences, not on the value 1000.
uint64_t g_ms = 1000;
uint64_t clockMs() { return g_ms; }

// The hooks capture nothing, so what the base reports lands in these lists. SetUp empties them
// except g_lineStamps, which a test that reads it must empty itself.
std::vector<std::pair<uint32_t, uint32_t>> g_records;  // (type, value)
std::vector<uint32_t> g_stamps;
std::vector<uint32_t> g_lineStamps;  // what the byte and start-of-message callbacks were told
std::vector<int32_t> g_results;
std::vector<uint8_t> g_bytes;
std::vector<uint32_t> g_fired;

// Fills two lists in step, so g_stamps[i] is the time of g_records[i] as long as both are cleared
// together.
void record(uint32_t timestamp, uint32_t type, uint32_t value) {
  g_records.emplace_back(type, value);
  g_stamps.push_back(timestamp);
}

class KLineBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::install();
    kbase_vReset();
    kbase_vSetClock(clockMs);
    kbase_vSetMonitor(record);
    g_records.clear();
    g_stamps.clear();
    g_results.clear();
    g_bytes.clear();
    g_fired.clear();
  }
  void TearDown() override {
    // Closed while the fake is still installed, because the disconnect has to reach it. The
    // monitor is taken off by hand since kbase_vReset keeps it.
    kbase_close();
    kbase_vSetMonitor(nullptr);
    kbase_vReset();
    kbase_vSetClock(nullptr);
    fake::uninstall();
  }
  fake::Device& dev() { return fake::device(); }
  // SET_CONFIG parameters in call order.
  std::vector<unsigned long> setParameters() {
    std::vector<unsigned long> out;
    // The lists come from the recorded calls, so dev().calls.clear() also drops the settings made
    // before it.
    for (const auto& list : dev().setConfigs()) {
      for (const SCONFIG& c : list) out.push_back(c.Parameter);
    }
    return out;
  }
};

TEST_F(KLineBaseTest, OpenConnectsOnceWithLoopbackAndOnePassFilter) {
  ASSERT_EQ(kbase_open(), 0);
  // The fixed indexes rest on the order of the open: connect at 0, the LOOPBACK setting next, the
  // filter at 2. A device call added between them shifts the later ones.
  ASSERT_EQ(dev().calls[0].name, "Connect");
  EXPECT_EQ(dev().calls[0].args, (std::vector<unsigned long>{1, ISO9141, ISO9141_NO_CHECKSUM, 10400}));
  EXPECT_EQ(setParameters(), (std::vector<unsigned long>{LOOPBACK}));
  ASSERT_EQ(dev().count("StartMsgFilter"), 1);
  EXPECT_EQ(dev().calls[2].args[2], static_cast<unsigned long>(ISO9141));
  EXPECT_EQ(dev().calls[2].args[4], 1u);
  // A second layer opening the line keeps the connected channel.
  ASSERT_EQ(kbase_open(), 0);
  EXPECT_EQ(dev().count("Connect"), 1);
  // Two opens share one channel and are not counted, so this single close disconnects for both.
  kbase_close();
  EXPECT_EQ(dev().count("Disconnect"), 1);
  EXPECT_FALSE(kbase_bIsOpen());
}

TEST_F(KLineBaseTest, OpenFailures) {
  dev().connectResult = ERR_CHANNEL_IN_USE;
  EXPECT_EQ(kbase_open(), -1);
  EXPECT_FALSE(kbase_bIsOpen());
  dev().connectResult = STATUS_NOERROR;
  // Now the connect succeeds and the filter is refused, so the open has to give the channel back.
  // The refused connect before it had none, hence one Disconnect in total.
  dev().filterResult = ERR_FAILED;
  EXPECT_EQ(kbase_open(), -1);
  EXPECT_FALSE(kbase_bIsOpen());
  EXPECT_EQ(dev().count("Disconnect"), 1);
}

TEST_F(KLineBaseTest, FiveBaudKeyByteClasses) {
  // Results 1 and 3 go with single-byte responses and add P1_MAX and P3_MIN to the settings;
  // result 2 leaves both alone. The second key byte does not decide by itself: 55 8F gives 1 while
  // 56 8F gives 2.
  struct Case {
    uint8_t kb1, kb2;
    int32_t result;
    bool singleByte;
  } cases[] = {{0x08, 0x08, 3, true}, {0x94, 0x94, 3, true}, {0xEF, 0x8F, 2, false},
               {0x56, 0x8F, 2, false}, {0x55, 0x8F, 1, true}, {0x01, 0x8A, 1, true}};
  for (const Case& c : cases) {
    // A fresh base for each row, so g_results holds just this row's answer. The fixture's own
    // SetUp and TearDown run around the loop as well, so both must bear being repeated.
    SetUp();
    ASSERT_EQ(kbase_open(), 0);
    dev().keyBytes[0] = c.kb1;
    dev().keyBytes[1] = c.kb2;
    dev().calls.clear();
    kbase_5BaudAndSync(0, [](uint8_t, int32_t r) { g_results.push_back(r); }, 0x33);
    kbase_vTask();
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0], c.result) << int(c.kb1) << " " << int(c.kb2);
    std::vector<unsigned long> expected = {FIVE_BAUD_MOD};
    if (c.singleByte) {
      expected.push_back(P1_MAX);
      expected.push_back(P3_MIN);
    }
    EXPECT_EQ(setParameters(), expected);
    TearDown();
  }
}

TEST_F(KLineBaseTest, FiveBaudRefusedAndP1Fallback) {
  ASSERT_EQ(kbase_open(), 0);
  dev().ioctlResult[FIVE_BAUD_INIT] = ERR_FAILED;
  kbase_5BaudAndSync(3, [](uint8_t, int32_t r) { g_results.push_back(r); }, 0x01);
  kbase_vTask();
  ASSERT_EQ(g_results, std::vector<int32_t>{0});
  // Only the address part is recorded: address, 8 bits, two stop bits.
  EXPECT_EQ(g_records.size(), 11u);
  dev().ioctlResult.clear();
  // The key 0x1000 plus a parameter makes the fake refuse that one setting. P1_MAX is tried with
  // 0, then with 1, and P3_MIN is still set after both refusals, which makes three calls.
  dev().ioctlResult[0x1000 + P1_MAX] = ERR_NOT_SUPPORTED;
  dev().calls.clear();
  kbase_SetSingleByteResponse();
  auto sets = dev().setConfigs();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0][0].Value, 0u);
  EXPECT_EQ(sets[1][0].Value, 1u);
  EXPECT_EQ(sets[2][0].Parameter, static_cast<unsigned long>(P3_MIN));
}

TEST_F(KLineBaseTest, MonitorSequenceOfFiveBaudInitialisation) {
  ASSERT_EQ(kbase_open(), 0);
  dev().keyBytes[0] = 0xE9;
  dev().keyBytes[1] = 0x8F;
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    g_records.clear();
    kbase_5BaudAndSync(mode, [](uint8_t, int32_t) {}, 0x05);  // bits 1,0,1,0,0,0,0,0
    kbase_vTask();
    // The address goes out lowest bit first; a one is recorded as 0x400 and a zero as 0x800, and
    // the two stop bits count as ones.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x200, 0x05}};
    for (int bit = 0; bit < 8; ++bit) expected.emplace_back(((0x05 >> bit) & 1) ? 0x400 : 0x800, 0);
    expected.insert(expected.end(), {{0x400, 0}, {0x400, 0}, {0x1000, 0}, {1, 0xE9}, {1, 0x8F}});
    // The mode decides which inverted bytes follow. Modes 0 and 1 add the second key byte's
    // complement, 8F to 70; modes 0 and 2 add the address's, 05 to FA. Mode 0 thus ends with 16
    // records and mode 3 with 14.
    if (mode == 0 || mode == 1) expected.emplace_back(2, 0x70);
    if (mode == 0 || mode == 2) expected.emplace_back(1, 0xFA);
    EXPECT_EQ(g_records, expected) << "mode " << mode;
  }
}

TEST_F(KLineBaseTest, FastInit) {
  ASSERT_EQ(kbase_open(), 0);
  kbase_RequestFastInit([](uint8_t, int32_t r) { g_results.push_back(r); });
  kbase_vTask();
  dev().ioctlResult[FAST_INIT] = ERR_NULL_PARAMETER;
  kbase_RequestFastInit([](uint8_t, int32_t r) { g_results.push_back(r); });
  kbase_vTask();
  kbase_vTask();
  EXPECT_EQ(g_results, (std::vector<int32_t>{0, -1}));
}

TEST_F(KLineBaseTest, EchoAndReceiveTimeStamps) {
  ASSERT_EQ(kbase_open(), 0);
  // The expected times rest on this rate: 1000000 / 10400 gives 96 whole microseconds a bit, so
  // ten bits take 960. Echoed bytes also keep the P4 gap of 5000, hence their step of 5960 back
  // from the message's time.
  ASSERT_EQ(kbase_SetBaudrate(10400), 0);
  kbase_vSetP4Min(50);  // 5 ms
  kbase_vSetByteCallbacks(
      [](uint8_t, uint8_t b) {
        g_bytes.push_back(b);
        g_lineStamps.push_back(kbase_ulLineStamp());
      },
      [](uint8_t, int32_t e) {
        g_results.push_back(e);
        g_lineStamps.push_back(kbase_ulLineStamp());
      });
  g_stamps.clear();
  g_records.clear();
  g_lineStamps.clear();
  const unsigned long t = 100000;
  dev().reads.push_back(fake::klineMessage({0xC1, 0x33, 0xF1}, TX_MSG_TYPE, t));
  kbase_vTask();
  EXPECT_EQ(g_stamps, (std::vector<uint32_t>{t - 2 * 5960, t - 5960, t}));
  EXPECT_EQ(g_records[0].first, KBASE_MON_SENT);
  // A received message without a start-of-message indication: its bytes
  // came back to back before its time.
  g_stamps.clear();
  dev().reads.push_back(fake::klineMessage({0x83, 0xF1}, 0, 2000));
  kbase_vTask();
  EXPECT_EQ(g_stamps, (std::vector<uint32_t>{2000 - 960, 2000}));
  // With the indication, the bytes spread between its time and the last.
  g_stamps.clear();
  dev().reads.push_back(fake::klineMessage({}, START_OF_MESSAGE, 1000));
  // Three bytes leave two gaps between 1000 and 3000, so each is (3000 - 1000) / 2 = 1000 and the
  // baud rate plays no part.
  dev().reads.push_back(fake::klineMessage({1, 2, 3}, 0, 3000));
  kbase_vTask();
  kbase_vTask();
  EXPECT_EQ(g_stamps, (std::vector<uint32_t>{1000, 2000, 3000}));
  EXPECT_EQ(g_results, std::vector<int32_t>{KBASE_EVENT_START_OF_MESSAGE});
  // The layers are told the same line times, and the indication's own.
  EXPECT_EQ(g_lineStamps, (std::vector<uint32_t>{t - 2 * 5960, t - 5960, t, 2000 - 960, 2000, 1000, 1000, 2000,
                                                  3000}));
  // Single bytes without an indication (KW1281's single-byte responses)
  // each carry their own message's time.
  g_stamps.clear();
  dev().reads.push_back(fake::klineMessage({0x0F}, 0, 4000));
  dev().reads.push_back(fake::klineMessage({0x01}, 0, 5000));
  kbase_vTask();
  kbase_vTask();
  EXPECT_EQ(g_stamps, (std::vector<uint32_t>{4000, 5000}));
  // Echoed bytes reach the byte callback too: 3 echoed, then 2, 3 and 2 received.
  EXPECT_EQ(g_bytes.size(), 10u);
  EXPECT_EQ(setParameters().back(), static_cast<unsigned long>(P4_MIN));
  // P4_MIN counts in half milliseconds, so 5 ms is 10.
  EXPECT_EQ(dev().setConfigs().back()[0].Value, 10u);
}

TEST_F(KLineBaseTest, EchoesCountAsMarkedOnceAMarkedOneCameOnTheChannel) {
  ASSERT_EQ(kbase_open(), 0);
  EXPECT_FALSE(kbase_bEchoesMarked());
  dev().reads.push_back(fake::klineMessage({0x01}, 0, 1000));
  kbase_vTask();
  EXPECT_FALSE(kbase_bEchoesMarked());
  dev().reads.push_back(fake::klineMessage({0x02}, TX_MSG_TYPE, 2000));
  kbase_vTask();
  EXPECT_TRUE(kbase_bEchoesMarked());
  // A second open keeps the channel and what it has shown; a new one has
  // shown nothing.
  ASSERT_EQ(kbase_open(), 0);
  EXPECT_TRUE(kbase_bEchoesMarked());
  kbase_close();
  ASSERT_EQ(kbase_open(), 0);
  EXPECT_FALSE(kbase_bEchoesMarked());
}

TEST_F(KLineBaseTest, Timers) {
  ASSERT_EQ(kbase_open(), 0);
  // Times are in tenths of a millisecond and lose their fraction on the millisecond clock: 25 ends
  // after 2 ms, while 5 becomes 0 and fires on the first pass.
  kbase_vSetTimer(0, 25, [](uint8_t, uint32_t arg) { g_fired.push_back(arg); }, 1);
  kbase_vSetTimer(1, 5, [](uint8_t, uint32_t arg) { g_fired.push_back(arg); }, 2);
  kbase_vSetTimer(10, 0, [](uint8_t, uint32_t arg) { g_fired.push_back(arg); }, 3);  // no such timer
  kbase_vTask();
  EXPECT_EQ(g_fired, std::vector<uint32_t>{2});
  g_ms += 1;
  kbase_vTask();
  EXPECT_EQ(g_fired, std::vector<uint32_t>{2});
  g_ms += 1;
  kbase_vTask();
  EXPECT_EQ(g_fired, (std::vector<uint32_t>{2, 1}));
  // Nothing runs while the line is closed.
  kbase_vSetTimer(2, 0, [](uint8_t, uint32_t arg) { g_fired.push_back(arg); }, 4);
  kbase_close();
  kbase_vTask();
  EXPECT_EQ(g_fired.size(), 2u);
}

// A timer armed with a time without limit (FFFFFFFF, days ahead) lets the
// serving loop rest as long as it can note, never a wrapped short rest (or
// none at all: a wrapped end looks past, and the loop would spin).
TEST_F(KLineBaseTest, ATimerWithoutLimitGivesTheLongestRestNotAWrappedOne) {
  ASSERT_EQ(kbase_open(), 0);
  kbase_vSetTimer(0, 0xFFFFFFFFu, [](uint8_t, uint32_t arg) { g_fired.push_back(arg); }, 1);
  // Begun before kbase_vTask so that the pass notes this timer's end. FFFFFFFF tenths are about
  // 429 million ms, far past what 32 bits of microseconds hold; the bound 0x7FFF0000 is about 2147
  // seconds.
  TIMER_vBeginPass();
  kbase_vTask();
  EXPECT_FALSE(TIMER_bPassTimerFell());
  EXPECT_GE(TIMER_ulPassMicrosToNextEnd(0xFFFFFFFFu), 0x7FFF0000u);
  EXPECT_TRUE(g_fired.empty());
  kbase_close();
}

TEST_F(KLineBaseTest, BaudRatesAndBusParameters) {
  ASSERT_EQ(kbase_open(), 0);
  g_records.clear();
  EXPECT_EQ(kbase_SetBaudrate(0), -1);
  EXPECT_EQ(kbase.baudrate, 9600u);
  KLINE_BUS_PARAMS p{10400, 0x0102, 3};
  EXPECT_TRUE(KLine_setBusParams(1, &p));
  EXPECT_EQ(g_records.back(), (std::pair<uint32_t, uint32_t>{KBASE_MON_BAUDRATE, 10400}));
  KLINE_BUS_PARAMS out{};
  EXPECT_TRUE(kbase_vGetBusParams(1, &out));
  EXPECT_EQ(out.lineSetting, 0x0102u);
  EXPECT_FALSE(KLine_setBusParams(2, &p));
  EXPECT_FALSE(kbase_vGetBusParams(2, &out));
  KLINE_BUS_PARAMS zero{0, 0, 0};
  EXPECT_FALSE(KLine_setBusParams(0, &zero));
  dev().config[DATA_RATE] = 10400;
  EXPECT_EQ(kbase_GetBaudrate(), 10400u);
  size_t calls = dev().calls.size();
  // With nothing saved yet, mode 0 makes no device call; mode 1 then saves 10400.
  kbase_vSaveRestoreBaudrate(0);
  EXPECT_EQ(dev().calls.size(), calls);
  kbase_vSaveRestoreBaudrate(1);
  EXPECT_EQ(kbase.savedBaudrate, 10400u);
  kbase_SetInitParams(300, 25, 50, 300, 20, 20, 50);
  ASSERT_EQ(dev().setConfigs().back().size(), 7u);
  EXPECT_EQ(dev().setConfigs().back()[0].Parameter, static_cast<unsigned long>(TIDLE));
  EXPECT_EQ(dev().setConfigs().back()[6].Parameter, static_cast<unsigned long>(W4));
}

// The hook is installed with the layers, before the engine's start resets
// the base: the reset must not lose it.
TEST_F(KLineBaseTest, ResetKeepsTheMonitorHook) {
  // SetUp has already installed the hook, so this second reset is the one that could lose it.
  kbase_vReset();
  ASSERT_EQ(kbase_open(), 0);
  g_records.clear();
  ASSERT_EQ(kbase_SetBaudrate(10400), 0);
  EXPECT_EQ(g_records, (std::vector<std::pair<uint32_t, uint32_t>>{{KBASE_MON_BAUDRATE, 10400}}));
}

TEST_F(KLineBaseTest, WriteSendsOneMessage) {
  ASSERT_EQ(kbase_open(), 0);
  // The channel is opened without device checksums, so the caller supplies the last byte: C1 + 33
  // + F1 + 81 = 266, of which 66 is kept.
  const uint8_t bytes[] = {0xC1, 0x33, 0xF1, 0x81, 0x66};
  EXPECT_EQ(kbase_Write(bytes, sizeof bytes), 0);
  ASSERT_EQ(dev().writes.size(), 1u);
  EXPECT_EQ(dev().writes[0].protocol, static_cast<unsigned long>(ISO9141));
  EXPECT_EQ(dev().writes[0].data.size(), sizeof bytes);
}

}  // namespace
