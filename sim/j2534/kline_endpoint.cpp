/*
 * Exchanges JSON datagrams with outside programs over one Unix datagram socket. The peer list
 * links the two directions: take() drains the socket, lists new senders and turns valid requests
 * into Send records, while event() sends to that list and drops peers that can no longer be
 * reached. A program therefore gets no events before take() has read its first datagram. Until
 * open() succeeds, both calls do nothing.
 */
#include "sim/j2534/kline_endpoint.h"

#include "sim/vbus/unix_datagram.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zv::sim::j2534 {

namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxBytes = 4128;

// Joins digits in pairs, high nibble first, and skips spaces even inside a pair: "C1 3 3" gives C1
// 33. An odd digit count, another character or more than kMaxBytes bytes fails, and out may then
// hold a partial result.
bool parseHex(const std::string& text, Bytes& out)
{
    out.clear();
    int nibble = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ') continue;
        else return false;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return nibble < 0 && out.size() <= kMaxBytes;
}

}  // namespace

KLineEndpoint::~KLineEndpoint()
{
    // Closing a Unix socket leaves its file behind, so the path is removed as well.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool KLineEndpoint::open(const std::string& path, std::string& error)
{
    fd_ = bindUnixDatagram(path, "K-line", error);
    if (fd_ < 0) {
        return false;
    }
    path_ = path;
    return true;
}

void KLineEndpoint::join(const sockaddr_un& address, socklen_t length)
{
    for (const Peer& p : peers_) {
        if (p.length == length && std::memcmp(&p.address, &address, length) == 0) {
            return;
        }
    }
    // A sender that bound no address of its own reports only the family and cannot be answered.
    // Once the list is full, new senders get no events, but take() still accepts their requests.
    if (peers_.size() < kMaxPeers && length > sizeof(sa_family_t)) {
        peers_.push_back(Peer{address, length});
    }
}

std::vector<KLineEndpoint::Send> KLineEndpoint::take()
{
    std::vector<Send> out;
    if (fd_ < 0) {
        return out;
    }
    std::vector<char> buffer(kMaxDatagram);
    for (;;) {
        sockaddr_un from{};
        // recvfrom overwrites this with the sender's length, so it starts afresh for each
        // datagram.
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            break;
        }
        join(from, length);
        // With the last argument false, broken JSON gives a discarded value instead of an
        // exception, and the is_object() test then rejects it.
        const nlohmann::json message = nlohmann::json::parse(buffer.data(), buffer.data() + n, nullptr, false);
        if (!message.is_object()) {
            continue;  // joining only
        }
        Send send{{}, 0, -1};
        const auto indication = message.find("start_of_message");
        // A true start_of_message wins over "send", whose bytes are then not parsed.
        if (indication != message.end() && indication->is_boolean() && indication->get<bool>()) {
            send.startOfMessage = true;
        } else if (!message.contains("send") || !message["send"].is_string() ||
                   !parseHex(message["send"].get<std::string>(), send.bytes) || send.bytes.empty()) {
            continue;  // joining only, or not for us
        }
        const auto other = message.find("other_node");
        send.otherNode = other != message.end() && other->is_boolean() && other->get<bool>();
        // Negative or fractional values are ignored and leave the default; large ones are capped,
        // so 60000 becomes 10000.
        if (message.contains("gap_ms") && message["gap_ms"].is_number_unsigned()) {
            send.gapMs = static_cast<uint32_t>(std::min<uint64_t>(message["gap_ms"].get<uint64_t>(), 10000));
        }
        if (message.contains("after_ms") && message["after_ms"].is_number_unsigned()) {
            send.afterMs = static_cast<int64_t>(std::min<uint64_t>(message["after_ms"].get<uint64_t>(), 10000));
        }
        out.push_back(std::move(send));
    }
    return out;
}

void KLineEndpoint::event(const nlohmann::json& e)
{
    if (fd_ < 0) {
        return;
    }
    // Never throws: a string that is no UTF-8 gets U+FFFD, as in the call trace.
    const std::string text = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<Peer> alive;
    for (const Peer& p : peers_) {
        const ssize_t sent = ::sendto(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&p.address), p.length);
        // Other errors drop the peer; its next datagram lets it join again.
        if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            alive.push_back(p);  // a full queue only loses this event
        }
    }
    peers_ = std::move(alive);
}

}  // namespace zv::sim::j2534
