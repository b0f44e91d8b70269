/*
 * Reads the address table twice to check for identical bytes and strictly rising host-order
 * addresses, and checks dotted text for one fixed address.
 */
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "platform/ip_address_table.h"

using namespace zv::platform;

TEST(IpAddressTable, ListsLoopbackSortedAndDeterministic) {
  std::vector<IpAddrRow> a, b;
  ASSERT_TRUE(readIpAddressTable(a));
  ASSERT_TRUE(readIpAddressTable(b));
  ASSERT_EQ(a.size(), b.size());
  if (!a.empty()) {
    // memcmp compares whole rows, so any padding or unset field must also match between the two
    // reads.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(IpAddrRow)), 0);
  }
  for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(ntohl(a[i - 1].addr), ntohl(a[i].addr));
  bool loopback = false;
  for (const auto& r : a) {
    if (r.addr == htonl(INADDR_LOOPBACK)) {
      loopback = true;
      EXPECT_EQ(r.mask, htonl(0xFF000000u));
      EXPECT_EQ(r.type & kIpAddrPrimary, kIpAddrPrimary);
    }
  }
  if (!loopback) GTEST_SKIP() << "no loopback address here";
}

TEST(IpAddressTable, FormatsDottedText) {
  char text[20];
  formatIpv4(htonl(0xC0A8010Au), text, sizeof(text));
  EXPECT_STREQ(text, "192.168.1.10");
}
