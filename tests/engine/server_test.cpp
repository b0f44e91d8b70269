#include <algorithm>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"
#include "protocol_server/engine/timer.h"
#include "tests/engine/engine_harness.h"

namespace {

using namespace zv::test;

int32_t failingInit() { return 7; }

TEST(ServeClient, EngineInitFailureIsLoggedToTheClientAndReturned) {
  PDU_CONTROLLER_OPS ops{};
  ops.initBusParams = failingInit;
  PDU_vSetControllerOps(&ops);
  ClientPipe pipe;
  EXPECT_EQ(serveClient(), 7);
  auto m = pipe.next(1000);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ((*m)[0], 9);  // a log line, although the log switch is off
  EXPECT_EQ(std::string(m->begin() + 10, m->end() - 1), "PDU_vInit failed");
  PDU_vSetControllerOps(nullptr);
}

TEST(ServeClient, ServesMessagesUntilTheClientCloses) {
  ClientPipe pipe;
  // Two controls in one write, then the end of the connection.
  Bytes stream;
  for (uint8_t sub : {6, 0x0E}) {
    Bytes body = control(0xFFFF, sub);
    stream.insert(stream.end(), {0, 0, 0, static_cast<uint8_t>(body.size())});
    stream.insert(stream.end(), body.begin(), body.end());
  }
  ASSERT_EQ(write(pipe.peer(), stream.data(), stream.size()),
            static_cast<ssize_t>(stream.size()));
  shutdown(pipe.peer(), SHUT_WR);
  EXPECT_EQ(serveClient(), 0);
  EXPECT_EQ(i2sClientChannel.connected, 0);
  auto first = pipe.next(1000);
  auto second = pipe.next(1000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(u32(*first, 4), 1u);
  EXPECT_EQ(u32(*second, 4), 0x1F41u);
}

TEST(ServeClient, OverlongLengthClosesTheConnection) {
  ClientPipe pipe;
  const uint8_t length[4] = {0x00, 0x20, 0x00, 0x00};  // 2 MiB
  ASSERT_EQ(write(pipe.peer(), length, 4), 4);
  EXPECT_EQ(serveClient(), 0);
  EXPECT_EQ(i2sClientChannel.connected, 0);
}

// A device that moves a frame in every pass of 10 us (engine clock); the
// client writes its stream after pass 21 and closes once the stream is
// answered: on any byte the server writes, or, with `lastAnswer`, on the
// server message whose word at 4 is that value.
struct BusyDevice {
  Bytes stream;
  uint32_t lastAnswer = 0;
  Bytes received;  // what the client read while waiting for `lastAnswer`
  int pass = 0;
  int sentAt = -1;
  int answeredAt = -1;
  uint64_t written = 0;
  int64_t micros = 1000000;
  int peer = -1;
};
BusyDevice g_busy;

Bytes framed(const Bytes& body) {
  // Sized once and filled in place: g++ 12's optimiser misreads an insert
  // behind a four-byte initialiser list as an overrun (-Warray-bounds).
  Bytes out(4 + body.size(), 0);
  out[3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

bool busyAnswered(BusyDevice& d) {
  if (d.lastAnswer == 0) return i2sBytesWritten() != d.written;
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = recv(d.peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) d.received.insert(d.received.end(), chunk, chunk + n);
  for (size_t at = 0; at + 4 <= d.received.size();) {
    const size_t length = u32(d.received, at);
    if (at + 4 + length > d.received.size()) break;
    if (length >= 8 && u32(d.received, at + 4 + 4) == d.lastAnswer) return true;
    at += 4 + length;
  }
  return false;
}

void busyTask() {
  BusyDevice& d = g_busy;
  ++d.pass;
  ++PDU_ulDeviceTraffic;
  d.micros += 10;
  setFakeMicros(d.micros);
  if (d.pass == 21) {
    d.written = i2sBytesWritten();
    ASSERT_EQ(write(d.peer, d.stream.data(), d.stream.size()), static_cast<ssize_t>(d.stream.size()));
    d.sentAt = d.pass;
  } else if (d.sentAt >= 0 && d.answeredAt < 0 && busyAnswered(d)) {
    d.answeredAt = d.pass;
    shutdown(d.peer, SHUT_WR);
  } else if (d.pass == 1000) {
    shutdown(d.peer, SHUT_WR);  // never answered: end the loop all the same
  }
}

void serveBusy(ClientPipe& pipe, Bytes stream, uint32_t lastAnswer) {
  g_busy = BusyDevice{};
  g_busy.stream = std::move(stream);
  g_busy.lastAnswer = lastAnswer;
  g_busy.peer = pipe.peer();
  PDU_CONTROLLER_OPS ops{};
  ops.task = busyTask;
  PDU_vSetControllerOps(&ops);
  setFakeMicros(g_busy.micros);
  EXPECT_EQ(serveClient(), 0);
  PDU_vSetControllerOps(nullptr);
  TIMER_vSetCounterSource(nullptr, 0);
  TIMER_vReadFrequency();
}

// While the device keeps every pass busy the client socket is polled once
// every 100 us, not in every pass: the message is taken within that time,
// yet not by the pass right after it came.
TEST(ServeClient, ABusyDeviceHasTheClientPolledEveryHundredMicroseconds) {
  ClientPipe pipe;
  serveBusy(pipe, framed(control(0xFFFF, 6)), 0);
  ASSERT_GE(g_busy.answeredAt, 0);
  EXPECT_GE(g_busy.answeredAt - g_busy.sentAt, 2);
  EXPECT_LE(g_busy.answeredAt - g_busy.sentAt, 11);  // 100 us of 10-us passes, and the one that sees the answer
  auto answer = pipe.next(1000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(u32(*answer, 4), 1u);
}

// A poll reads one chunk of the socket; after one that brought bytes the
// next pass polls again, busy device or not, so that a stream of six
// chunks comes in within six passes of the first poll rather than one
// chunk per 100 us.
TEST(ServeClient, ABusyDeviceHasTheClientPolledAgainAfterAPollThatBroughtBytes) {
  Bytes stream;
  const Bytes one = framed(control(0xFFFF, 6));
  while (stream.size() < size_t{6} * I2S_READ_CHUNK - one.size()) stream.insert(stream.end(), one.begin(), one.end());
  const Bytes last = framed(control(0xFFFF, 0x0E));
  stream.insert(stream.end(), last.begin(), last.end());
  ClientPipe pipe;
  serveBusy(pipe, stream, 0x1F41);
  ASSERT_GE(g_busy.answeredAt, 0);
  // At most 100 us to the first poll, five more passes for the other
  // chunks, and the one that sees the answer.
  EXPECT_LE(g_busy.answeredAt - g_busy.sentAt, 10 + 5 + 1);
}

}  // namespace
