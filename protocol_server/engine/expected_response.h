// Matching a response against the expected responses (EXPECTED_RESPONSE) of
// a checked ComPrimitive message: type, acceptance identifier, n mask and
// pattern pairs, m URIDs, all big-endian, one behind the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol_server/engine/msg_check.h"

// Fixed part of one EXPECTED_RESPONSE: type, acceptance identifier, n, m.
constexpr size_t EXPECTED_RESPONSE_HEADER_SIZE = 13;

// Tries the expected responses in order; the first match wins. 0 no match,
// 1 an expected response of type 0 matched, 4 one of another type; on a
// match *acceptanceId is that response's acceptance identifier.
uint8_t PDU_ubMatchExpectedResponses(const PDU_COP_VIEW& view, const uint8_t* response,
                                     size_t length, uint32_t urid, uint32_t* acceptanceId);

// The acceptance identifier of the first expected response; false without one.
bool PDU_bFirstAcceptanceId(const PDU_COP_VIEW& view, uint32_t* acceptanceId);
