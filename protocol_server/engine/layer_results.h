// What the layers' operation tables share: the ComPrimitive's window into a
// layer's answer buffer, the response identifier as protocol bytes, the
// three-way answer of a layer's request entry and the link's tester-present
// send type.
#pragma once

#include <cstdint>

#include "protocol_server/engine/layer_ops.h"

// The result's data: the ComPrimitive's offset and length kept inside the
// `size` bytes of `buffer`; no protocol bytes, no extra byte, not suppressed.
void PDU_vResultWindow(const PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields, const uint8_t* buffer, uint32_t size);

// The four bytes of the response identifier (ch->respInfo), most
// significant first, as the result's protocol bytes.
void PDU_vResultIdentifier(const PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields);

// A layer's request answer 1 (taken), 2 (refused) or other (not taken now)
// as the engine's request result.
uint8_t PDU_ubRequestResult(uint8_t answer);

// The link's CP_TesterPresentSendType; 0 without an application set.
uint8_t PDU_ubTesterPresentSendType(const PROT_CHANNEL* ch);
