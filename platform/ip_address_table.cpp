/*
 * Lists the IPv4 addresses of interfaces that are up by asking the kernel over a routing netlink
 * socket. One dump collects link flags by interface index; a second walks the addresses and drops
 * those whose link is unknown or down. Both run in that order on one socket, and the sequence
 * number tells their answers apart. Rows are built in a local vector, sorted, and moved to the
 * caller only once both dumps have succeeded.
 */
#include "platform/ip_address_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

// The netlink walking macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace zv::platform {

namespace {

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Sends a dump request and hands every answer message to `each`.
  bool dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& each) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr nh;
      rtgenmsg g;
    } req{};
    // The length covers the 16-byte header and the one-byte rtgenmsg, 17 in all, and not the
    // padding that rounds the struct up to 20.
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.nh.nlmsg_type = type;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = ++seq_;
    req.g.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
      return false;
    }
    std::vector<char> buf(64 * 1024);
    // An answer may span several datagrams with several messages in each, so reading goes on until
    // NLMSG_DONE or NLMSG_ERROR, not until one buffer is used up.
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_t left = static_cast<size_t>(n);
      for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, left);
           nh = NLMSG_NEXT(nh, left)) {
        if (nh->nlmsg_seq != seq_) continue;
        if (nh->nlmsg_type == NLMSG_DONE) return true;
        if (nh->nlmsg_type == NLMSG_ERROR) return false;
        each(nh);
      }
    }
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

// A /24 gives ~((1 << 8) - 1) = 0xFFFFFF00, that is 255.255.255.0. Prefix 0 is split off because
// shifting a 32-bit value by 32 is undefined, and a prefix above 32 would make the shift count
// wrap.
uint32_t prefixToMask(unsigned prefix) {
  uint32_t host = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  return htonl(host);
}

}  // namespace

bool readIpAddressTable(std::vector<IpAddrRow>& rows) {
  NetlinkSocket nl;
  std::map<int, unsigned> linkFlags;
  bool ok = nl.dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    linkFlags[ifi->ifi_index] = ifi->ifi_flags;
  });
  if (!ok) return false;

  std::vector<IpAddrRow> table;
  ok = nl.dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET) return;
    auto flags = linkFlags.find(static_cast<int>(ifa->ifa_index));
    if (flags == linkFlags.end() || (flags->second & IFF_UP) == 0) return;
    uint32_t local = 0;
    uint32_t address = 0;
    bool haveLocal = false;
    bool haveAddress = false;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (RTA_PAYLOAD(rta) < 4) continue;
      if (rta->rta_type == IFA_LOCAL) {
        std::memcpy(&local, RTA_DATA(rta), 4);
        haveLocal = true;
      } else if (rta->rta_type == IFA_ADDRESS) {
        std::memcpy(&address, RTA_DATA(rta), 4);
        haveAddress = true;
      }
    }
    if (!haveLocal && !haveAddress) return;
    IpAddrRow row;
    std::memset(&row, 0, sizeof(row));
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address, so IFA_LOCAL
    // wins whatever order the attributes came in.
    row.addr = haveLocal ? local : address;
    row.index = ifa->ifa_index;
    row.mask = prefixToMask(ifa->ifa_prefixlen);
    row.bcastAddr = 1;
    row.reasmSize = 65535;
    row.type = static_cast<uint16_t>((ifa->ifa_flags & IFA_F_SECONDARY) ? 0 : kIpAddrPrimary);
    table.push_back(row);
  });
  if (!ok) return false;
  std::sort(table.begin(), table.end(), [](const IpAddrRow& a, const IpAddrRow& b) {
    return ntohl(a.addr) < ntohl(b.addr);
  });
  rows = std::move(table);
  return true;
}

void formatIpv4(uint32_t addr, char* out, unsigned outSize) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  std::snprintf(out, outSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace zv::platform
