// The external K-line endpoint: a Unix datagram socket through which a
// K-line ECU written in any language stands in for the built-in models. The
// simulator sends every peer one JSON object per datagram for what happens
// on the line (the five-baud address or the fast-init pattern, the tester's
// bytes, a new baud rate, the ECU bytes as the device reports them), each
// with its simulated time; a peer sends {"send": "hex bytes", "gap_ms": n}
// to put bytes on the line with the simulated byte timing, and with
// "after_ms" those bytes follow its previous ones after that pause in
// simulated time. {"start_of_message": true} (with "after_ms" as for
// bytes) puts a start-of-message indication without bytes on the line, as
// a glitch that looks like a start bit would. Any other datagram only joins.
#pragma once

#include "sim/vbus/can_frame.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace zv::sim::j2534 {

class KLineEndpoint {
public:
    KLineEndpoint() = default;
    ~KLineEndpoint();
    KLineEndpoint(const KLineEndpoint&) = delete;
    KLineEndpoint& operator=(const KLineEndpoint&) = delete;

    bool open(const std::string& path, std::string& error);

    struct Send {
        Bytes bytes;
        uint32_t gapMs;
        int64_t afterMs;  // -1: at once
        bool startOfMessage = false;  // an indication without bytes, no bytes
        bool otherNode = false;  // bytes of another node on the line, whichever ECU is awake
    };
    // Every datagram waiting; the bytes that peers want on the line.
    std::vector<Send> take();
    // One event to every peer.
    void event(const nlohmann::json& e);

    size_t peerCount() const { return peers_.size(); }
    static constexpr size_t kMaxPeers = 16;

private:
    struct Peer {
        sockaddr_un address;
        socklen_t length;
    };
    void join(const sockaddr_un& address, socklen_t length);

    int fd_ = -1;
    std::string path_;
    std::vector<Peer> peers_;
};

}  // namespace zv::sim::j2534
