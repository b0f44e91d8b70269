// The Vector device half of the CAN controller layer: activation of the
// channel, the controller task (one frame out, at most one event in per
// engine step, over the classic records of interface version 3 or the CAN
// FD records of version 4) and the application of bus parameters.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/vxl/xl_api.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/protocols/iso15765.h"
#include "protocol_server/vector/xl_bit_timing.h"
#include "protocol_server/vector/xl_device.h"

namespace {

// A frame the device keeps refusing is given up after this long (engine
// microseconds), so that it cannot hold every later frame of the controller.
constexpr uint32_t kTransmitGiveUpUs = CAN_ECHO_TIMEOUT_US;
constexpr uint32_t kExtendedId = XL_CAN_EXT_MSG_ID;
constexpr uint32_t kIdentifierBits = 0x7FFFFFFF;

// The ring entry that has been refused since `since` (engine microseconds).
struct RefusedEntry {
  bool active;
  uint32_t index;
  uint32_t since;
};
RefusedEntry g_refused = {false, 0, 0};

bool deviceUsable(const XL_DEVICE& device) {
  return XL_uwDriverStatus == 0 && device.portHandle != XL_INVALID_PORTHANDLE && device.accessMask != 0;
}

void console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

uint32_t identifierWord(const CAN_FRAME& entry) {
  return entry.identifier | ((entry.flags & CAN_FLAG_29BIT) ? kExtendedId : 0u);
}

XLstatus transmitClassic(const XL_DEVICE& device, const CAN_FRAME& entry) {
  XLevent event;
  std::memset(&event, 0, sizeof event);
  event.tag = XL_TRANSMIT_MSG;
  event.tagData.msg.id = identifierWord(entry);
  event.tagData.msg.dlc = entry.length;
  std::memcpy(event.tagData.msg.data, entry.data,
              entry.length < XL_CLASSIC_DATA ? entry.length : XL_CLASSIC_DATA);
  uint32_t count = 1;
  XLaccess mask = device.accessMask;
  return xlCanTransmit(device.portHandle, mask, &count, &event);
}

XLstatus transmitFd(const XL_DEVICE& device, const CAN_FRAME& entry) {
  XLcanTxEvent event;
  std::memset(&event, 0, sizeof event);
  event.tag = XL_CAN_EV_TAG_TX_MSG;
  event.transId = static_cast<uint16_t>(entry.channelType & 0xFFFF);
  event.tagData.canId = identifierWord(entry);
  event.tagData.msgFlags = ((entry.flags & CAN_FLAG_FD) ? XL_CAN_FLAG_EDL : 0u) |
                           ((entry.flags & CAN_FLAG_BRS) ? XL_CAN_FLAG_BRS : 0u);
  event.tagData.dlc = CAN_ubLengthToDlc(entry.length);
  std::memcpy(event.tagData.data, entry.data, entry.length);
  uint32_t sent = 0;
  return xlCanTransmitEx(device.portHandle, device.accessMask, 1, &sent, &event);
}

void transmit(CAN_CONTROLLER* controller, const XL_DEVICE& device) {
  CAN_FRAME* entry = can_pNextToSend(controller);
  if (entry == nullptr) return;
  const uint32_t now = TIMER_ulGetNow();
  const XLstatus status = device.interfaceVersion == XL_INTERFACE_VERSION_3 ? transmitClassic(device, *entry)
                                                                            : transmitFd(device, *entry);
  if (status == XL_SUCCESS) {
    ++PDU_ulDeviceTraffic;
    g_refused.active = false;
    can_vMarkSent(controller, now, true);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "xlCanTransmit failed:%d", status);
  if (status == XL_STATUS_DEVICE_LOST) {
    // Nothing more goes out; the frame stays unsent and unconfirmed.
    XL_ulRunFlag = 0;
    LOG_Printf(LOG_ubLogSwitch, "vector device disconnected, exit server");
    return;
  }
  if (!g_refused.active || g_refused.index != controller->sendIndex) {
    g_refused = {true, controller->sendIndex, now};
    return;
  }
  if (now - g_refused.since > kTransmitGiveUpUs) {
    LOG_Printf(LOG_ubLogSwitch, "%s: frame 0x%lx refused by the device, dropped", controller->name,
               static_cast<unsigned long>(entry->identifier));
    g_refused.active = false;
    can_vMarkSent(controller, now, false);
  }
}

// The frame of a received record. The lengths come from the device: a
// classic frame holds at most 8 bytes whatever its DLC says, and a CAN FD
// length code beyond 15 is no frame.
bool classicFrame(const XLevent& event, CAN_FRAME* frame, bool* echo) {
  const XLcanMsg& msg = event.tagData.msg;
  const uint8_t dlc = static_cast<uint8_t>(msg.dlc & 0xFF);
  frame->identifier = msg.id & kIdentifierBits;
  frame->flags = (msg.id & kExtendedId) ? CAN_FLAG_29BIT : 0;
  frame->length = dlc < CAN_CLASSIC_DATA ? dlc : CAN_CLASSIC_DATA;
  std::memcpy(frame->data, msg.data, frame->length);
  frame->deviceTime = static_cast<uint32_t>(event.timeStamp / 1000);
  *echo = (msg.flags & XL_CAN_MSG_FLAG_TX_COMPLETED) != 0;
  return true;
}

bool fdFrame(const XLcanRxEvent& event, CAN_FRAME* frame, bool* echo) {
  const XLcanRxMsg& msg = event.tag == XL_CAN_EV_TAG_TX_OK ? event.tagData.canTxOkMsg : event.tagData.canRxOkMsg;
  const bool fd = (msg.msgFlags & XL_CAN_FLAG_EDL) != 0;
  if (msg.dlc > 15) {
    LOG_Printf(LOG_ubLogSwitch, "Can1: received frame 0x%lx with length code %d dropped",
               static_cast<unsigned long>(msg.canId & kIdentifierBits), msg.dlc);
    return false;
  }
  frame->identifier = msg.canId & kIdentifierBits;
  frame->flags = (msg.canId & kExtendedId) ? CAN_FLAG_29BIT : 0;
  if (fd) {
    frame->flags |= CAN_FLAG_FD;
    if (msg.msgFlags & XL_CAN_FLAG_BRS) frame->flags |= CAN_FLAG_BRS;
    if (msg.msgFlags & XL_CAN_FLAG_ESI) frame->flags |= CAN_FLAG_ESI;
    frame->length = CAN_ubDlcToLength(msg.dlc);
  } else {
    frame->length = msg.dlc < CAN_CLASSIC_DATA ? msg.dlc : CAN_CLASSIC_DATA;
  }
  std::memcpy(frame->data, msg.data, frame->length);
  frame->deviceTime = static_cast<uint32_t>(event.timeStamp / 1000);
  *echo = event.tag == XL_CAN_EV_TAG_TX_OK;
  return true;
}

// Reads at most one event; false when none was there. Any event read counts
// as device traffic, so that the serving loop drains the queue without
// resting between events.
bool receive(CAN_CONTROLLER* controller, const XL_DEVICE& device) {
  CAN_FRAME frame;
  std::memset(&frame, 0, sizeof frame);
  frame.channelType = CAN_TYPE_NO_CONFIRMATION;
  bool echo = false;
  if (device.interfaceVersion == XL_INTERFACE_VERSION_3) {
    XLevent event;
    uint32_t count = 1;
    if (xlReceive(device.portHandle, &count, &event) != XL_SUCCESS || count != 1) return false;
    ++PDU_ulDeviceTraffic;
    if (event.tag != XL_RECEIVE_MSG || !classicFrame(event, &frame, &echo)) return true;
  } else {
    XLcanRxEvent event;
    if (xlCanReceive(device.portHandle, &event) != XL_SUCCESS) return false;
    ++PDU_ulDeviceTraffic;
    if (event.tag != XL_CAN_EV_TAG_RX_OK && event.tag != XL_CAN_EV_TAG_TX_OK) return true;
    if (!fdFrame(event, &frame, &echo)) return true;
  }
  frame.timestamp = TIMER_ulGetNow();
  if (echo) {
    can_vHandleEcho(controller, &frame);
  } else {
    can_vHandleRxFrame(controller, &frame);
  }
  return true;
}

XLcanFdConf fdConfiguration(uint32_t baudrate, uint32_t dataBaudrate, const uint32_t nominal[4],
                            const uint32_t data[4]) {
  XLcanFdConf conf;
  std::memset(&conf, 0, sizeof conf);
  conf.arbitrationBitRate = baudrate;
  conf.sjwAbr = nominal[3];
  conf.tseg1Abr = nominal[1] - 1;  // without the synchronisation segment
  conf.tseg2Abr = nominal[2];
  conf.dataBitRate = dataBaudrate;
  conf.sjwDbr = data[3];
  conf.tseg1Dbr = data[1] - 1;
  conf.tseg2Dbr = data[2];
  return conf;
}

// The port's receive notification, asked for at each activation of the
// channel; -1 when the driver has none (then the device is polled while
// work is under way, as without a rest).
XLhandle g_notification = -1;

void askForNotification(const XL_DEVICE& device) {
  XLhandle handle = -1;
  g_notification = xlSetNotification(device.portHandle, &handle, 1) == XL_SUCCESS ? handle : -1;
}

}  // namespace

int64_t can_llWaitForDevice(int64_t waitUs, uint8_t rest, int* wakeFd) {
  *wakeFd = -1;
  const XL_DEVICE& device = XL_aDevice[0];
  if (XL_uwDriverStatus != 0 || device.portHandle == XL_INVALID_PORTHANDLE || device.activationStatus != 0)
    return waitUs;
  if (can_pNextToSend(&can_aController[0]) != nullptr) return 0;
  // Frames only collected stay in the port's queue until the rest is over.
  if (rest == PDU_REST_COLLECT) return waitUs;
  if (g_notification < 0) return (rest & PDU_REST_WORK) != 0 ? 0 : waitUs;
  *wakeFd = g_notification;
  return waitUs;
}

bool can_bFdFrames(const PROT_CHANNEL* channel) {
  const CAN_CONTROLLER* controller = can_pChannelController(channel);
  return controller != nullptr && controller->index == 0 &&
         XL_aDevice[0].interfaceVersion == XL_INTERFACE_VERSION_4;
}

uint8_t can_Activate(CAN_CONTROLLER* controller, uint8_t activate) {
  XL_DEVICE& device = XL_aDevice[controller->index];
  if (!deviceUsable(device)) return 0;
  if (activate == 1) {
    const XLstatus status = xlActivateChannel(device.portHandle, device.accessMask, XL_BUS_TYPE_CAN,
                                              XL_ACTIVATE_RESET_CLOCK);
    device.activationStatus = static_cast<uint16_t>(status);
    console("ActivateChannel: CM=0x%" PRIx64 ", %s\n", device.accessMask, xlGetErrorString(status));
    if (controller->index == 0) askForNotification(device);
    return 0;
  }
  const XLstatus status = xlDeactivateChannel(device.portHandle, device.accessMask);
  device.activationStatus = XL_CHANNEL_INACTIVE;
  console("DeactivateChannel: CM=0x%" PRIx64 ", %s\n", device.accessMask, xlGetErrorString(status));
  // What the device still held is gone with the channel: nothing of the ring
  // can be confirmed any more.
  can_vResetRing(controller);
  g_refused.active = false;
  return 0;
}

void can_vDeactivateAll() {
  for (CAN_CONTROLLER& controller : can_aController) can_Activate(&controller, 0);
}

void can_vTask() {
  CAN_CONTROLLER* controller = &can_aController[0];
  const XL_DEVICE& device = XL_aDevice[0];
  transmit(controller, device);
  // An echo that came after the read is no missing echo.
  const uint32_t readAt = TIMER_ulGetNow();
  if (!receive(controller, device)) can_vCheckEchoTimeout(controller, readAt);
}

void can_vReadHeld() {
  CAN_CONTROLLER* controller = &can_aController[0];
  const XL_DEVICE& device = XL_aDevice[0];
  if (!deviceUsable(device) || device.activationStatus != 0) return;
  for (int i = 0; i < CAN_READ_HELD_MAX && receive(controller, device); ++i) {
  }
}

uint8_t setBusParams(CAN_CONTROLLER* controller, const CAN_BUS_PARAMS* params) {
  if (can_bBusParamsEqual(params, &controller->applied)) {
    LOG_Printf(LOG_ubLogSwitch, "%s: discard new incomming param set as it equals applied params", controller->name);
    // Nothing changes on the bus, but the set is the client's: it is read back.
    controller->requested = *params;
    return 1;
  }
  XL_DEVICE& device = XL_aDevice[controller->index];
  uint32_t baudrate = params->baudrate;
  if (baudrate == 0 && params->candidateCount > 0) baudrate = params->candidates[0];
  const uint32_t dataBaudrate = params->fdBaudrate != 0 ? params->fdBaudrate : baudrate;
  uint32_t nominal[4];
  uint32_t data[4];
  XL_vCalcBitTiming(baudrate, params->samplePoint, params->sjw, XL_bCheckNominalTiming, &nominal[0], &nominal[1],
                    &nominal[2], &nominal[3]);
  XL_vCalcBitTiming(dataBaudrate, params->fdSamplePoint, params->fdSjw, XL_bCheckDataTiming, &data[0], &data[1],
                    &data[2], &data[3]);
  if (controller->index == 0 && (nominal[0] == 0 || data[0] == 0)) {
    // No timing fits: the device keeps what it runs, and the client hears so.
    LOG_Printf(LOG_ubLogSwitch, "%s: no bit timing for %lu bit/s (sample point %d, SJW %d) and %lu bit/s (%d, %d)",
               controller->name, static_cast<unsigned long>(baudrate), params->samplePoint, params->sjw,
               static_cast<unsigned long>(dataBaudrate), params->fdSamplePoint, params->fdSjw);
    return 0;
  }
  controller->requested = *params;
  controller->applied = *params;
  if (baudrate != controller->currentBaudrate) xlCanFlushTransmitQueue(device.portHandle, device.accessMask);
  if (controller->index != 0) return 1;
  const XLcanFdConf conf = fdConfiguration(baudrate, dataBaudrate, nominal, data);
  const bool reactivate = deviceUsable(device) && device.activationStatus == 0;
  if (reactivate) xlDeactivateChannel(device.portHandle, device.accessMask);
  if (device.interfaceVersion == XL_INTERFACE_VERSION_3) {
    const XLstatus status = xlCanSetChannelBitrate(device.portHandle, device.accessMask, baudrate);
    console("xlCanSetChannelBitrate: baudrate=%u, %s\n", baudrate, xlGetErrorString(status));
  } else {
    const XLstatus status = xlCanFdSetConfiguration(device.portHandle, device.accessMask, &conf);
    console("xlCanFdSetConfiguration: baudrate=%u,%u, %s\n", conf.arbitrationBitRate, conf.dataBitRate,
            xlGetErrorString(status));
  }
  if (reactivate) {
    device.activationStatus = static_cast<uint16_t>(
        xlActivateChannel(device.portHandle, device.accessMask, XL_BUS_TYPE_CAN, XL_ACTIVATE_RESET_CLOCK));
  }
  controller->currentBaudrate = baudrate;
  return 1;
}
