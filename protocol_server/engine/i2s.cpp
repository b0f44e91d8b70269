/*
 * Carries length-prefixed messages over TCP: each one is a four-byte big-endian length followed by
 * that many bytes. i2sServerOpen and i2sServerWaitForNewChannel produce the sockets; a registered
 * node ties a socket to its reader. i2sPollFor waits on the registered sockets and runs the node's
 * callback, which receives one chunk and lets i2sReceive cut it into messages for the owner's
 * callback. Outgoing messages gather in the channel's send buffer until it fills or i2sFlush is
 * called. The registry, the stall limit and the byte counter are file-wide and unlocked, so
 * concurrent calls from several threads would race.
 */
#include "protocol_server/engine/i2s.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

i2sChannel i2sListenChannel;
i2sChannel i2sClientChannel;

namespace {

// Keeps two views of what is watched: the linked nodes, which belong to the caller, and the plain
// socket array that i2sPollFor copies for the kernel. Registering and unregistering must change
// both together.
struct SelectRegistry {
  i2sSelectNode* head = nullptr;
  int count = 0;
  int sockets[I2S_MAX_SOCKETS] = {};
  int largest = 0;
  i2sSelectNode* serving = nullptr;
};

SelectRegistry g_select;
constexpr int kClientBufferSize = 12288;
int g_sendStallLimitMs = I2S_SEND_STALL_LIMIT_MS;
uint64_t g_bytesWritten = 0;

// Uses the monotonic clock so that a change of the wall-clock time cannot stretch or cut a send
// deadline.
int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One send that never blocks longer than the stall limit: waits for room
// while the peer takes nothing, and fails with ETIMEDOUT once it has taken
// nothing for the whole limit. Returns what send returns.
ssize_t sendWithinStallLimit(int socket, const uint8_t* bytes, size_t length) {
  const int64_t deadline = monotonicMs() + g_sendStallLimitMs;
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's own mode alone, as
    // i2sReadCallback uses a plain recv. MSG_NOSIGNAL turns a broken connection into an EPIPE
    // error; without it SIGPIPE would by default end the process.
    ssize_t n = send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd fd{socket, POLLOUT, 0};
    // An interrupted wait goes round again with the time left recomputed from the deadline, so
    // signals do not extend the limit.
    if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}

// A refused option is reported and otherwise ignored; the connection goes on with the system's
// setting.
void setIntOption(int socket, int level, int name, int value, const char* what) {
  if (setsockopt(socket, level, name, &value, sizeof value) != 0) std::perror(what);
}

// Byte order must match the decoding in i2sReceive: 258 is written as 00 00 01 02.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends to the send buffer, flushing whenever it is full. Nothing is
// appended to a channel that is not connected.
void append(i2sChannel* channel, const uint8_t* bytes, int32_t length) {
  while (channel->connected != 0 && length > 0) {
    // A message may straddle a flush. With 10238 bytes pending and 4 to add, room is 2: two bytes
    // fill the buffer, the flush sets pending to 0, and the next round stores the other two. If
    // that flush fails it closes the channel, which ends the loop and drops the remainder.
    int32_t room = I2S_SEND_BUFFER - channel->pending;
    int32_t n = length < room ? length : room;
    std::memcpy(channel->sendBuffer + channel->pending, bytes, static_cast<size_t>(n));
    channel->pending += n;
    bytes += n;
    length -= n;
    if (channel->pending == I2S_SEND_BUFFER) i2sFlush(channel);
  }
}

bool inSet(int socket) {
  for (int i = 0; i < g_select.count; ++i) {
    if (g_select.sockets[i] == socket) return true;
  }
  return false;
}

void removeFromSet(int socket) {
  for (int i = 0; i < g_select.count; ++i) {
    if (g_select.sockets[i] == socket) {
      // Closes the gap and keeps the order; with 5 sockets and a match at index 1, the last 3 move
      // down by one.
      std::memmove(&g_select.sockets[i], &g_select.sockets[i + 1],
                   sizeof(int) * static_cast<size_t>(g_select.count - i - 1));
      --g_select.count;
      return;
    }
  }
}

// Compares node addresses, not sockets, so it can be asked about a node that was not registered.
bool listed(const i2sSelectNode* node) {
  for (i2sSelectNode* n = g_select.head; n != nullptr; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

}  // namespace

bool i2sLegacyBehaviour(void) {
  // The variable is read once, at the first call; changing it later has no effect. Just its first
  // character counts, so "10" selects the old behaviour too.
  static const bool legacy = [] {
    const char* v = std::getenv("ZELVORN_LEGACY_SERVING_LOOP");
    return v != nullptr && v[0] == '1';
  }();
  return legacy;
}

// Needed before a channel's first close: zeroed storage holds socket 0, which i2sCloseChannel
// would take for an open descriptor.
void i2sInitChannel(i2sChannel* channel) {
  channel->socket = I2S_INVALID_SOCKET;
  channel->connected = 0;
  channel->pending = 0;
}

int32_t i2sServerOpen(i2sChannel* channel, int port) {
  i2sInitChannel(channel);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo* result = nullptr;
  // A null host with AI_PASSIVE yields the wildcard address, so the server listens on every
  // interface.
  int rc = getaddrinfo(nullptr, service, &hints, &result);
  if (rc != 0) {
    std::fprintf(stderr, "getaddrinfo error:: [%s]\n", gai_strerror(rc));
    return -7;
  }
  int bound = I2S_INVALID_SOCKET;
  for (addrinfo* ai = result; ai != nullptr && bound < 0; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    int off = 0;
    int on = 1;
    // With V6ONLY off, the IPv6 socket also takes IPv4 clients, which appear as mapped addresses.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Must precede bind: it lets a restarted server take the port while connections of the
    // previous run are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The client socket's buffer sizes, already on the listener: an accepted
    // socket inherits them, so the window offered in the handshake fits
    // the receive buffer. Shrunk only after the handshake, the buffer is
    // smaller than the window the client was promised; segments it cannot
    // hold are dropped and resent after the retransmission time-out, and
    // a 66000-byte message took 400 ms on loopback.
    if (!i2sLegacyBehaviour()) {
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kClientBufferSize, sizeof kClientBufferSize);
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kClientBufferSize, sizeof kClientBufferSize);
    }
    if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
      bound = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(result);
  if (bound < 0) {
    std::fprintf(stderr, "socket error:: could not open socket\n");
    return -7;
  }
  if (listen(bound, 30) != 0) {
    std::perror("Error Listen\n");
    close(bound);
    return -7;
  }
  // Stored last, so after any failure the channel still holds the invalid socket. connected stays
  // 0 for a listener, which makes writes to it do nothing.
  channel->socket = bound;
  return 0;
}

// Blocks in accept4 unless a connection is already waiting. On success the client channel is reset
// without closing a socket it held, so the caller must have closed it before; on failure it is
// left untouched.
int32_t i2sServerWaitForNewChannel(i2sChannel* listen, i2sChannel* client) {
  sockaddr_storage peer{};
  static_assert(sizeof peer >= 128);
  socklen_t peerLength = 128;
  int s = accept4(listen->socket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (s < 0) {
    std::perror("accept()");
    return -1;
  }
  char host[1025] = "";
  char portText[32] = "";
  // The numeric flags avoid a name lookup, which could hold up the server.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, portText,
                  sizeof portText, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    std::printf("conntected to host=[%s] port=[%s]\n", host, portText);
    std::fflush(stdout);
  }
  // The send buffer already gathers small pieces, so Nagle's algorithm would just delay the end of
  // a message.
  setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt(TCP_NODELAY)");
  setIntOption(s, SOL_SOCKET, SO_RCVBUF, kClientBufferSize, "setsockopt(SO_RCVBUF)");
  setIntOption(s, SOL_SOCKET, SO_SNDBUF, kClientBufferSize, "setsockopt(SO_SNDBUF)");
  i2sInitChannel(client);
  client->socket = s;
  client->connected = 1;
  return 0;
}

// The idle time and the interval are in seconds and are applied when keep-alive is switched on. If
// any option is refused the socket is closed, so after -1 the caller has no connection left to
// use.
int32_t i2sSetKeepAliveParams(i2sChannel* channel, int on, int time, int interval) {
  int s = channel->socket;
  linger noLinger{};  // SO_DONTLINGER: close returns at once, data still go out
  bool ok = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) == 0;
  if (ok && on != 0) {
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &time, sizeof time) == 0 &&
         setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
  }
  if (!ok) {
    close(s);
    channel->socket = I2S_INVALID_SOCKET;
    return -1;
  }
  return 0;
}

// May be called again on a closed channel. Bytes still in the send buffer are discarded, so a last
// message must be flushed first.
int32_t i2sCloseChannel(i2sChannel* channel) {
  channel->connected = 0;
  if (channel->socket != I2S_INVALID_SOCKET) {
    shutdown(channel->socket, SHUT_WR);
    // The listening channel is never "connected", yet its socket must be
    // closed too, or further clients would still be taken into the backlog.
    close(channel->socket);
    channel->socket = I2S_INVALID_SOCKET;
  }
  channel->pending = 0;
  return 0;
}

// The stall limit starts afresh with each send, so a slow peer that keeps taking some bytes is not
// cut off. An error closes the channel, and the buffer ends up empty on every path.
void i2sFlush(i2sChannel* channel) {
  int32_t sent = 0;
  while (channel->connected != 0 && sent < channel->pending) {
    ssize_t n = sendWithinStallLimit(channel->socket, channel->sendBuffer + sent,
                                     static_cast<size_t>(channel->pending - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::printf("SOCKET ERROR - trying to send %d bytes - error:%d %d\n", channel->pending,
                  static_cast<int>(n), errno);
      std::fflush(stdout);
      i2sCloseChannel(channel);
      break;
    }
    if (n > channel->pending - sent) {
      std::printf("SOCKET ERROR - bufferLen %d becomes less then bytes send %d [%d]\n",
                  channel->pending, static_cast<int>(n),
                  static_cast<int>(static_cast<int8_t>(channel->sendBuffer[0])));
      std::fflush(stdout);
      break;
    }
    sent += static_cast<int32_t>(n);
  }
  channel->pending = 0;
}

void i2sSetSendStallLimit(int milliseconds) { g_sendStallLimitMs = milliseconds; }

uint64_t i2sBytesWritten(void) { return g_bytesWritten; }

// Returns 0 in every case; a lost connection shows in the channel's connected field. Nothing goes
// out until the buffer fills or a flush follows.
int32_t i2sPutDataChunk(i2sChannel* channel, int32_t length, const uint8_t* body) {
  if (channel->connected == 0 || length < 0) return 0;
  g_bytesWritten += 4u + static_cast<uint32_t>(length);
  uint8_t prefix[4];
  putU32(prefix, static_cast<uint32_t>(length));
  append(channel, prefix, 4);
  append(channel, body, length);
  return 0;
}

int32_t i2sSendDataChunk(i2sChannel* channel, int32_t length, const uint8_t* body) {
  i2sPutDataChunk(channel, length, body);
  i2sFlush(channel);
  return 0;
}

void i2sInitReader(i2sReader* reader, int socket, i2sMessageCallback callback, void* context,
                   uint32_t maxLength) {
  *reader = i2sReader{};
  reader->socket = socket;
  reader->callback = callback;
  reader->context = context;
  reader->maxLength = maxLength;
}

// Also puts the reader back to the start of a length word, so bytes fed to it afterwards would be
// framed as a new message.
void i2sFreeReader(i2sReader* reader) {
  delete[] reader->body;
  reader->body = nullptr;
  reader->writePos = nullptr;
  reader->missing = 0;
}

// Keeps its place between calls, so lengths and bodies may be split anywhere across chunks, and
// one chunk may hold several messages. The callback must leave the reader itself alive, since the
// loop goes on using it while bytes remain.
void i2sReceive(int32_t count, i2sReader* reader, const uint8_t* bytes) {
  if (count < 0) {
    reader->callback(reader->context, nullptr, -1);
    return;
  }
  if (count == 0) {
    reader->callback(reader->context, nullptr, 0);
    return;
  }
  while (count > 0) {
    // A null writePos means that a part has just ended: a body already allocated is filled next,
    // otherwise the next length word begins.
    if (reader->writePos == nullptr) {
      if (reader->body != nullptr) {
        reader->writePos = reader->body;
        reader->missing = static_cast<int32_t>(reader->length);
      } else {
        reader->writePos = reader->lengthWord;
        reader->missing = 4;
      }
    }
    int32_t n = count < reader->missing ? count : reader->missing;
    std::memcpy(reader->writePos, bytes, static_cast<size_t>(n));
    reader->writePos += n;
    reader->missing -= n;
    bytes += n;
    count -= n;
    if (reader->missing > 0) break;
    reader->writePos = nullptr;
    if (reader->body != nullptr) {
      uint8_t* body = reader->body;
      // Cleared before the callback because the body now belongs to it; an i2sFreeReader called
      // from there must not free it again.
      reader->body = nullptr;
      reader->callback(reader->context, body, static_cast<int32_t>(reader->length));
      continue;
    }
    const uint8_t* w = reader->lengthWord;
    // Bytes 00 00 01 02 give 258, so a 258-byte body is allocated and the next round starts
    // filling it.
    reader->length = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) | (uint32_t{w[2]} << 8) | w[3];
    // An empty message is skipped without a callback, since a call with length 0 reports that the
    // peer closed.
    if (reader->length == 0) continue;
    if (reader->length > reader->maxLength ||
        (reader->body = new (std::nothrow) uint8_t[reader->length]) == nullptr) {
      // Refused: the rest of the stream cannot be framed any more.
      reader->callback(reader->context, nullptr, -2);
      return;
    }
  }
}

// Receives at most one chunk per call; what is left keeps the socket readable for the next poll.
// Call it when the socket is readable, as recv would otherwise block.
void i2sReadCallback(i2sReader* reader) {
  uint8_t buffer[I2S_READ_CHUNK];
  ssize_t n;
  do {
    n = recv(reader->socket, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  i2sReceive(static_cast<int32_t>(n), reader, buffer);
}

void i2sResetSelectRegistry(void) { g_select = SelectRegistry{}; }

// The node is linked, not copied, so it must stay alive until it is unregistered. Unregister it
// before giving it another socket, because removal looks up the socket stored in the node.
void i2sRegisterChannel(i2sSelectNode* node, i2sReader* reader, int socket) {
  node->socket = socket;
  node->readCallback = i2sReadCallback;
  node->context = reader;
  // Linking a listed node a second time could make the list circular, and walks over it would not
  // end.
  if (!listed(node)) {
    node->next = g_select.head;
    g_select.head = node;
  }
  if (!inSet(socket) && g_select.count < I2S_MAX_SOCKETS) g_select.sockets[g_select.count++] = socket;
  if (socket > g_select.largest) g_select.largest = socket;
}

void i2sUnregisterChannel(i2sSelectNode* node) {
  if (!listed(node)) return;
  removeFromSet(node->socket);
  // Walking the links rather than the nodes lets the head be removed like any other entry.
  for (i2sSelectNode** p = &g_select.head; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  node->next = nullptr;
  if (g_select.serving == node) g_select.serving = nullptr;
}

int32_t i2sPoll(void) { return i2sPollFor(0); }

int32_t i2sPollFor(int64_t timeoutUs, int wakeFd) {
  // poll() on the copied set: the same test as select, without select's
  // limit on socket values.
  pollfd fds[I2S_MAX_SOCKETS + 1];
  int n = g_select.count;
  for (int i = 0; i < n; ++i) fds[i] = pollfd{g_select.sockets[i], POLLIN, 0};
  const int watched = wakeFd != I2S_INVALID_SOCKET ? n + 1 : n;
  if (watched > n) fds[n] = pollfd{wakeFd, POLLIN, 0};
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
  wait.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
  // ppoll keeps the sub-millisecond part that poll would lose: 1500 microseconds become 0 s and
  // 1500000 ns. A negative time-out passes no limit, and the computed wait is then unused.
  int rc = ppoll(fds, static_cast<nfds_t>(watched), timeoutUs < 0 ? nullptr : &wait, nullptr);
  if (rc <= 0) return rc;
  int readable[I2S_MAX_SOCKETS];
  int readableCount = 0;
  for (int i = 0; i < n; ++i) {
    // Hang-ups and errors count as readable, so that the recv in the callback meets them and
    // reports the end of the connection.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readable[readableCount++] = fds[i].fd;
  }
  if (readableCount == 0) return 0;  // only the wake descriptor
  // Each pass serves one readable socket and starts again at the head, so
  // that nodes removed by a callback are never touched again.
  while (readableCount > 0) {
    i2sSelectNode* node = g_select.head;
    while (node != nullptr) {
      int slot = -1;
      for (int i = 0; i < readableCount; ++i) {
        if (readable[i] == node->socket) slot = i;
      }
      if (slot >= 0) {
        // Struck off before the callback runs, so a socket is served once per poll even if it
        // still has data.
        readable[slot] = readable[--readableCount];
        g_select.serving = node;
        node->readCallback(node->context);
        g_select.serving = nullptr;
        break;
      }
      node = node->next;
    }
    // The sockets left have no node any more, for example because an earlier callback unregistered
    // them; without this exit the loop would not end.
    if (node == nullptr) break;
  }
  return 1;
}
