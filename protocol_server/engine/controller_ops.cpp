/*
 * Keeps the one controller table that other code installs, fetches and waits through; it is null
 * until set.
 */
#include "protocol_server/engine/controller_ops.h"

namespace {
const PDU_CONTROLLER_OPS* g_controller = nullptr;
}

void PDU_vSetControllerOps(const PDU_CONTROLLER_OPS* ops) { g_controller = ops; }

const PDU_CONTROLLER_OPS* PDU_pControllerOps(void) { return g_controller; }

uint32_t PDU_ulDeviceTraffic = 0;

int64_t PDU_llWaitForDevice(int64_t waitUs, uint8_t rest, int* wakeFd) {
  *wakeFd = -1;
  // Without a wait hook, the caller gets its own wait time back unchanged.
  if (g_controller == nullptr || g_controller->waitDevice == nullptr) return waitUs;
  return g_controller->waitDevice(waitUs, rest, wakeFd);
}
