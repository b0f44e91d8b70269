/*
 * Checks the messages the engine's log calls put on the client channel: plain lines, hex dumps and
 * CAN frames. The fixture pins the clock and turns the global log switch on. Each test then logs,
 * and lines() flushes the channel, checks the message headers and returns the bare texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "tests/engine/engine_harness.h"

namespace {

using zv::test::Bytes;

void fixedTime(uint32_t* seconds, uint32_t* millis) {
  *seconds = 0x12345678;
  *millis = 999;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOG_vSetLocalTimeSource(fixedTime);
    LOG_ubLogSwitch = 1;
  }
  void TearDown() override {
    // Switch and time source are global, so later tests in the same process would inherit them.
    LOG_ubLogSwitch = 0;
    LOG_vSetLocalTimeSource(nullptr);
  }
  std::vector<std::string> lines() {
    i2sFlush(&i2sClientChannel);
    std::vector<std::string> out;
    for (const Bytes& m : pipe.drain(true)) {
      EXPECT_EQ(m[0], 9);
      EXPECT_EQ(m[1], 0);
      EXPECT_EQ(zv::test::u32(m, 2), 0x12345678u);
      // fixedTime's 999 ms travel as microseconds: 999 * 1000.
      EXPECT_EQ(zv::test::u32(m, 6), 999000u);
      EXPECT_EQ(m.back(), 0);
      // Skips the header (two bytes, two 32-bit words) and drops the closing zero.
      out.emplace_back(m.begin() + 10, m.end() - 1);
    }
    return out;
  }
  zv::test::ClientPipe pipe;
};

TEST_F(LogTest, LineIsQueuedWithoutFlushAndCutAt199Characters) {
  LOG_Printf(1, "%s", std::string(199, 'a').c_str());
  // Must run before lines(), whose flush would send the queued line.
  EXPECT_FALSE(pipe.next(0).has_value());
  LOG_Printf(1, "%s", std::string(200, 'b').c_str());
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(199, 'a'));
  EXPECT_EQ(got[1], std::string(199, 'b'));
}

TEST_F(LogTest, SendFlagZeroSendsNothing) {
  LOG_Printf(0, "hidden");
  EXPECT_TRUE(lines().empty());
}

TEST_F(LogTest, HexDumpOfSeventeenBytesGivesTwoLines) {
  uint8_t bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(i);
  LOG_HexDump("T:", bytes, 17);
  LOG_HexDump(nullptr, bytes, 0);
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "T:0000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  // Sixteen bytes fill a line, so the seventeenth starts another at offset 0x10.
  EXPECT_EQ(got[1], "T:0010: 10");
  EXPECT_EQ(got[2], "no data");
  LOG_ubLogSwitch = 0;
  LOG_HexDump("T:", bytes, 17);
  EXPECT_TRUE(lines().empty());
}

TEST_F(LogTest, CanFrameLine) {
  PROT_CHANNEL ch{};
  ch.index = 2;
  uint8_t data[3] = {0xA0, 0x0F, 0x8A};
  // Length 0x83 is printed as 3, with three data bytes.
  LogCANData("TP20_ubCanInd", 0x83, &ch, data);
  LogCANData(std::string(41, 'x').c_str(), 3, &ch, data);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "2 TP20_ubCanInd len: (3) A0 0F 8A");
  EXPECT_EQ(got[1], "2 LogCANData transmitted string is to long !");
}

}  // namespace
