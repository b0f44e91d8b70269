// The J2534 device half of the CAN controller layer: connecting a
// controller to a PassThru CAN channel, the controller task (one frame out,
// one frame in per engine step) and the application of bus parameters.
#include <cstddef>
#include <cstring>

#include "platform/j2534/j2534.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/timer.h"

namespace {

// Write results worth another attempt in the next step; any other refusal
// is final for that frame, so that it cannot block the frames behind it.
bool transientWriteError(long result) { return result == ERR_BUFFER_FULL || result == ERR_TIMEOUT; }

void buildMessage(const CAN_FRAME& entry, PASSTHRU_MSG* msg) {
  std::memset(msg, 0, offsetof(PASSTHRU_MSG, Data));
  msg->ProtocolID = CAN;
  msg->TxFlags = (entry.flags & CAN_FLAG_29BIT) ? CAN_29BIT_ID : 0;
  msg->DataSize = entry.length + 4u;
  msg->Data[0] = static_cast<unsigned char>(entry.identifier >> 24);
  msg->Data[1] = static_cast<unsigned char>(entry.identifier >> 16);
  msg->Data[2] = static_cast<unsigned char>(entry.identifier >> 8);
  msg->Data[3] = static_cast<unsigned char>(entry.identifier);
  std::memcpy(msg->Data + 4, entry.data, entry.length);
}

// A message the device returned, as a frame; false when it cannot be one.
bool readFrame(const PASSTHRU_MSG& msg, CAN_FRAME* frame) {
  if (msg.DataSize < 4 || msg.DataSize > 4u + CAN_CLASSIC_DATA) return false;
  frame->identifier = (uint32_t{msg.Data[0]} << 24) | (uint32_t{msg.Data[1]} << 16) |
                      (uint32_t{msg.Data[2]} << 8) | uint32_t{msg.Data[3]};
  frame->length = static_cast<uint8_t>(msg.DataSize - 4);
  std::memcpy(frame->data, msg.Data + 4, frame->length);
  frame->flags = (msg.RxStatus & CAN_29BIT_ID) ? CAN_FLAG_29BIT : 0;
  frame->channelType = CAN_TYPE_NO_CONFIRMATION;
  frame->owner = nullptr;
  return true;
}

// A message that the serving loop's rest read from the device: the next
// controller task takes it in place of its own read.
struct HeldMessage {
  bool held;
  PASSTHRU_MSG msg;
};
HeldMessage g_held{};

void transmit(CAN_CONTROLLER* controller) {
  CAN_FRAME* entry = can_pNextToSend(controller);
  if (entry == nullptr) return;
  const uint32_t now = TIMER_ulUpdateNow();
  if (entry->length > CAN_CLASSIC_DATA) {
    LOG_Printf(LOG_ubLogSwitch, "%s: frame 0x%lx of %d bytes cannot be sent, dropped", controller->name,
               static_cast<unsigned long>(entry->identifier), entry->length);
    can_vMarkSent(controller, now, false);
    return;
  }
  PASSTHRU_MSG msg;
  buildMessage(*entry, &msg);
  unsigned long count = 1;
  long result = g_passThru.PassThruWriteMsgs(controller->deviceChannel, &msg, &count, 0);
  if (result == STATUS_NOERROR) {
    ++PDU_ulDeviceTraffic;
    can_vMarkSent(controller, now, true);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "PassThruWriteMsgs failed:%d", static_cast<int>(result));
  if (!transientWriteError(result)) can_vMarkSent(controller, now, false);
}

// One message from the device; false when none was read.
bool receive(CAN_CONTROLLER* controller) {
  PASSTHRU_MSG msg;
  if (g_held.held) {
    msg = g_held.msg;
    g_held.held = false;
  } else {
    msg.DataSize = 0;
    msg.RxStatus = 0;
    unsigned long count = 1;
    long result = g_passThru.PassThruReadMsgs(controller->deviceChannel, &msg, &count, 0);
    if (result != STATUS_NOERROR || count != 1) return false;
  }
  ++PDU_ulDeviceTraffic;
  CAN_FRAME frame;
  if (!readFrame(msg, &frame)) return true;
  frame.timestamp = TIMER_ulUpdateNow();
  frame.deviceTime = static_cast<uint32_t>(msg.Timestamp);
  if (msg.RxStatus & TX_MSG_TYPE) {
    can_vHandleEcho(controller, &frame);
  } else {
    can_vHandleRxFrame(controller, &frame);
  }
  return true;
}

long setConfig(unsigned long channel, SCONFIG* params, unsigned long count) {
  SCONFIG_LIST list{count, params};
  return g_passThru.PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
}

long startPassAll(unsigned long channel, unsigned long txFlags) {
  PASSTHRU_MSG mask;
  std::memset(&mask, 0, sizeof mask);
  mask.ProtocolID = CAN;
  mask.TxFlags = txFlags;
  mask.DataSize = 4;
  PASSTHRU_MSG pattern = mask;
  unsigned long filterId = 0;
  return g_passThru.PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filterId);
}

uint8_t connect(CAN_CONTROLLER* controller) {
  unsigned long channel = CAN_NO_DEVICE_CHANNEL;
  long result = g_passThru.PassThruConnect(J2534_ulDeviceId, CAN, CAN_ID_BOTH, CAN_CONNECT_BAUDRATE,
                                                   &channel);
  if (result != STATUS_NOERROR) return 255;
  SCONFIG loopback{LOOPBACK, 1};
  // Without the echo nothing is ever confirmed, and without the filters
  // nothing is received: a device that refuses either is not usable.
  if (setConfig(channel, &loopback, 1) != STATUS_NOERROR || startPassAll(channel, 0) != STATUS_NOERROR ||
      startPassAll(channel, CAN_29BIT_ID) != STATUS_NOERROR) {
    LOG_Printf(LOG_ubLogSwitch, "%s: CAN channel set-up (LOOPBACK/PASS_FILTER) failed", controller->name);
    g_passThru.PassThruDisconnect(channel);
    return 255;
  }
  controller->deviceChannel = channel;
  can_vResetRing(controller);
  // The device now runs the connect rate: that is the applied set, so that a
  // client's set is compared against what the bus really does.
  can_vDefaultBusParams(&controller->applied);
  controller->currentBaudrate = CAN_CONNECT_BAUDRATE;
  return 0;
}

}  // namespace

uint8_t can_Activate(CAN_CONTROLLER* controller, uint8_t activate) {
  if (J2534_ulDeviceId == J2534_NO_DEVICE) return 0;
  if (activate == 1) {
    // The controller task serves Can1 only; a second device channel for Can2
    // would carry nothing and could take the device's only CAN channel.
    if (controller->index != 0) return 0;
    if (controller->deviceChannel != CAN_NO_DEVICE_CHANNEL) return 0;
    return connect(controller);
  }
  if (controller->deviceChannel != CAN_NO_DEVICE_CHANNEL) {
    g_passThru.PassThruDisconnect(controller->deviceChannel);
  }
  controller->deviceChannel = CAN_NO_DEVICE_CHANNEL;
  if (controller->index == 0) g_held.held = false;
  can_vResetRing(controller);
  return 0;
}

bool can_bWaitForMessage(uint32_t timeoutMs) {
  CAN_CONTROLLER* controller = &can_aController[0];
  if (g_held.held) return true;
  if (J2534_ulDeviceId == J2534_NO_DEVICE || controller->deviceChannel == CAN_NO_DEVICE_CHANNEL) return false;
  g_held.msg.DataSize = 0;
  g_held.msg.RxStatus = 0;
  unsigned long count = 1;
  const long result = g_passThru.PassThruReadMsgs(controller->deviceChannel, &g_held.msg, &count, timeoutMs);
  g_held.held = result == STATUS_NOERROR && count == 1;
  return g_held.held;
}

bool can_bDeviceChannelOpen(void) {
  return J2534_ulDeviceId != J2534_NO_DEVICE && can_aController[0].deviceChannel != CAN_NO_DEVICE_CHANNEL;
}

bool can_bFdFrames(const PROT_CHANNEL* /*channel*/) { return false; }

void can_vDeactivateAll() {
  for (CAN_CONTROLLER& controller : can_aController) can_Activate(&controller, 0);
}

void can_vTask() {
  CAN_CONTROLLER* controller = &can_aController[0];
  if (J2534_ulDeviceId == J2534_NO_DEVICE || controller->deviceChannel == CAN_NO_DEVICE_CHANNEL) return;
  transmit(controller);
  // An echo that came after the read is no missing echo: the time of the
  // last send is no later than the read.
  if (!receive(controller)) can_vCheckEchoTimeout(controller, TIMER_clock.now);
}

void can_vReadHeld() {
  CAN_CONTROLLER* controller = &can_aController[0];
  if (J2534_ulDeviceId == J2534_NO_DEVICE || controller->deviceChannel == CAN_NO_DEVICE_CHANNEL) return;
  for (int i = 0; i < CAN_READ_HELD_MAX && receive(controller); ++i) {
  }
}

uint8_t setBusParams(CAN_CONTROLLER* controller, const CAN_BUS_PARAMS* params) {
  if (can_bBusParamsEqual(params, &controller->applied)) {
    LOG_Printf(LOG_ubLogSwitch, "%s: discard new incomming param set as it equals applied params", controller->name);
    // Nothing changes on the bus, but the set is the client's: it is read back.
    controller->requested = *params;
    return 1;
  }
  if (J2534_ulDeviceId == J2534_NO_DEVICE || controller->deviceChannel == CAN_NO_DEVICE_CHANNEL) return 0;
  uint32_t baudrate = params->baudrate;
  if (baudrate == 0 && params->candidateCount > 0) baudrate = params->candidates[0];
  SCONFIG config[3] = {{DATA_RATE, baudrate}, {BIT_SAMPLE_POINT, params->samplePoint}, {SYNC_JUMP_WIDTH, params->sjw}};
  long result = setConfig(controller->deviceChannel, config, 3);
  if (result != STATUS_NOERROR) {
    char text[J2534_TEXT_SIZE + 1] = {};
    g_passThru.PassThruGetLastError(text);
    text[J2534_TEXT_SIZE] = '\0';
    LOG_Printf(LOG_ubLogSwitch, "%s setBusParams(): PassThruIoctl(DATA_RATE/BIT_SAMPLE_POINT/SYNC_JUMP_WIDTH) failed: %s(%d)",
               controller->name, text, static_cast<int>(result));
    // The device kept its previous setting, and so does the book-keeping.
    return 0;
  }
  controller->requested = *params;
  controller->applied = *params;
  controller->currentBaudrate = baudrate;
  return 1;
}
