/*
 * Gives the engine a clock that the test sets and a socket pair in place of a client connection,
 * and builds and decodes message bodies. Builders return a body without a length prefix, and
 * dispatch() passes it to the engine directly, not through the socket. Replies do cross the
 * socket: the engine writes them framed to i2sClientChannel, and ClientPipe reads them at the peer
 * end. The channel and the clock are globals, so just one ClientPipe can be in use at a time.
 */
#include "tests/engine/engine_harness.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/wire.h"

namespace zv::test {

namespace {
int64_t g_fakeMicros = 0;
int64_t fakeCounter() { return g_fakeMicros; }

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
}  // namespace

void setFakeMicros(int64_t micros) {
  // Stored before the source is installed, so that the timer calls below work from the new time.
  g_fakeMicros = micros;
  TIMER_vSetCounterSource(fakeCounter, 1000000);
  TIMER_vReadFrequency();
  TIMER_ulUpdateNow();
}

// If no socket pair can be made, peer_ stays -1; poll ignores a negative descriptor, so next()
// then just reports that nothing came.
ClientPipe::ClientPipe() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  i2sInitChannel(&i2sClientChannel);
  i2sClientChannel.socket = sv[0];
  i2sClientChannel.connected = 1;
  peer_ = sv[1];
}

// The engine's end belongs to the channel and is closed through it; only the peer end is closed
// directly.
ClientPipe::~ClientPipe() {
  i2sCloseChannel(&i2sClientChannel);
  if (peer_ >= 0) close(peer_);
}

// Loops because a stream socket may hand over fewer bytes than asked. Fails on a timeout, on an
// error and when the other end has closed.
bool ClientPipe::readExact(uint8_t* out, size_t n, int waitMs) {
  size_t got = 0;
  while (got < n) {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    ssize_t r = read(peer_, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    waitMs = 1000;  // the rest of a started message follows at once
  }
  return true;
}

std::optional<Bytes> ClientPipe::next(int waitMs) {
  uint8_t len[4];
  if (!readExact(len, 4, waitMs)) return std::nullopt;
  Bytes body(WIRE_ulGetU32(len));
  // A zero length yields an empty body, which callers can tell from nullopt.
  if (!body.empty() && !readExact(body.data(), body.size(), 1000)) return std::nullopt;
  return body;
}

std::vector<Bytes> ClientPipe::drain(bool withLogs) {
  std::vector<Bytes> out;
  while (auto m = next(0)) {
    // Log lines are taken off the socket even when they are left out of the result.
    if (!withLogs && !m->empty() && (*m)[0] == 9) continue;
    out.push_back(*m);
  }
  return out;
}

// The controller is the second argument but goes on the wire after the pins and flags.
Bytes openLink(uint16_t link, uint8_t controller, uint8_t pin, uint8_t pin2, uint8_t flags) {
  Bytes b{0};
  put16(b, link);
  b.push_back(pin);
  b.push_back(pin2);
  b.push_back(flags);
  b.push_back(controller);
  put32(b, 0);
  put32(b, 0);
  return b;
}

Bytes closeLink(uint16_t link) {
  Bytes b{1};
  put16(b, link);
  return b;
}

Bytes control(uint16_t link, uint8_t sub, uint32_t param) {
  Bytes b{6};
  put16(b, link);
  b.push_back(sub);
  put32(b, param);
  put32(b, 0);
  return b;
}

Bytes uridEntry(uint32_t type, uint32_t id, uint32_t value) {
  Bytes e;
  put32(e, type);
  put32(e, id);
  put32(e, value);
  // Pads the three words to the 36-byte entry size.
  e.resize(36, 0xA5);
  return e;
}

Bytes uridTable(uint16_t link, const std::vector<std::vector<uint8_t>>& entries,
                int lengthOverride) {
  Bytes b{8};
  put16(b, link);
  b.push_back(0);
  Bytes all;
  for (const auto& e : entries) all.insert(all.end(), e.begin(), e.end());
  put32(b, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                               : static_cast<uint32_t>(all.size()));
  b.insert(b.end(), all.begin(), all.end());
  return b;
}

// The data starts at byte 30. Tests patch the data length at 21 to 24 and the expected-response
// count at 29, so a change of layout here has to be followed there.
Bytes cop(uint16_t link, uint32_t hCop, int32_t numSend, int32_t numRecv, uint8_t type,
          const Bytes& data) {
  Bytes b{2};
  put16(b, link);
  put32(b, hCop);
  put32(b, 100);  // period
  put32(b, static_cast<uint32_t>(numSend));
  put32(b, static_cast<uint32_t>(numRecv));
  b.push_back(0);     // flags
  b.push_back(type);  // ComPrimitive type
  put32(b, static_cast<uint32_t>(data.size()));
  put32(b, 0);  // no ComParams
  b.push_back(0);  // no expected responses
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void dispatch(const Bytes& body) {
  // The block is not freed here; it goes to the engine with the message.
  auto* data = new uint8_t[body.size() ? body.size() : 1];
  std::memcpy(data, body.data(), body.size());
  PDU_vVciTaskIndication(PDU_pNewUserMsg(data, static_cast<int32_t>(body.size())));
}

// Neither reader checks bounds, so the caller must know that the body is long enough.
uint16_t u16(const Bytes& b, size_t at) { return WIRE_uwGetU16(b.data() + at); }
uint32_t u32(const Bytes& b, size_t at) { return WIRE_ulGetU32(b.data() + at); }

std::optional<Ack> asAck(const Bytes& b) {
  if (b.size() != 13 || b[0] != 4) return std::nullopt;
  return Ack{u16(b, 1), u32(b, 3), u32(b, 7), u16(b, 11)};
}

}  // namespace zv::test
