/*
 * Checks the byte layer beneath the engine's messages: cutting a stream into length-prefixed
 * bodies, writing framed bodies, polling registered sockets and closing them. The reader tests
 * pass bytes straight to i2sReceive, and collect() records what comes out. The writer tests send
 * through the global i2sClientChannel and look at the far end of a ClientPipe. The select registry
 * is global as well, so its tests reset it before and after.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "protocol_server/engine/i2s.h"
#include "tests/engine/engine_harness.h"

namespace {

using zv::test::Bytes;

struct Received {
  std::vector<Bytes> messages;
  std::vector<int32_t> events;  // lengths of body-less callbacks
};

// The callback owns the body it is given, so it copies the bytes and then frees them. A null body
// means an event instead, with its code in length: 0 for end of stream, -1 for an error, -2 for a
// length above the bound.
void collect(void* context, uint8_t* body, int32_t length) {
  auto* r = static_cast<Received*>(context);
  if (body == nullptr) {
    r->events.push_back(length);
    return;
  }
  r->messages.emplace_back(body, body + length);
  delete[] body;
}

// Big-endian length first, so {7} becomes 0 0 0 1 7.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<uint32_t>(body.size());
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  for (uint8_t b : body) out.push_back(b);
  return out;
}

void append(Bytes& to, const Bytes& more) {
  for (uint8_t b : more) to.push_back(b);
}

class ReaderTest : public ::testing::Test {
 protected:
  // The descriptor can be -1 because the tests supply the bytes themselves. 100 is the length
  // bound.
  void SetUp() override { i2sInitReader(&reader, -1, collect, &got, 100); }
  // Runs a second time after the test that frees the reader itself, so freeing twice has to be
  // harmless.
  void TearDown() override { i2sFreeReader(&reader); }
  i2sReader reader{};
  Received got;
};

// Nine calls of one byte each: the reader has to carry a partial length and then a partial body
// from one call to the next.
TEST_F(ReaderTest, MessageSplitOneBytePerReadIsDeliveredOnce) {
  Bytes stream = frame({1, 2, 3, 4, 5});
  for (uint8_t b : stream) i2sReceive(1, &reader, &b);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0], (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(ReaderTest, SeveralMessagesAndZeroLengthFramesInOneRead) {
  Bytes stream = frame({7});
  // A frame of length 0 leaves no trace, neither a message nor an event, and must not upset the
  // frame behind it.
  Bytes empty = frame({});
  Bytes second = frame({8, 9});
  append(stream, empty);
  append(stream, second);
  stream.push_back(0);  // start of a further length
  i2sReceive(static_cast<int32_t>(stream.size()), &reader, stream.data());
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0], Bytes{7});
  EXPECT_EQ(got.messages[1], (Bytes{8, 9}));
  EXPECT_TRUE(got.events.empty());
}

TEST_F(ReaderTest, EndOfStreamAndErrorsAreReported) {
  i2sReceive(0, &reader, nullptr);
  i2sReceive(-1, &reader, nullptr);
  EXPECT_EQ(got.events, (std::vector<int32_t>{0, -1}));
}

// 101 is one above the bound. The rest of the frame arrives in the same call, yet the refusal is
// reported just once and no body is allocated.
TEST_F(ReaderTest, LengthAboveTheBoundIsRefusedWithoutAllocating) {
  Bytes stream = frame(Bytes(101, 0));
  i2sReceive(static_cast<int32_t>(stream.size()), &reader, stream.data());
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(got.events, std::vector<int32_t>{-2});
  EXPECT_EQ(reader.body, nullptr);
  // Taken as a signed 32-bit number this length is -1, which a signed comparison with the bound
  // would let through.
  Bytes huge{0xFF, 0xFF, 0xFF, 0xFF};
  i2sReader r2{};
  i2sInitReader(&r2, -1, collect, &got, 100);
  i2sReceive(4, &r2, huge.data());
  EXPECT_EQ(got.events.back(), -2);
}

TEST_F(ReaderTest, PartlyReceivedBodyIsFreedByTheOwner) {
  Bytes stream = frame({1, 2, 3});
  // Covers the four length bytes and the first of three body bytes, so the body is allocated but
  // not yet delivered.
  i2sReceive(5, &reader, stream.data());
  EXPECT_NE(reader.body, nullptr);
  i2sFreeReader(&reader);  // LeakSanitizer checks the rest
  EXPECT_EQ(reader.body, nullptr);
}

class WriterTest : public ::testing::Test {
 protected:
  zv::test::ClientPipe pipe;
};

TEST_F(WriterTest, MessagesAreFramedBigEndian) {
  uint8_t body[3] = {4, 5, 6};
  i2sSendDataChunk(&i2sClientChannel, 3, body);
  auto m = pipe.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Bytes{4, 5, 6}));
}

// A put only adds to the channel's buffer: four length bytes and one body byte make 5 pending. The
// send that follows flushes both messages.
TEST_F(WriterTest, PutWaitsForTheNextFlush) {
  uint8_t body[1] = {9};
  i2sPutDataChunk(&i2sClientChannel, 1, body);
  EXPECT_FALSE(pipe.next(0).has_value());
  EXPECT_EQ(i2sClientChannel.pending, 5);
  i2sSendDataChunk(&i2sClientChannel, 1, body);
  EXPECT_TRUE(pipe.next(0).has_value());
  EXPECT_TRUE(pipe.next(0).has_value());
  EXPECT_EQ(i2sClientChannel.pending, 0);
}

TEST_F(WriterTest, MessagesLargerThanTheBufferGoOutWhole) {
  // The test thread sends first and reads afterwards, so the kernel buffers have to take the whole
  // message; otherwise the send would wait for a reader that has not started.
  int size = 256 * 1024;
  setsockopt(pipe.peer(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(i2sClientChannel.socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  Bytes big(25000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  i2sSendDataChunk(&i2sClientChannel, static_cast<int32_t>(big.size()), big.data());
  auto m = pipe.next(1000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, big);
}

TEST_F(WriterTest, FailedSendClosesTheChannelAndLaterWritesAreDropped) {
  shutdown(pipe.peer(), SHUT_RDWR);  // the client is gone
  uint8_t body[2] = {1, 2};
  // Allows a few sends for the failure to show, and stops at the first one that closes the
  // channel.
  for (int i = 0; i < 3 && i2sClientChannel.connected != 0; ++i) {
    i2sSendDataChunk(&i2sClientChannel, 2, body);
  }
  EXPECT_EQ(i2sClientChannel.connected, 0);
  EXPECT_EQ(i2sClientChannel.pending, 0);
  // On a closed channel a put is dropped, so nothing piles up in a buffer that will not be
  // flushed.
  i2sPutDataChunk(&i2sClientChannel, 2, body);
  EXPECT_EQ(i2sClientChannel.pending, 0);
}

// A client that stops reading: once the peer has taken nothing for the stall
// limit, the flush takes the send-failure path instead of blocking on.
TEST_F(WriterTest, PeerThatStopsReadingClosesTheChannelAfterTheStallLimit) {
  i2sSetSendStallLimit(50);
  // Small kernel buffers fill up after a few blocks, which soon makes the writer wait for the
  // peer.
  int small = 4096;
  setsockopt(pipe.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(i2sClientChannel.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes block(2000, 0x55);
  int sent = 0;
  // The cap ends the loop after 2 MB should the kernel go on taking data.
  while (i2sClientChannel.connected != 0 && sent < 1000) {
    i2sSendDataChunk(&i2sClientChannel, static_cast<int32_t>(block.size()), block.data());
    ++sent;
  }
  // The limit outlives the test, so the default has to be put back for those that follow.
  i2sSetSendStallLimit(I2S_SEND_STALL_LIMIT_MS);
  EXPECT_EQ(i2sClientChannel.connected, 0);
  EXPECT_LT(sent, 1000);
  EXPECT_EQ(i2sClientChannel.pending, 0);
}

// A client that reads slowly loses nothing: every byte it takes restarts
// the stall limit. The whole transfer takes more than twice the limit, each
// pause of the reader a fiftieth of it: only a reader held up for the whole
// limit could make the writer give up.
TEST_F(WriterTest, SlowReaderGetsEverything) {
  i2sSetSendStallLimit(1000);
  int small = 4096;
  setsockopt(pipe.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(i2sClientChannel.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // With its prefix this is 60004 bytes. At no more than 512 per read that takes at least 118
  // reads, so the pauses alone come to about 2.3 s against a limit of 1 s.
  Bytes big(60000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 3);
  Bytes got;
  // Reading needs its own thread, because the test thread is held in the send until the data has
  // gone. The test thread looks at got only after join(), so no lock is needed.
  std::thread reader([&] {
    // 512 bytes every 20 ms: the writer waits for room again and again.
    while (got.size() < big.size() + 4) {
      uint8_t chunk[512];
      ssize_t n = recv(pipe.peer(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  i2sSendDataChunk(&i2sClientChannel, static_cast<int32_t>(big.size()), big.data());
  reader.join();
  // Put back ahead of the checks, since a failing ASSERT would leave the function at once.
  i2sSetSendStallLimit(I2S_SEND_STALL_LIMIT_MS);
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));  // longer than the limit
  EXPECT_EQ(i2sClientChannel.connected, 1);
  // The thread reads the raw stream, so the four length bytes are still in front of the body.
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_EQ(Bytes(got.begin() + 4, got.end()), big);
}

// The select registry serves every readable socket once per poll, also when
// a callback unregisters its own node.
struct PollCase {
  // The node that the callback takes out of the registry.
  i2sSelectNode* self;
  int calls = 0;
};
std::vector<PollCase*> g_cases;

// Frees the body it was given and then unregisters its own node while the poll that called it is
// still under way.
void onMessage(void* context, uint8_t* body, int32_t length) {
  (void)length;
  delete[] body;
  auto* c = static_cast<PollCase*>(context);
  ++c->calls;
  i2sUnregisterChannel(c->self);
}

TEST(SelectRegistry, CallbackMayUnregisterItsOwnNode) {
  i2sResetSelectRegistry();
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  i2sSelectNode na{}, nb{};
  PollCase ca{&na}, cb{&nb};
  i2sReader ra{}, rb{};
  i2sInitReader(&ra, a[0], onMessage, &ca, 100);
  i2sInitReader(&rb, b[0], onMessage, &cb, 100);
  i2sRegisterChannel(&na, &ra, a[0]);
  i2sRegisterChannel(&nb, &rb, b[0]);
  i2sRegisterChannel(&nb, &rb, b[0]);  // the set keeps one copy
  uint8_t msg[5] = {0, 0, 0, 1, 42};
  ASSERT_EQ(write(a[1], msg, 5), 5);
  ASSERT_EQ(write(b[1], msg, 5), 5);
  // Both sockets are readable in this one poll, and the first callback shrinks the registry before
  // the second is served. The result is 1 although two callbacks ran, so it is not a count of
  // them.
  EXPECT_EQ(i2sPoll(), 1);
  EXPECT_EQ(ca.calls, 1);
  EXPECT_EQ(cb.calls, 1);
  // Both nodes have removed themselves, so there is nothing left to serve.
  EXPECT_EQ(i2sPoll(), 0);
  i2sUnregisterChannel(&na);  // not listed any more: nothing happens
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
  i2sResetSelectRegistry();
}

TEST(SelectRegistry, AWakeDescriptorEndsTheWaitWithoutAnyCallback) {
  i2sResetSelectRegistry();
  int client[2], wake[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, wake), 0);
  i2sSelectNode node{};
  PollCase pc{&node};
  i2sReader reader{};
  i2sInitReader(&reader, client[0], onMessage, &pc, 100);
  i2sRegisterChannel(&node, &reader, client[0]);
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  // The client has sent nothing yet, so this would hang if the wake descriptor were not watched.
  EXPECT_EQ(i2sPollFor(I2S_WAIT_FOREVER, wake[0]), 0);  // returns at once: the descriptor is readable
  EXPECT_EQ(pc.calls, 0);
  char byte = 0;
  // Taken out by the test so that only the client's message can end the second wait.
  ASSERT_EQ(read(wake[0], &byte, 1), 1);  // it is never read by the poll
  uint8_t msg[5] = {0, 0, 0, 1, 42};
  ASSERT_EQ(write(client[1], msg, 5), 5);
  EXPECT_EQ(i2sPollFor(I2S_WAIT_FOREVER, wake[0]), 1);
  EXPECT_EQ(pc.calls, 1);
  for (int fd : {client[0], client[1], wake[0], wake[1]}) close(fd);
  i2sResetSelectRegistry();
}

}  // namespace

namespace {

TEST(ServerSockets, KeepAliveFailureClosesTheSocketAndReturnsMinusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // not a socket: every option fails
  i2sChannel channel{};
  i2sInitChannel(&channel);
  channel.socket = fds[0];
  channel.connected = 1;
  EXPECT_EQ(i2sSetKeepAliveParams(&channel, 1, 5, 5), -1);
  EXPECT_EQ(channel.socket, I2S_INVALID_SOCKET);
  EXPECT_EQ(channel.connected, 1);  // left as it was
  // The failing call has already closed fds[0]; only the write end is left to close.
  close(fds[1]);
}

// Neither channel is given a socket after its initialisation, so there is nothing to wait on, and
// the client must not come out as connected.
TEST(ServerSockets, AcceptOnAClosedListenerReturnsMinusOne) {
  i2sChannel listen{};
  i2sChannel client{};
  i2sInitChannel(&listen);
  i2sInitChannel(&client);
  EXPECT_EQ(i2sServerWaitForNewChannel(&listen, &client), -1);
  EXPECT_EQ(client.connected, 0);
}

// A listener has a socket but is not marked as connected, so closing has to go by the socket
// alone.
TEST(ServerSockets, ClosingTheListenerClosesItsSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  i2sChannel listen{};
  i2sInitChannel(&listen);
  listen.socket = fds[0];  // never "connected"
  EXPECT_EQ(i2sCloseChannel(&listen), 0);
  EXPECT_EQ(listen.socket, I2S_INVALID_SOCKET);
  char byte = 0;
  // End of stream arrives only if the descriptor was really closed, not just forgotten in the
  // struct.
  EXPECT_EQ(read(fds[1], &byte, 1), 0);  // the other end sees the close
  close(fds[1]);
}

}  // namespace
