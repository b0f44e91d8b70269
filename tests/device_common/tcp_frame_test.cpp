/*
 * Runs the TCP helpers over a local socket pair and a loopback listener. TcpReceive gathers bytes
 * until the buffer is full, the time runs out or the peer closes. Its result tells these apart:
 * the bytes gathered, -1 when none came in time, 0 after a close.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "device_tools/common/tcp_frame.h"
#include "platform/sync.h"

using namespace zv::device;

TEST(TcpFrame, ReceiveGathersASplitFrame) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread writer([&] {
    char part[100] = {1};
    (void)!::write(sv[1], part, 100);
    // The pause splits the frame, so one read cannot give all 175 bytes.
    zv::platform::sleepMillis(50);
    (void)!::write(sv[1], part, 75);
  });
  char buf[175];
  EXPECT_EQ(TcpReceive(sv[0], buf, sizeof(buf), 1000), 175);
  writer.join();
  // A short frame and then silence: what came, after the time-out.
  char part[100] = {};
  ASSERT_EQ(::write(sv[1], part, 100), 100);
  EXPECT_EQ(TcpReceive(sv[0], buf, sizeof(buf), 100), 100);
  EXPECT_EQ(TcpReceive(sv[0], buf, sizeof(buf), 50), -1);
  ::close(sv[1]);
  EXPECT_EQ(TcpReceive(sv[0], buf, sizeof(buf), 50), 0);
  ::close(sv[0]);
  EXPECT_EQ(TcpReceive(-1, buf, sizeof(buf), 50), -1);
}

TEST(TcpFrame, RefusedConnectFails) {
  // Find a free port by binding and closing.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one and getsockname fetches it.
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(l, 1);
  int c = TcpConnect(reinterpret_cast<sockaddr*>(&a), sizeof(a), 1000);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(TcpSend(c, "x", 1, 1000));
  EXPECT_TRUE(TcpClose(c));
  ::close(l);
  EXPECT_EQ(TcpConnect(reinterpret_cast<sockaddr*>(&a), sizeof(a), 1000), -1);
}
