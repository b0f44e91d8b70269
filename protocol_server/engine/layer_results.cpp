/*
 * Stateless helpers that turn channel and link state into the result fields and codes that the
 * layers' operation tables hand to the engine.
 */
#include "protocol_server/engine/layer_results.h"

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu_step_ops.h"

void PDU_vResultWindow(const PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields, const uint8_t* buffer, uint32_t size) {
  // An offset at or past the end falls back to 0, so size - offset cannot wrap. With size 10,
  // offset 4 and length 9, the length is cut to 6.
  const uint32_t offset = ch->resultOffset < size ? ch->resultOffset : 0;
  uint32_t length = ch->resultLength;
  if (length > size - offset) length = size - offset;
  fields->protocolCount = 0;
  fields->hasExtraByte = 0;
  fields->extraByte = 0;
  fields->data = buffer + offset;
  fields->length = length;
  fields->suppress = false;
}

void PDU_vResultIdentifier(const PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields) {
  fields->protocolCount = 4;
  fields->protocol[0] = static_cast<uint8_t>(ch->respInfo >> 24);
  fields->protocol[1] = static_cast<uint8_t>(ch->respInfo >> 16);
  fields->protocol[2] = static_cast<uint8_t>(ch->respInfo >> 8);
  fields->protocol[3] = static_cast<uint8_t>(ch->respInfo);
}

uint8_t PDU_ubRequestResult(uint8_t answer) {
  // Every answer but 1 and 2, 0 included, means not taken.
  return answer == 1 ? PDU_REQ_TAKEN : answer == 2 ? PDU_REQ_REFUSED : PDU_REQ_NOT_TAKEN;
}

uint8_t PDU_ubTesterPresentSendType(const PROT_CHANNEL* ch) {
  const FW_LINK* L = ch->link;
  return L != nullptr && L->application != nullptr ? L->application->a101.CP_TesterPresentSendType : 0;
}
