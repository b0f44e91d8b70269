/*
 * Runs a TCP server inside the test process: one thread accepts connections, and each accepted
 * socket gets a worker thread that cuts the incoming bytes into fixed-size frames and sends back
 * what the current script returns. The script, the recorded requests and the socket list are
 * shared between the threads under one mutex, while an atomic flag ends the loops. The loops poll
 * in 50 ms steps so that they notice the flag without a wake-up.
 */
#include "fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sync.h"

namespace zv::test {

FakeDevice::FakeDevice(const std::string& address, uint16_t port) {
  script_ = &FakeDevice::normalAnswer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // On failure listener_ stays -1 and port_ 0, so ok() is false and no thread is started.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  // For port 0 the kernel picks the port, so the bound address is read back to learn it.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listener_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDevice::~FakeDevice() {
  run_ = false;
  // After this join nothing adds to conns_ or workers_, so workers_ can be walked below without
  // the lock. The lock must not be held while joining, because each worker takes it on its way
  // out.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    // An entry of -1 belongs to a worker that has already closed its socket. The shutdown wakes a
    // worker that is still blocked on its connection.
    for (int c : conns_) {
      if (c >= 0) ::shutdown(c, SHUT_RDWR);
    }
  }
  for (auto& w : workers_) w.join();
  if (listener_ >= 0) ::close(listener_);
}

void FakeDevice::setScript(Script script) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(script);
}

std::vector<device::NET_FRAME> FakeDevice::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::vector<uint8_t> FakeDevice::frame(uint32_t id, const std::string& text) {
  device::NET_FRAME f = device::MakeTextFrame(id, 0, text);
  auto b = device::EncodeNetFrame(f);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<ReplyPart> FakeDevice::normalAnswer(const device::NET_FRAME& request) {
  uint32_t ok = device::kReplySuccess | request.id;
  if (request.id == 3) return {{frame(ok, "IMAGE=4.1r00-5431-479&DIAG=2.3.0")}};
  if (request.id == 4) {
    auto f = frame(ok);
    // Eleven big-endian words from byte 12 on: the first is 44, the others hold their own index,
    // so word 10 lands at byte 52 with the value 10.
    for (uint32_t w = 0; w < 11; ++w) device::PutBE32(f.data() + 12 + 4 * w, w == 0 ? 44 : w);
    return {{f}};
  }
  return {{frame(ok)}};
}

void FakeDevice::acceptLoop() {
  while (run_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void FakeDevice::serve(int fd) {
  std::vector<uint8_t> buf;
  uint8_t chunk[512];
  bool keepServing = true;
  while (run_ && keepServing) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // TCP may split or join frames. With 175-byte frames, 400 buffered bytes give two frames, and
    // the last 50 wait for more data.
    while (buf.size() >= device::kNetFrameSize) {
      device::NET_FRAME req = device::DecodeNetFrame(buf.data());
      buf.erase(buf.begin(), buf.begin() + device::kNetFrameSize);
      // The script is copied and then run without the lock, so a slow script does not block
      // setScript(), requests() or the other connections.
      Script script;
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
        script = script_;
      }
      bool drop = false;
      for (const auto& part : script(req)) {
        if (part.pauseBeforeMs) platform::sleepMillis(part.pauseBeforeMs);
        // The stop flag is looked at again after the pause; a drop also discards the parts that
        // follow.
        if (!run_ || part.close) {
          drop = true;
          break;
        }
        ::send(fd, part.bytes.data(), part.bytes.size(), MSG_NOSIGNAL);
      }
      if (drop) {
        keepServing = false;
        break;
      }
    }
  }
  // Clearing the entry and closing the socket under one lock keeps the destructor from shutting
  // down a descriptor number that the kernel has already given to something else.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : conns_) {
    if (c == fd) c = -1;
  }
  ::close(fd);
}

}  // namespace zv::test
