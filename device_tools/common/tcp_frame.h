// TCP helpers for the device's command port, shared by every client of it:
// a connect with a time-out that reports a refused connection as a failure,
// sends that never raise SIGPIPE, and a frame receive that gathers a frame
// delivered in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace zv::device {

// A connected, blocking IPv4/IPv6 TCP socket (close-on-exec), or -1 when the
// connection failed, was refused or did not complete within `timeoutMs`.
int TcpConnect(const sockaddr* address, socklen_t length, uint32_t timeoutMs);

// What waiting for a socket came to. `Failed` leaves the reason in errno
// (EBADF for a socket that is not open).
enum class TcpWaitResult { Ready, TimedOut, Failed };

// Waits up to `timeoutMs` until the socket can be written (`forWrite`) or
// has data (or an end or error) to read.
TcpWaitResult TcpWait(int fd, bool forWrite, uint32_t timeoutMs);

// Waits up to `timeoutMs` until the socket is writable, then sends all of
// `data`. True only when every byte went.
bool TcpSend(int fd, const void* data, size_t size, uint32_t timeoutMs);

// Gathers up to `size` bytes, waiting at most `timeoutMs` in all. Returns
// the number of bytes received (less than `size` when the time-out came or
// the peer closed the connection first), or -1 when nothing came in time or
// the socket failed.
long TcpReceive(int fd, void* buf, size_t size, uint32_t timeoutMs);

// Shuts down both directions and closes; true when both worked.
bool TcpClose(int fd);

}  // namespace zv::device
