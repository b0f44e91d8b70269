// Test harness for the engine: the client channel is one end of a socket
// pair, the test reads the server messages from the other end; the engine
// clock runs on a counter the test sets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol_server/engine/user_msg.h"

namespace zv::test {

using Bytes = std::vector<uint8_t>;

class ClientPipe {
 public:
  ClientPipe();   // connects i2sClientChannel to a fresh socket pair
  ~ClientPipe();  // closes both ends
  ClientPipe(const ClientPipe&) = delete;
  ClientPipe& operator=(const ClientPipe&) = delete;

  // The next framed server message body, or nullopt when none arrives in
  // `waitMs` (the writer is synchronous, so 0 is enough after a flush).
  std::optional<Bytes> next(int waitMs = 0);
  // Every message that is waiting, log lines (type 9) dropped unless asked.
  std::vector<Bytes> drain(bool withLogs = false);
  int peer() const { return peer_; }

 private:
  bool readExact(uint8_t* out, size_t n, int waitMs);
  int peer_ = -1;
};

// Fake engine clock: counter in microseconds (frequency 1 MHz).
void setFakeMicros(int64_t micros);

// Builders of client messages.
Bytes openLink(uint16_t link, uint8_t controller = 0, uint8_t pin = 6, uint8_t pin2 = 14,
               uint8_t flags = 0);
Bytes closeLink(uint16_t link);
Bytes control(uint16_t link, uint8_t sub, uint32_t param = 0);
Bytes uridTable(uint16_t link, const std::vector<std::vector<uint8_t>>& entries,
                int lengthOverride = -1);
Bytes uridEntry(uint32_t type, uint32_t id, uint32_t value);
Bytes cop(uint16_t link, uint32_t hCop, int32_t numSend, int32_t numRecv, uint8_t type = 4,
          const Bytes& data = {0x3E, 0x00});

// Hands a message to the dispatcher as the reader would.
void dispatch(const Bytes& body);

uint16_t u16(const Bytes& b, size_t at);
uint32_t u32(const Bytes& b, size_t at);

// An acknowledgement's fields.
struct Ack {
  uint16_t link;
  uint32_t hCop;
  uint32_t value;
  uint16_t code;
};
std::optional<Ack> asAck(const Bytes& b);

}  // namespace zv::test
