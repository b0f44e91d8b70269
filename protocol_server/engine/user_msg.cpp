/*
 * Allocates client message records and counts their holders, so that whichever holder releases
 * last frees the record together with its body.
 */
#include "protocol_server/engine/user_msg.h"

#include <new>

namespace {
uint32_t g_lastRun = 0;
}  // namespace

USER_MSG* PDU_pNewUserMsg(uint8_t* data, int32_t length) {
  USER_MSG* msg = new (std::nothrow) USER_MSG{};
  if (msg == nullptr) return nullptr;
  // Wrapping past 0xFFFFFFFF gives 0, which is skipped, so the next run is 1.
  if (++g_lastRun == 0) g_lastRun = 1;
  msg->run = g_lastRun;
  msg->data = data;
  msg->length = length;
  msg->refCount = 1;
  return msg;
}

void PDU_vRetainUserMsg(USER_MSG* msg) {
  if (msg != nullptr) ++msg->refCount;
}

void PDU_vReleaseUserMsg(USER_MSG* msg) {
  if (msg == nullptr) return;
  if (msg->refCount > 0) --msg->refCount;
  if (msg->refCount == 0) {
    delete[] msg->data;
    delete msg;
  }
}
