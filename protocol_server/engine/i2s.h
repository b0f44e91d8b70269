// The server's socket layer: the listening and client channels, the framed
// writer with its send buffer, the message reader and the select registry.
#pragma once

#include <cstdint>

constexpr int I2S_SEND_BUFFER = 10240;
constexpr int I2S_READ_CHUNK = 1024;
constexpr int I2S_MAX_SOCKETS = 64;
constexpr int I2S_INVALID_SOCKET = -1;
// A flush gives up on a peer that has taken no byte for this long, so that
// a client that stops reading cannot stop the server.
constexpr int I2S_SEND_STALL_LIMIT_MS = 5000;
// i2sPollFor: wait until a registered socket is readable.
constexpr int64_t I2S_WAIT_FOREVER = -1;

struct i2sChannel {
  int socket;
  int32_t connected;
  int32_t pending;
  uint8_t sendBuffer[I2S_SEND_BUFFER];
};

// (context, body, length) per complete message (the callback owns body,
// allocated with new[]); (context, nullptr, 0) when the peer closed;
// (context, nullptr, -1) when a receive failed; (context, nullptr, -2)
// when a declared length exceeds the reader's bound.
using i2sMessageCallback = void (*)(void* context, uint8_t* body, int32_t length);

struct i2sReader {
  int socket;
  i2sMessageCallback callback;
  void* context;
  int32_t missing;
  uint8_t* writePos;   // nullptr between two parts
  uint8_t lengthWord[4];
  uint32_t length;
  uint8_t* body;       // nullptr while a length is being read
  uint32_t maxLength;  // largest body accepted
};

struct i2sSelectNode {
  i2sSelectNode* next;
  int socket;
  void (*readCallback)(i2sReader* reader);
  i2sReader* context;
};

extern i2sChannel i2sListenChannel;
extern i2sChannel i2sClientChannel;

// The socket layer and the serving loop as they were before they learned to
// rest and to take large messages quickly, kept so that benchmarks can show
// both side by side: ZELVORN_LEGACY_SERVING_LOOP=1.
bool i2sLegacyBehaviour(void);

void i2sInitChannel(i2sChannel* channel);
int32_t i2sServerOpen(i2sChannel* channel, int port);
int32_t i2sServerWaitForNewChannel(i2sChannel* listen, i2sChannel* client);
int32_t i2sSetKeepAliveParams(i2sChannel* channel, int on, int time, int interval);
int32_t i2sCloseChannel(i2sChannel* channel);
int32_t i2sSendDataChunk(i2sChannel* channel, int32_t length, const uint8_t* body);
int32_t i2sPutDataChunk(i2sChannel* channel, int32_t length, const uint8_t* body);
void i2sFlush(i2sChannel* channel);
// The stall limit of every flush, in milliseconds (tests shorten it).
void i2sSetSendStallLimit(int milliseconds);
// Bytes handed to i2sPutDataChunk / i2sSendDataChunk so far (prefixes
// included), whether or not they went out: the serving loop's sign that a
// pass wrote a server message.
uint64_t i2sBytesWritten(void);

void i2sInitReader(i2sReader* reader, int socket, i2sMessageCallback callback, void* context,
                   uint32_t maxLength);
// Frees a body that was only partly received.
void i2sFreeReader(i2sReader* reader);

void i2sResetSelectRegistry(void);
void i2sRegisterChannel(i2sSelectNode* node, i2sReader* reader, int socket);
void i2sUnregisterChannel(i2sSelectNode* node);
int32_t i2sPoll(void);
// As i2sPoll, but waits up to `timeoutUs` microseconds (I2S_WAIT_FOREVER:
// without limit) for a readable socket, or for `wakeFd` to be readable when
// it is not I2S_INVALID_SOCKET (it is only waited on, never read).
int32_t i2sPollFor(int64_t timeoutUs, int wakeFd = I2S_INVALID_SOCKET);

void i2sReadCallback(i2sReader* reader);
void i2sReceive(int32_t count, i2sReader* reader, const uint8_t* bytes);
