/*
 * Carries frames between the virtual bus and other processes over one datagram socket. After
 * open() has bound it, poll() drains the socket, gives new sender addresses a Peer and submits the
 * decoded frames; bus traffic goes back out through each Peer's onBusFrame(). A Peer whose send
 * fails only marks itself dead, and the next poll() erases it before reading. Peers borrow the
 * endpoint's descriptor and bus, so they must be gone before either is.
 */
#include "sim/vbus/bus_endpoint.h"

#include "sim/vbus/pcap_writer.h"
#include "sim/vbus/unix_datagram.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

namespace zv::sim {

// One sender address as a bus node, attached for exactly its own lifetime. Copies are deleted
// because a copy's destructor would detach a node that was never attached.
class BusEndpoint::Peer final : public BusNode {
public:
    Peer(VirtualBus& bus, int fd, const sockaddr_un& address, socklen_t length)
        : bus_(bus), fd_(fd), address_(address), length_(length)
    {
        bus_.attach(this);
    }
    ~Peer() override { bus_.detach(this); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool is(const sockaddr_un& address, socklen_t length) const
    {
        // The lengths are compared first, so memcmp covers only the bytes that count in both
        // addresses.
        return length == length_ && std::memcmp(&address, &address_, length) == 0;
    }
    bool dead() const { return dead_; }

    void onBusFrame(const CanFrame& frame, uint64_t /*timeUs*/) override
    {
        if (dead_) {
            return;
        }
        // MSG_DONTWAIT keeps a slow reader from stalling the bus. A failure only sets a flag,
        // since erasing the peer here would destroy the object whose method is running.
        const std::string bytes = socketCanBytes(frame, false);
        const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address_), length_);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            dead_ = true;  // the peer went away; a full queue only loses this frame
        }
    }

private:
    VirtualBus& bus_;
    int fd_;
    sockaddr_un address_;
    socklen_t length_;
    bool dead_ = false;
};

BusEndpoint::BusEndpoint(VirtualBus& bus) : bus_(bus) {}

BusEndpoint::~BusEndpoint()
{
    peers_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool BusEndpoint::open(const std::string& path, std::string& error)
{
    fd_ = bindUnixDatagram(path, "bus", error);
    if (fd_ < 0) {
        return false;
    }
    // Asks the kernel for an arrival time on each datagram, which ageUs() reads. Without it the
    // age is 0 and a frame counts as arriving at the poll.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    path_ = path;
    return true;
}

BusEndpoint::Peer* BusEndpoint::findOrAddPeer(const sockaddr_un& address, socklen_t length)
{
    for (const auto& peer : peers_) {
        if (peer->is(address, length)) {
            return peer.get();
        }
    }
    // An unbound sender cannot be answered; a full table takes no newcomers.
    if (length <= offsetof(sockaddr_un, sun_path) || peers_.size() >= kMaxPeers) {
        return nullptr;
    }
    // The vector holds pointers, so a returned Peer stays put when the table grows.
    peers_.push_back(std::make_unique<Peer>(bus_, fd_, address, length));
    return peers_.back().get();
}

void BusEndpoint::dropDeadPeers()
{
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->dead(); }),
                 peers_.end());
}

namespace {

uint64_t realtimeUs()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// How long ago the datagram of `msg` arrived (0 without its time stamp).
uint64_t ageUs(msghdr& msg, uint64_t realNowUs)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
            continue;
        }
        timespec stamp{};
        // Copied out because control data need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const uint64_t at = static_cast<uint64_t>(stamp.tv_sec) * 1000000u + static_cast<uint64_t>(stamp.tv_nsec) / 1000u;
        // A stamp can be later than realNowUs, which is taken once before the loop; 0 then avoids
        // an unsigned wrap.
        return realNowUs > at ? realNowUs - at : 0;
    }
    return 0;
}

}  // namespace

void BusEndpoint::poll(uint64_t nowUs)
{
    if (fd_ < 0) {
        return;
    }
    dropDeadPeers();
    const uint64_t realNowUs = realtimeUs();
    // Taking the smaller value keeps nowUs - earliestUs from wrapping should the caller's time
    // step back.
    const uint64_t earliestUs = std::min(lastPollUs_, nowUs);
    lastPollUs_ = nowUs;
    for (int i = 0; i < 256; ++i) {  // bounded, so a flooding peer cannot stall the caller
        uint8_t datagram[128];
        sockaddr_un from{};
        iovec part{datagram, sizeof datagram};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        // Done before decoding, so a datagram that is no frame still joins its sender.
        Peer* peer = findOrAddPeer(from, msg.msg_namelen);
        CanFrame frame;
        if (frameFromSocketCan(datagram, static_cast<size_t>(n), frame)) {
            const uint64_t age = ageUs(msg, realNowUs);
            // With the last poll at 1000 and nowUs 5000, an age of 1500 gives 3500, while an age
            // of 6000 is held to 1000.
            const uint64_t atUs = age < nowUs - earliestUs ? nowUs - age : earliestUs;
            // From an unanswerable sender the frame still goes on the bus.
            bus_.submit(peer, frame, atUs);
        }
    }
}

}  // namespace zv::sim
