#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

// A device that moves a frame in every pass of 10 us (engine clock), with
// a client message written after pass 21; the client closes once the
// message is answered.
struct BusyDevice {
  int pass = 0;
  int sentAt = -1;
  int answeredAt = -1;
  uint64_t written = 0;
  int64_t micros = 1000000;
  int peer = -1;
};
BusyDevice g_busy;

void busyTask() {
  BusyDevice& d = g_busy;
  ++d.pass;
  ++PDU_ulDeviceTraffic;
  d.micros += 10;
  setFakeMicros(d.micros);
  if (d.pass == 21) {
    Bytes body = control(0xFFFF, 6);
    Bytes framed = {0, 0, 0, static_cast<uint8_t>(body.size())};
    framed.insert(framed.end(), body.begin(), body.end());
    d.written = i2sBytesWritten();
    ASSERT_EQ(write(d.peer, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
    d.sentAt = d.pass;
  } else if (d.sentAt >= 0 && d.answeredAt < 0 && i2sBytesWritten() != d.written) {
    d.answeredAt = d.pass;
    shutdown(d.peer, SHUT_WR);
  } else if (d.pass == 1000) {
    shutdown(d.peer, SHUT_WR);  // never answered: end the loop all the same
  }
}

// While the device keeps every pass busy the client socket is polled once
// every 100 us, not in every pass: the message is taken within that time,
// yet not by the pass right after it came.
TEST(ServeClient, ABusyDeviceHasTheClientPolledEveryHundredMicroseconds) {
  PDU_CONTROLLER_OPS ops{};
  ops.task = busyTask;
  PDU_vSetControllerOps(&ops);
  setFakeMicros(g_busy.micros);
  ClientPipe pipe;
  g_busy.peer = pipe.peer();
  EXPECT_EQ(serveClient(), 0);
  PDU_vSetControllerOps(nullptr);
  TIMER_vSetCounterSource(nullptr, 0);
  TIMER_vReadFrequency();
  ASSERT_GE(g_busy.answeredAt, 0);
  EXPECT_GE(g_busy.answeredAt - g_busy.sentAt, 2);
  EXPECT_LE(g_busy.answeredAt - g_busy.sentAt, 11);  // 100 us of 10-us passes, and the one that sees the answer
  auto answer = pipe.next(1000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(u32(*answer, 4), 1u);
}

}  // namespace
