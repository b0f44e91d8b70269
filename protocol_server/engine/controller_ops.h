// The controller layer as the engine calls it: reference-counted open and
// close of the CAN controllers, filter registration, removal of a channel's
// receive identifiers, the controller task, the K-line open and close, and
// the battery voltage. The controller layer installs its table at start-up;
// while none is installed, resources that need a controller cannot be
// reserved and the tasks do nothing.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

struct PDU_CONTROLLER_OPS {
  // can_vInitBusParams at engine start; 0 or a nonzero failure code.
  int32_t (*initBusParams)(void);
  // can_bInit for the controller of the channel's link (both for FF);
  // `option` is the controller option bit of the open-link message,
  // already inverted.
  bool (*init)(PROT_CHANNEL* ch, uint8_t option);
  bool (*initAll)(void);                 // can_bInitAll
  bool (*deinit)(PROT_CHANNEL* ch);      // can_bDeinit
  void (*deactivateAll)(void);           // engine end
  // can_bRegisterFilters / can_vUnregisterFilters with the link's tables.
  bool (*registerFilters)(PROT_CHANNEL* ch, uint8_t type, uint8_t passCount,
                          const URID_ENTRY* pass, uint8_t blockCount, const URID_ENTRY* block);
  void (*unregisterFilters)(PROT_CHANNEL* ch, uint8_t type);
  int32_t (*removeAllRxID)(uint8_t type, PROT_CHANNEL* ch);  // can_removeAllRxID
  void (*task)(void);                    // can_vTask
  // Reads every message the CAN device holds (bounded) and hands each to the
  // layers, as the task's read does: before a request goes out, a message
  // an ECU has begun is then under way, and the request waits for it.
  void (*readHeld)(void);                // can_vReadHeld
  // KWP2000 on K-line: open and close of the K-line for the link.
  bool (*initKline)(PROT_CHANNEL* ch);
  void (*deinitKline)(PROT_CHANNEL* ch);
  // Battery voltage in millivolts; 0 when it cannot be read.
  uint32_t (*readVBatt)(void);
  // The serving loop's rest between two passes, offered to the device half
  // first. `waitUs` is what the loop may rest (PDU_WAIT_FOREVER: without
  // limit), `rest` one of PDU_REST_*. While work is under way the device
  // half may wait for its device itself (ending as soon as a frame is
  // there, keeping it for the next controller task) or hand the loop a
  // descriptor that its socket poll also waits on (*wakeFd, else -1).
  // Returns what the socket poll may still wait: 0 when a frame waits to be
  // sent or the device must be polled.
  int64_t (*waitDevice)(int64_t waitUs, uint8_t rest, int* wakeFd);
};

// What the links do while the loop rests: nothing; work under way; only
// collecting frames none of which is needed before `waitUs` is over (the
// device is then left unread: no wake-up for each frame). Work under way
// says on which bus: PDU_REST_WORK for links on the CAN bus,
// PDU_REST_WORK_KLINE for K-line links, both bits when both have work.
constexpr uint8_t PDU_REST_IDLE = 0;
constexpr uint8_t PDU_REST_WORK = 1;
constexpr uint8_t PDU_REST_COLLECT = 2;
constexpr uint8_t PDU_REST_WORK_KLINE = 4;

constexpr int64_t PDU_WAIT_FOREVER = -1;

void PDU_vSetControllerOps(const PDU_CONTROLLER_OPS* ops);
const PDU_CONTROLLER_OPS* PDU_pControllerOps(void);

// The controller layer's waitDevice, or `waitUs` with no descriptor when it
// has none.
int64_t PDU_llWaitForDevice(int64_t waitUs, uint8_t rest, int* wakeFd);

// Frames the controller layer has moved to or from the device; bumped by
// the controller task, read by the serving loop, which waits in its socket
// poll only after a pass that moved none.
extern uint32_t PDU_ulDeviceTraffic;
