// The serving loop's rest on the J2534 device (linkserv_j2534). While work
// is under way the rest is a read with a time-out on a channel that is
// open: the device returns it as soon as a message is there, and the
// message waits for the next controller task. The read cannot see the
// client socket, so it lasts one millisecond at most (the unit of the
// time-out) and a client byte waits no longer than that.
//
// One read waits on one channel only. With the CAN and the K-line channel
// both open the rest waits on the CAN channel while a CAN link has work
// under way (its frames follow each other within a fraction of a
// millisecond, and a flow control or the next frame is due at once), on the
// K-line channel while only K-line links have: the device hands the line's
// frames over whole, with the time each byte was on the line, and the
// K-line timers bound the rest. Each pass reads both channels without
// waiting, so a message on the channel the rest does not wait on stays in
// the device for one rest at most.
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
  if ((rest & (PDU_REST_WORK | PDU_REST_WORK_KLINE)) == 0) return waitUs;
  // Shorter than the read's unit: rest in the socket poll until the deadline.
  if (waitUs >= 0 && waitUs < kReadTimeoutUs) return waitUs;
  if (can && (!kline || (rest & PDU_REST_WORK) != 0)) {
    can_bWaitForMessage(kReadTimeoutMs);
  } else {
    kbase_bWaitForMessage(kReadTimeoutMs);
  }
  return 0;
}
