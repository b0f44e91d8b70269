/*
 * Builds discovery requests, mailslot messages, replies and network frames, then checks sizes,
 * offsets and byte order against fixed numbers. Mailslot messages and replies hold little-endian
 * numbers, discovery requests and network frames big-endian ones. Where a decoder exists, the
 * built bytes are also read back through it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "device_tools/common/device_formats.h"

using namespace zv::device;

TEST(DeviceFormats, DiscoveryRequestBytes) {
  DiscoveryRequest r = BuildDiscoveryRequest("192.168.1.10/24");
  // The time fills the last 8 of 43 bytes, from offset 35, but keeps only its low 32 bits:
  // 0x1234567890 loses the 12.
  SetDiscoveryRequestTime(r, 0x1234567890ULL);
  EXPECT_EQ(GetBE32(r.data()), 43u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 4), "Zelvorn");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 12), "000");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 16), "192.168.1.10/24");
  const uint8_t time[8] = {0, 0, 0, 0, 0x34, 0x56, 0x78, 0x90};
  EXPECT_EQ(std::memcmp(r.data() + 35, time, 8), 0);
  // The longest address has 18 characters and fills 16 to 33, so its NUL at 34 still fits before
  // the time.
  DiscoveryRequest longest = BuildDiscoveryRequest("255.255.255.255/32");
  EXPECT_EQ(longest[34], 0);
  EXPECT_EQ(MaskPrefixLength(htonl(0xFFFFFF00u)), 24);
  EXPECT_EQ(MaskPrefixLength(htonl(0xFFFFFFFFu)), 32);
  EXPECT_EQ(MaskPrefixLength(0), 0);
}

TEST(DeviceFormats, MailslotRequestNameChecks) {
  auto m = BuildMailslotRequest("\\\\.\\mailslot\\zelvorn_in", "GETINFO");
  // The name field runs from 8 to 135, the text length stands at 136 and the text at 140: 140 + 8
  // for GETINFO with its NUL is 148.
  EXPECT_EQ(m.size(), 148u);
  EXPECT_EQ(GetLE32(m.data()), 148u);
  EXPECT_EQ(GetLE32(m.data() + 4), 1u);
  EXPECT_EQ(GetLE32(m.data() + 136), 8u);
  EXPECT_EQ(MailslotRequestReplyName(m.data(), m.size()), "\\\\.\\mailslot\\zelvorn_in");
  EXPECT_EQ(MailslotRequestReplyName(m.data(), 20), std::nullopt);  // cut off
  std::vector<uint8_t> full(200, 0);
  for (size_t i = 8; i < 136; i += 2) full[i] = 'a';  // no NUL in the field
  EXPECT_EQ(MailslotRequestReplyName(full.data(), full.size()), std::nullopt);
  full[8] = 0;
  // The unit is 0x0100: its low byte is zero, yet it does not end the name.
  full[9] = 0x01;  // a unit outside ASCII
  EXPECT_EQ(MailslotRequestReplyName(full.data(), full.size()), std::nullopt);
}

TEST(DeviceFormats, RepliesAndRecords) {
  auto v = BuildTextReply(kReplyVersion, "1.0.0.0");
  // A 12-byte head plus the text with its NUL: 12 + 8 here, 12 + 22 for the error.
  EXPECT_EQ(v.size(), 20u);
  EXPECT_EQ(GetLE32(v.data() + 8), 8u);
  auto e = BuildTextReply(kReplyError, "UNKNOWN COMMAND: ABCD");
  EXPECT_EQ(GetLE32(e.data()), 34u);
  EXPECT_EQ(GetLE32(e.data() + 8), 22u);
  auto empty = BuildDeviceListReply(nullptr, 0);
  EXPECT_EQ(empty.size(), 12u);
  EXPECT_EQ(GetLE32(empty.data() + 4), 3u);

  DeviceRecord rec{};
  std::memcpy(rec.type, "Zelvorn", 7);
  std::memcpy(rec.serial, "12345678", 8);
  std::memcpy(rec.ipv4, "10.0.0.2", 8);
  auto list = BuildDeviceListReply(&rec, 1);
  ASSERT_EQ(list.size(), 135u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data() + 12 + 9)), "12345678");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data() + 12 + 54)), "10.0.0.2");
  DeviceRecord back = DecodeDeviceRecord(list.data() + 12);
  EXPECT_STREQ(back.type, "Zelvorn");
}

TEST(DeviceFormats, NetFrameIsBigEndian) {
  NET_FRAME f = MakeTextFrame(6, 0, "DEVICE STATUS;SID=x");
  auto b = EncodeNetFrame(f);
  EXPECT_EQ(b[3], 175);
  EXPECT_EQ(b[7], 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 12), "DEVICE STATUS;SID=x");
  NET_FRAME back = DecodeNetFrame(b.data());
  EXPECT_EQ(back.id, 6u);
  EXPECT_EQ(back.length, 175u);
  // Of 200 characters 79 are kept, so index 79 holds the NUL.
  NET_FRAME longText = MakeTextFrame(1, 2, std::string(200, 'a'));
  EXPECT_EQ(longText.payload[78], 'a');
  EXPECT_EQ(longText.payload[79], 0);
}
