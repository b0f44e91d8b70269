// The serving loop's rest on the J2534 device (linkserv_j2534). While work
// is under way the rest is a read with a time-out on the one channel that
// is open: the device returns it as soon as a message is there, and the
// message waits for the next controller task. The read cannot see the
// client socket, so it lasts one millisecond at most (the unit of the
// time-out) and a client byte waits no longer than that.
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/engine/controller_ops.h"

namespace {

constexpr int64_t kReadTimeoutUs = 1000;
constexpr uint32_t kReadTimeoutMs = 1;

}  // namespace

int64_t can_llWaitForDevice(int64_t waitUs, uint8_t rest, int* wakeFd) {
  *wakeFd = -1;
  const bool can = can_bDeviceChannelOpen();
  const bool kline = kbase_bIsOpen();
  if (!can && !kline) return waitUs;
  if ((can && can_pNextToSend(&can_aController[0]) != nullptr) || (kline && kbase_bRequestPending())) return 0;
  // Idle: the socket poll's bound is how often the device is polled; while
  // frames are only collected, the device keeps them until the rest is over.
  if (rest != PDU_REST_WORK) return waitUs;
  // Two channels cannot be waited on with one read: poll them.
  if (can && kline) return 0;
  // Shorter than the read's unit: rest in the socket poll until the deadline.
  if (waitUs >= 0 && waitUs < kReadTimeoutUs) return waitUs;
  if (can) {
    can_bWaitForMessage(kReadTimeoutMs);
  } else {
    kbase_bWaitForMessage(kReadTimeoutMs);
  }
  return 0;
}
