#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "device_tools/discovery/interface_thread.h"
#include "device_tools/discovery/multicast.h"

using namespace zv::device;

TEST(Multicast, OtherPcRequestIsTaggedAndComplete) {
  DiscoveryRequest r = BuildDiscoveryRequest("10.0.0.1/24");
  const std::string tag = kDeviceTag;
  EXPECT_TRUE(IsDiscoveryRequest(r.data(), r.size(), tag));
  // The tag is never compared beyond the datagram.
  for (size_t n = 4; n < 12; ++n) EXPECT_FALSE(IsDiscoveryRequest(r.data(), n, tag)) << n;
  // A length field larger than the datagram.
  EXPECT_FALSE(IsDiscoveryRequest(r.data(), 42, tag));
  std::vector<uint8_t> big(r.begin(), r.end());
  PutBE32(big.data(), 1000);
  EXPECT_FALSE(IsDiscoveryRequest(big.data(), big.size(), tag));
  big[4] = 'X';
  PutBE32(big.data(), 43);
  EXPECT_FALSE(IsDiscoveryRequest(big.data(), big.size(), tag));
  // The check looks at the tag only, not at the marker: any tagged datagram counts.
  std::vector<uint8_t> noMarker(r.begin(), r.end());
  noMarker[12] = '9';
  EXPECT_TRUE(IsDiscoveryRequest(noMarker.data(), noMarker.size(), tag));
}

TEST(Multicast, ReceiversSignalOnlyForWhatTheyWatch) {
  ResponseList table;
  MulticastReceiver requests;
  requests.tag = kDeviceTag;
  MulticastReceiver answers;
  answers.tag = kDeviceTag;
  answers.table = &table;
  DiscoveryRequest r = BuildDiscoveryRequest("10.0.0.1/24");
  EXPECT_TRUE(HandleMulticastDatagram(&requests, r.data(), r.size(), nullptr, 0));
  EXPECT_TRUE(requests.signal->wait(0));
  // A device answer carries the tag too; the answer receiver takes it.
  std::vector<uint8_t> ans(159, 0);
  PutBE32(ans.data(), 159);
  std::memcpy(ans.data() + 4, "Zelvorn", 7);
  std::memcpy(ans.data() + 12, "100", 4);
  std::memcpy(ans.data() + 40, "00000001", 8);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  EXPECT_TRUE(HandleMulticastDatagram(&answers, ans.data(), ans.size(),
                                      reinterpret_cast<sockaddr*>(&from), sizeof(from)));
  EXPECT_TRUE(answers.signal->wait(0));
  EXPECT_FALSE(HandleMulticastDatagram(&answers, ans.data(), 15, nullptr, 0));
  EXPECT_FALSE(answers.signal->wait(0));
}

TEST(Multicast, InterfaceText) {
  uint32_t addr = htonl(0xC0A8010Au);
  uint32_t mask = htonl(0xFFFFFF00u);
  EXPECT_EQ(InterfaceText(addr, mask), "192.168.1.10/24");
}
