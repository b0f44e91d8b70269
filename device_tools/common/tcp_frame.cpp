/*
 * Wraps connecting, waiting, sending, receiving and closing on TCP sockets, with poll supplying
 * the time-outs. TcpConnect works on a non-blocking socket and returns it in blocking mode;
 * TcpSend and TcpReceive poll before they transfer. The caller owns the returned descriptor and
 * gives it back through TcpClose.
 */
#include "device_tools/common/tcp_frame.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clock_source.h"

namespace zv::device {

namespace {

// Returns 1 when ready, 0 on a time-out or an invalid descriptor, and a negative value when poll
// fails. Hang-up and error count as ready so that the caller's next socket call reports them.
int pollOne(int fd, short events, uint32_t timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeoutMs));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

bool setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

int TcpConnect(const sockaddr* address, socklen_t length, uint32_t timeoutMs) {
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return -1;
  if (::connect(fd, address, length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; writability then marks its end,
    // good or bad.
    if (errno != EINPROGRESS || pollOne(fd, POLLOUT, timeoutMs) != 1) {
      ::close(fd);
      return -1;
    }
    // Writable also means a refused or failed connection: ask the socket.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // TcpSend loops without polling again, so a socket left non-blocking would fail there once the
  // send buffer is full.
  if (!setBlocking(fd, true)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TcpWaitResult TcpWait(int fd, bool forWrite, uint32_t timeoutMs) {
  if (fd < 0) {
    errno = EBADF;
    return TcpWaitResult::Failed;
  }
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeoutMs));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return TcpWaitResult::Failed;
  if (r == 0) return TcpWaitResult::TimedOut;
  if ((p.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return TcpWaitResult::Failed;
  }
  return TcpWaitResult::Ready;  // POLLHUP and POLLERR: the next call tells
}

bool TcpSend(int fd, const void* data, size_t size, uint32_t timeoutMs) {
  // The time-out covers only this wait for writability, not the sends that follow.
  if (fd < 0 || pollOne(fd, POLLOUT, timeoutMs) != 1) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long TcpReceive(int fd, void* buf, size_t size, uint32_t timeoutMs) {
  if (fd < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  // One deadline for all pieces: with 1000 ms allowed and a first piece after 400 ms, 600 ms
  // remain for the rest.
  const uint64_t deadline = platform::systemClock().nowMs() + timeoutMs;
  while (got < size) {
    uint64_t now = platform::systemClock().nowMs();
    // At the deadline the wait becomes 0, not a wrapped negative; the poll still picks up data
    // already queued.
    uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    if (pollOne(fd, POLLIN, left) != 1) break;
    ssize_t n = ::recv(fd, p + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got > 0 ? static_cast<long>(got) : -1;
    if (n == 0) break;  // closed by the peer
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    // Nothing: a time-out or error is -1, an orderly close with no data 0.
    char probe;
    // Peeking takes nothing from the stream, and MSG_DONTWAIT keeps the blocking socket from
    // hanging here after a time-out.
    ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 ? 0 : -1;
  }
  return static_cast<long>(got);
}

bool TcpClose(int fd) {
  if (fd < 0) return false;
  bool ok = ::shutdown(fd, SHUT_RDWR) == 0;
  // Closes even when shutdown failed, for example because the peer is already gone. The descriptor
  // must not be used after either result.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace zv::device
