/*
 * Runs a small HTTP/1.1 server on a free loopback port, with a single thread that handles one
 * connection from start to finish before it accepts the next. For a connection it reads the head,
 * asks the script for an answer, reads the body before or after that, records the request and
 * writes the answer. The script, the body-first flag and the recorded requests are shared with the
 * test's thread under one mutex. A request is recorded before its answer goes out, so a test that
 * has the answer already finds the request in the list.
 */
#include "fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sync.h"

namespace zv::test {

FakeHttp::FakeHttp() {
  script_ = [](const HttpRequest&) { return HttpAnswer{}; };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the kernel picks a free one, which is read back below. If this
  // fails, port() stays 0 and no thread starts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listener_ = fd;
  thread_ = std::thread([this] { loop(); });
}

FakeHttp::~FakeHttp() {
  run_ = false;
  // Joined before the listener is closed, because loop() polls that descriptor. A connection that
  // waits for bytes in readMore() can delay this by up to 5 seconds.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void FakeHttp::setScriptWithBody(Script s) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(s);
  // Set under the same lock as the script, so serve() cannot pick up the new script without the
  // flag.
  bodyFirst_ = true;
}

void FakeHttp::setScript(Script s) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(s);
}

std::vector<HttpRequest> FakeHttp::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void FakeHttp::loop() {
  while (run_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    serve(c);  // one connection at a time is all the client uses
    ::close(c);
  }
}

namespace {
bool readMore(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  // False stands for a timeout of 5 seconds, a closed connection and an error alike; callers just
  // stop reading.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

void readBody(int fd, const std::string& head, std::string& rest) {
  size_t length = 0;
  std::string lower = head;
  // Header names may come in any case, so the search runs on a lowered copy.
  for (char& ch : lower) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
  size_t cl = lower.find("content-length:");
  // 15 is the length of the searched text; stoul skips the blank and stops at the line end, so
  // "Content-Length: 11" gives 11. Without the header the length stays 0 and nothing is read.
  if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
  while (rest.size() < length && readMore(fd, rest)) {
  }
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  // One send may take only part of the data, so the rest is sent from the new offset. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that would end the test process.
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void FakeHttp::serve(int fd) {
  std::string data;
  size_t end;
  // Bytes after the blank line are the start of the body and are kept in rest. A connection that
  // ends before the blank line is not recorded.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, data)) return;
  }
  HttpRequest req;
  req.head = data.substr(0, end);
  std::string rest = data.substr(end + 4);
  Script script;
  bool bodyFirst;
  {
    std::lock_guard<std::mutex> g(lock_);
    script = script_;
    bodyFirst = bodyFirst_;
  }
  if (bodyFirst) readBody(fd, req.head, rest);
  if (bodyFirst) req.body = rest;
  HttpAnswer a = script(req);
  if (a.stopReading) {
    // Lets the upload stall: read nothing more until the client gives up.
    while (run_) {
      // Polls for the hang-up only and not for POLLIN, since unread upload bytes would otherwise
      // wake it at once.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    }
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(req);
    return;
  }
  readBody(fd, req.head, rest);
  req.body = rest;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(req);
  }
  if (a.closeWithoutAnswer) return;
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                     std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head);
  // Rounded up so that no more than the wanted number of pieces results: 10 bytes in 3 pieces go
  // out as 4, 4 and 2. For an empty body the step is 0, but the loop below does not run then.
  size_t piece = a.pieces == 0 ? a.body.size() : (a.body.size() + a.pieces - 1) / a.pieces;
  for (size_t off = 0; off < a.body.size(); off += piece) {
    if (off != 0 && a.pauseMs != 0) platform::sleepMillis(a.pauseMs);
    sendAll(fd, a.body.substr(off, piece));
  }
}

}  // namespace zv::test
