#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"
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

}  // namespace
