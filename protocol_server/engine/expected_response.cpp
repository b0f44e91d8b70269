/*
 * Walks the expected responses packed in a ComPrimitive message and compares a received response
 * with them. An entry's length depends on its own counts, so readExpected must accept one before
 * the next can be found. Entries are read in place, so the message must stay alive during a call.
 */
#include "protocol_server/engine/expected_response.h"

#include "protocol_server/engine/wire.h"

namespace {

// Both pointers lead into the message itself; nothing here is owned.
struct ExpectedResponse {
  uint8_t type;
  uint32_t acceptanceId;
  uint32_t pairCount;  // n
  uint32_t uridCount;  // m
  const uint8_t* pairs;
  const uint8_t* urids;
};

// Reads the entry at `pos` of `bytes[0, size)`; false when it does not fit
// (never the case for a message the dispatcher has checked).
bool readExpected(const uint8_t* bytes, size_t size, size_t pos, ExpectedResponse& out,
                  size_t& next) {
  if (bytes == nullptr || pos > size || size - pos < EXPECTED_RESPONSE_HEADER_SIZE) return false;
  const uint8_t* e = bytes + pos;
  out.type = e[0];
  out.acceptanceId = WIRE_ulGetU32(e + 1);
  out.pairCount = WIRE_ulGetU32(e + 5);
  out.uridCount = WIRE_ulGetU32(e + 9);
  // Computed in 64 bits so that large counts cannot wrap. With n = 2 and m = 1 the body is 4 + 4 =
  // 8 bytes and the next entry starts 21 bytes on.
  const uint64_t body = 2ull * out.pairCount + 4ull * out.uridCount;
  if (body > size - pos - EXPECTED_RESPONSE_HEADER_SIZE) return false;
  out.pairs = e + EXPECTED_RESPONSE_HEADER_SIZE;
  out.urids = out.pairs + 2ull * out.pairCount;
  next = pos + EXPECTED_RESPONSE_HEADER_SIZE + static_cast<size_t>(body);
  return true;
}

bool matches(const ExpectedResponse& e, const uint8_t* response, size_t length, uint32_t urid) {
  // Bytes beyond the pairs are ignored, and an entry without pairs fits any response.
  if (length < e.pairCount) return false;
  for (uint32_t i = 0; i < e.pairCount; ++i) {
    const uint8_t mask = e.pairs[2 * i];
    // Mask 0xF0 with pattern 0x50 accepts 0x5A, since both sides give 0x50.
    if ((mask & response[i]) != (mask & e.pairs[2 * i + 1])) return false;
  }
  if (e.uridCount == 0) return true;
  for (uint32_t i = 0; i < e.uridCount; ++i)
    if (WIRE_ulGetU32(e.urids + 4ull * i) == urid) return true;
  return false;
}

}  // namespace

uint8_t PDU_ubMatchExpectedResponses(const PDU_COP_VIEW& view, const uint8_t* response,
                                     size_t length, uint32_t urid, uint32_t* acceptanceId) {
  if (response == nullptr) length = 0;
  size_t pos = 0;
  for (unsigned i = 0; i < view.expectedCount; ++i) {
    ExpectedResponse e{};
    size_t next = 0;
    // An unreadable entry ends the search, as the start of the next is unknown.
    if (!readExpected(view.expected, view.expectedLength, pos, e, next)) return 0;
    if (matches(e, response, length, urid)) {
      if (acceptanceId != nullptr) *acceptanceId = e.acceptanceId;
      return e.type == 0 ? 1 : 4;
    }
    pos = next;
  }
  return 0;
}

bool PDU_bFirstAcceptanceId(const PDU_COP_VIEW& view, uint32_t* acceptanceId) {
  ExpectedResponse e{};
  size_t next = 0;
  if (view.expectedCount == 0 ||
      !readExpected(view.expected, view.expectedLength, 0, e, next))
    return false;
  *acceptanceId = e.acceptanceId;
  return true;
}
