/*
 * Sends discovery requests and runs the receive threads for the multicast groups. Opening a
 * receiver prepares a socket, joins the group and starts a thread, which from then on owns the
 * socket and closes it when it ends. Each datagram with content goes to one handler, which takes
 * it for a device answer when the receiver has a table and otherwise for a possible request, and
 * sets the receiver's event if it is accepted. To end a running receiver, set its stop event first
 * and then close it.
 */
#include "device_tools/discovery/multicast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zv::device {

namespace {

// A longer datagram is cut to this size by recvfrom; the 43-byte requests and 159-byte answers fit
// easily.
constexpr size_t kReceiveBuffer = 1024;

bool join(int fd, uint32_t group, uint32_t interfaceAddress) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interfaceAddress;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
}

// Errors a datagram socket reports for one datagram or a passing shortage
// (an ICMP error from a peer, no memory for a moment): the socket itself is
// still good, so the receiver goes on.
bool IsPassingReceiveError(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ENOMEM ||
         error == ENOBUFS || error == ECONNREFUSED || error == EHOSTUNREACH ||
         error == ENETUNREACH || error == EMSGSIZE;
}

void MulticastReceiveThread(MulticastReceiver* r) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  std::shared_ptr<platform::Event> stop = r->stop;
  while (!stop->wait(0)) {
    pollfd p{r->socket, POLLIN, 0};
    // The 10 ms limit lets the loop look at the stop event regularly even when no datagram
    // arrives.
    int n = ::poll(&p, 1, 10);
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) break;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t got = ::recvfrom(r->socket, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0 && IsPassingReceiveError(errno)) continue;
    if (got < 0) break;
    // Any host on the segment can send an empty datagram; it carries nothing.
    if (got == 0) continue;
    HandleMulticastDatagram(r, buf.data(), static_cast<size_t>(got),
                            reinterpret_cast<sockaddr*>(&from), fromLen);
  }
  ::close(r->socket);
  r->socket = -1;
}

}  // namespace

bool IsDiscoveryRequest(const uint8_t* data, size_t size, const std::string& tag) {
  // The tag is compared only inside the datagram.
  if (size < 12) return false;
  if (std::strncmp(reinterpret_cast<const char*>(data + 4), tag.c_str(), 8) != 0) return false;
  // A length field of 43 needs at least 43 received bytes; extra bytes at the end are accepted.
  return size >= GetBE32(data);
}

bool HandleMulticastDatagram(MulticastReceiver* r, const uint8_t* data, size_t size,
                             const sockaddr* sender, socklen_t senderLength) {
  bool take;
  if (r->table == nullptr) {
    take = IsDiscoveryRequest(data, size, r->tag);
  } else {
    // The final 0 selects the table's default validity.
    take = size > 15 && ParseDeviceResponse(data, sender, senderLength, size, r->table, 0);
  }
  if (take) r->signal->set();
  return take;
}

bool SendMulticastRequest(const DiscoveryRequest& request, uint32_t interfaceAddress, const char* group) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Loopback is off so that this host's own request receivers do not take the request for another
  // PC's, which would silence the sender.
  unsigned char loop = 0;
  // The default multicast TTL of 1 would keep the request from passing a router.
  unsigned char ttl = 64;
  in_addr iface{};
  iface.s_addr = interfaceAddress;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDevicePort);
  bool ok = ::inet_pton(AF_INET, group, &to.sin_addr) == 1 &&
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0 &&
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) == 0;
  if (ok) {
    ssize_t n = ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ok = n == static_cast<ssize_t>(request.size());
  }
  ::close(fd);
  return ok;
}

bool OpenMulticastReceiver(uint32_t interfaceAddress, MulticastReceiver* r, const char* group,
                           uint16_t port, const platform::IpAddressTableSource& table) {
  in_addr g{};
  if (::inet_pton(AF_INET, group, &g) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int loop = 0;
  int on = 1;
  int all = 0;  // only the groups joined on this socket, on their interface
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all)) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
  if (ok) {
    if (interfaceAddress != 0) {
      ok = join(fd, g.s_addr, interfaceAddress);
    } else {
      std::vector<platform::IpAddrRow> rows;
      ok = table(rows);
      for (const auto& row : rows) {
        // The join comes before && so that it is tried on each remaining address after a failure;
        // a single failure still makes the whole opening fail.
        if (row.addr != htonl(INADDR_LOOPBACK)) ok = join(fd, g.s_addr, row.addr) && ok;
      }
    }
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  // The thread reads these fields as soon as it runs, so they are filled in before it starts.
  r->socket = fd;
  r->tag = kDeviceTag;
  r->group = g.s_addr;
  // An event left set by an earlier stop would end the new thread at its first check.
  r->stop->reset();
  if (!r->thread.start([r] { MulticastReceiveThread(r); })) {
    ::close(fd);
    r->socket = -1;
    return false;
  }
  return true;
}

bool MulticastReceiverEnded(MulticastReceiver* r) {
  // The stop event is checked first, so a thread that was told to stop does not count as failed.
  // The wait of 0 only asks whether the thread has ended.
  return r->thread.started() && !r->stop->isSet() && r->thread.wait(0);
}

void CloseMulticastReceiver(MulticastReceiver* r) {
  if (r->thread.started()) {
    // This does not set the stop event; a thread that was not told to stop would use up the full
    // 2000 ms.
    r->thread.wait(2000);
    r->thread.close();
  }
}

}  // namespace zv::device
