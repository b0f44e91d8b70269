// The external bus endpoint: a Unix datagram socket through which programs
// outside the process (ECU simulators in any language) join the virtual bus.
// Frames travel in the Linux SocketCAN layouts: struct can_frame (16 bytes)
// and struct canfd_frame (72 bytes), identifier word in host byte order with
// the top bit marking a 29-bit identifier. A peer joins by sending any
// datagram to the socket (a frame, or anything else just to join); from then
// on it gets every frame of the bus except its own. Each peer is its own node
// on the bus, so peers also hear each other.
#pragma once

#include "sim/vbus/virtual_bus.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

namespace zv::sim {

class BusEndpoint {
public:
    explicit BusEndpoint(VirtualBus& bus);
    ~BusEndpoint();
    BusEndpoint(const BusEndpoint&) = delete;
    BusEndpoint& operator=(const BusEndpoint&) = delete;

    // Binds the socket; a stale socket file at the path is replaced.
    bool open(const std::string& path, std::string& error);

    // Takes every datagram waiting and puts its frame on the bus at the time
    // it arrived (the simulator is only called now and then, but a device
    // hears the bus all the time), no earlier than the previous poll: the
    // bus has run up to that already.
    void poll(uint64_t nowUs);

    size_t peerCount() const { return peers_.size(); }

    static constexpr size_t kMaxPeers = 64;

private:
    class Peer;
    Peer* findOrAddPeer(const sockaddr_un& address, socklen_t length);
    void dropDeadPeers();

    VirtualBus& bus_;
    int fd_ = -1;
    std::string path_;
    uint64_t lastPollUs_ = 0;
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace zv::sim
