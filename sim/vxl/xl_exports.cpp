// The exported XL functions of the simulated library. Each call takes the
// driver lock, lets the simulated world catch up to the clock, does its work
// and appends itself to the call trace (reads that find nothing are left out).
#include "platform/vxl/xl_api.h"
#include "sim/vbus/call_trace.h"
#include "sim/vxl/xl_driver.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// C linkage keeps the names unmangled, and default visibility keeps the symbols exported even
// where a build hides symbols by default, so a program can look the functions up by their plain
// names.
#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

using nlohmann::json;
using namespace zv::sim;
using namespace zv::sim::vxl;

namespace {

// Guards the driver, the trace and the error text below. Callers may use the library from several
// threads; each export that touches this state holds the lock from its first line to its return.
std::mutex g_mutex;
// Null means "driver not open", which the exports test before they use it. Opens are not counted:
// a second xlOpenDriver succeeds on the same object, and a single xlCloseDriver drops it for all
// users in the process.
std::unique_ptr<XlDriver> g_driver;
CallTrace g_trace;
std::string g_openError;

// One exported call: holds the driver lock and, when the call is done,
// sets every port's receive notification for what the call changed (most
// calls change nothing that needs the descriptor touched).
enum class Notify { Leave, Arm };

class Call {
public:
    explicit Call(Notify notify = Notify::Arm) : lock_(g_mutex), notify_(notify) {}
    // The body runs before the members are destroyed, so lock_ is still held while the
    // notifications are armed. It also runs on early returns. After xlCloseDriver the pointer is
    // null and there is nothing left to arm.
    ~Call()
    {
        if (notify_ == Notify::Arm && g_driver) {
            g_driver->armNotifications();
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    Notify notify_;
};

// Takes the line by value because the status is added to it here. Callers pass the final status,
// so a line has to be written after the work is done, not before.
void trace(json line, XLstatus status)
{
    if (g_trace.enabled()) {
        line["ret"] = status;
        g_trace.write(line);
    }
}

// The caller must pass a length that fits its record's data array, which is why the callers cap
// it. The dlc is logged as the record holds it and may disagree with the number of bytes shown.
json frameJson(uint32_t id, uint32_t flags, unsigned dlc, const uint8_t* data, size_t length)
{
    return json{{"id", id}, {"flags", flags}, {"dlc", dlc}, {"data", toHex(data, length)}};
}

// The frame of a transmit record; the record's identifier keeps bit 31.
CanFrame frameFrom(uint32_t id, bool fd, bool brs, const uint8_t* data, uint8_t length)
{
    // Bit 31 selects the format and is then masked off: 0x98DA10F1 becomes the extended identifier
    // 0x18DA10F1, while 0x18DA10F1 without the bit is cut to the standard identifier 0x0F1. The
    // copy below relies on a length the transmit calls have already checked.
    CanFrame frame;
    frame.extended = (id & XL_CAN_EXT_MSG_ID) != 0;
    frame.id = id & (frame.extended ? kMaxExtendedId : kMaxStandardId);
    frame.fd = fd;
    // Bit-rate switching exists in CAN FD only, so a classic frame never carries the flag into the
    // simulated bus.
    frame.brs = fd && brs;
    frame.length = length;
    std::memcpy(frame.data.data(), data, length);
    return frame;
}

// The reverse of the split in frameFrom: bit 31 goes back on for extended frames, so a client
// reads the same identifier word that a sender wrote.
uint32_t idWord(const CanFrame& frame)
{
    return frame.id | (frame.extended ? XL_CAN_EXT_MSG_ID : 0u);
}

uint64_t eventTimeNs(const XlRxItem& item, const XlPort* port)
{
    // Times count from the port's activation, in nanoseconds: an item at 5000 us on a port
    // activated at 4200 us gives 800000. An item older than the activation gives 0, as the
    // subtraction would otherwise go below zero.
    return item.timeUs >= port->activatedUs() ? (item.timeUs - port->activatedUs()) * 1000u : 0;
}

}  // namespace

ZV_EXPORT XLstatus xlOpenDriver(void)
{
    Call call;
    // Runs on each open, also when the driver already exists, and ahead of the enabled() test that
    // decides whether this call itself is traced.
    g_trace.followEnvironment();
    XLstatus status = XL_SUCCESS;
    if (!g_driver) {
        status = XlDriver::create(g_driver, g_openError);
        if (status != XL_SUCCESS) {
            // The caller gets just a status code, so the readable reason for a failed creation
            // goes to stderr.
            std::fprintf(stderr, "simulated XL driver: %s\n", g_openError.c_str());
        }
    }
    trace({{"call", "xlOpenDriver"}}, status);
    return status;
}

ZV_EXPORT XLstatus xlCloseDriver(void)
{
    Call call;
    XLstatus status = XL_SUCCESS;
    if (!g_driver) {
        status = XL_STATUS_DRIVER_NOT_OPEN;
    } else {
        // The world has to catch up before the driver is dropped, since nothing can advance it
        // afterwards. The trace line below still works because the trace is not part of the
        // driver.
        g_driver->advance();
        g_driver.reset();
    }
    trace({{"call", "xlCloseDriver"}}, status);
    return status;
}

ZV_EXPORT XLstatus xlGetDriverConfig(XLdriverConfig* config)
{
    Call call;
    const XLstatus status = g_driver ? g_driver->driverConfig(config) : XL_STATUS_DRIVER_NOT_OPEN;
    // The count is read only after success; a refused call may leave the caller's structure
    // unfilled, so it is logged as 0 channels.
    trace({{"call", "xlGetDriverConfig"}, {"channels", status == XL_SUCCESS ? config->channelCount : 0}}, status);
    return status;
}

ZV_EXPORT XLstatus xlOpenPort(XLportHandle* portHandle, const char* userName, XLaccess accessMask,
                              XLaccess* permissionMask, uint32_t rxQueueSize, uint32_t interfaceVersion,
                              uint32_t busType)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        // Advancing comes before the request here and in the calls below, so that the driver
        // judges it against the world at the present time and not as the previous call left it.
        g_driver->advance();
        status = g_driver->openPort(portHandle, accessMask, permissionMask, interfaceVersion, busType);
    } else if (portHandle != nullptr) {
        *portHandle = XL_INVALID_PORTHANDLE;
    }
    // The application name and the queue size go no further than the trace. A null name becomes a
    // JSON null, as a JSON string cannot be built from a null pointer. The port handle is read
    // back after the call, so the line shows what the client received.
    trace({{"call", "xlOpenPort"}, {"app", userName != nullptr ? json(userName) : json(nullptr)},
           {"mask", accessMask}, {"queue", rxQueueSize}, {"version", interfaceVersion}, {"bus", busType},
           {"port", portHandle != nullptr ? *portHandle : XL_INVALID_PORTHANDLE}},
          status);
    return status;
}

ZV_EXPORT XLstatus xlClosePort(XLportHandle portHandle)
{
    Call call;
    const XLstatus status = g_driver ? g_driver->closePort(portHandle) : XL_STATUS_DRIVER_NOT_OPEN;
    trace({{"call", "xlClosePort"}, {"port", portHandle}}, status);
    return status;
}

// Nothing is stored and the handle is not looked up: with an open driver the call succeeds for any
// port, and its arguments show up in the trace alone.
ZV_EXPORT XLstatus xlCanSetReceiveMode(XLportHandle portHandle, uint8_t errorFrames, uint8_t chipStates)
{
    Call call;
    // The receive mode only filters error frames and chip states, which the
    // simulated device never produces.
    const XLstatus status = g_driver ? XL_SUCCESS : XL_STATUS_DRIVER_NOT_OPEN;
    trace({{"call", "xlCanSetReceiveMode"}, {"port", portHandle}, {"error_frames", errorFrames},
           {"chip_states", chipStates}},
          status);
    return status;
}

ZV_EXPORT XLstatus xlActivateChannel(XLportHandle portHandle, XLaccess accessMask, uint32_t busType, uint32_t flags)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        g_driver->advance();
        status = g_driver->activate(portHandle, accessMask, busType);
    }
    trace({{"call", "xlActivateChannel"}, {"port", portHandle}, {"mask", accessMask}, {"bus", busType},
           {"flags", flags}},
          status);
    return status;
}

ZV_EXPORT XLstatus xlDeactivateChannel(XLportHandle portHandle, XLaccess accessMask)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        g_driver->advance();
        status = g_driver->deactivate(portHandle, accessMask);
    }
    trace({{"call", "xlDeactivateChannel"}, {"port", portHandle}, {"mask", accessMask}}, status);
    return status;
}

// The count is both input and output: it must come in as 1 and is set to 0 when the record is
// refused. The early return for bad arguments leaves it untouched and writes no trace line.
ZV_EXPORT XLstatus xlCanTransmit(XLportHandle portHandle, XLaccess accessMask, uint32_t* messageCount,
                                 XLevent* messages)
{
    Call call;
    if (messageCount == nullptr || messages == nullptr || *messageCount != 1) {
        return XL_STATUS_INVALID_ARGUMENT;  // the back end sends one record per call
    }
    const XLevent& event = messages[0];
    const XLcanMsg& msg = event.tagData.msg;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    // The length check must precede frameFrom, which copies dlc bytes out of the record. It also
    // precedes the driver test, so a malformed record is an invalid argument even while no driver
    // is open.
    if (event.tag != XL_TRANSMIT_MSG || msg.dlc > XL_CLASSIC_DATA) {
        status = XL_STATUS_INVALID_ARGUMENT;
    } else if (g_driver) {
        g_driver->advance();
        // Version 3 records describe classic frames, so both CAN FD switches are false; msg.flags
        // is not consulted and appears in the trace only.
        status = g_driver->transmit(portHandle, accessMask, XL_INTERFACE_VERSION_3,
                                    frameFrom(msg.id, false, false, msg.data, static_cast<uint8_t>(msg.dlc)));
    }
    if (status != XL_SUCCESS) {
        *messageCount = 0;
    }
    // Refused records are traced too, and their dlc may be out of range. A dlc of 12 is logged as
    // 12, but with just the 8 bytes the record really holds.
    json line = frameJson(msg.id, msg.flags, msg.dlc, msg.data, std::min<size_t>(msg.dlc, XL_CLASSIC_DATA));
    line["call"] = "xlCanTransmit";
    line["port"] = portHandle;
    line["tag"] = event.tag;
    trace(line, status);
    return status;
}

// The CAN FD counterpart of xlCanTransmit. The request count is passed by value and the result
// goes to a separate output, which is 0 unless the driver took the frame.
ZV_EXPORT XLstatus xlCanTransmitEx(XLportHandle portHandle, XLaccess accessMask, uint32_t messageCount,
                                   uint32_t* sent, XLcanTxEvent* messages)
{
    Call call;
    if (sent == nullptr || messages == nullptr || messageCount != 1) {
        return XL_STATUS_INVALID_ARGUMENT;
    }
    *sent = 0;
    const XLcanTxEvent& event = messages[0];
    const XLcanTxMsg& msg = event.tagData;
    const bool fd = (msg.msgFlags & XL_CAN_FLAG_EDL) != 0;
    // For CAN FD the dlc is a code and not a byte count: 8 means 8 bytes, but 9 means 12 and 15
    // means 64. For classic frames the two are the same.
    const uint8_t length = fd ? xlLengthFromDlc(msg.dlc) : msg.dlc;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    // A dlc of 9 is thus valid with the EDL flag and refused without it. Bit-rate switching on a
    // classic frame is refused here instead of being silently dropped by frameFrom.
    if (event.tag != XL_CAN_EV_TAG_TX_MSG || msg.dlc > 15 || (!fd && msg.dlc > XL_CLASSIC_DATA) ||
        (!fd && (msg.msgFlags & XL_CAN_FLAG_BRS) != 0)) {
        status = XL_STATUS_INVALID_ARGUMENT;
    } else if (g_driver) {
        g_driver->advance();
        status = g_driver->transmit(portHandle, accessMask, XL_INTERFACE_VERSION_4,
                                    frameFrom(msg.canId, fd, (msg.msgFlags & XL_CAN_FLAG_BRS) != 0, msg.data, length));
    }
    if (status == XL_SUCCESS) {
        *sent = 1;
    }
    json line = frameJson(msg.canId, msg.msgFlags, msg.dlc, msg.data, std::min<size_t>(length, XL_FD_DATA));
    line["call"] = "xlCanTransmitEx";
    line["port"] = portHandle;
    line["tag"] = event.tag;
    // The transaction number is recorded but not handed to the driver.
    line["trans_id"] = event.transId;
    trace(line, status);
    return status;
}

// Delivers at most one event however large the caller's array is, so a client has to call again
// until the queue is reported empty. The count is cleared before the driver test, so it reads 0
// after any failure past the argument check.
ZV_EXPORT XLstatus xlReceive(XLportHandle portHandle, uint32_t* eventCount, XLevent* events)
{
    Call call;
    if (eventCount == nullptr || events == nullptr || *eventCount == 0) {
        return XL_STATUS_INVALID_ARGUMENT;
    }
    *eventCount = 0;
    if (!g_driver) return XL_STATUS_DRIVER_NOT_OPEN;
    g_driver->advance();
    XlRxItem item;
    XlPort* port = nullptr;
    const XLstatus status = g_driver->receive(portHandle, XL_INTERFACE_VERSION_3, item, &port);
    if (status != XL_SUCCESS) {
        return status;  // an empty queue is not traced
    }
    XLevent& event = events[0];
    // Clears the whole record first, so that fields and data bytes not written below read as zero
    // and not as leftovers of an earlier event.
    std::memset(&event, 0, sizeof event);
    // The event's handle field has 16 bits, so the upper half of a larger port handle is lost
    // here; the trace line keeps the full one.
    event.portHandle = static_cast<uint16_t>(portHandle);
    event.timeStamp = eventTimeNs(item, port);
    XLcanMsg& msg = event.tagData.msg;
    // Scripted events are passed on without checking that their fields agree, so a record may
    // claim a dlc of 12 with 2 data bytes. The copy is still limited to the array, and the tag is
    // cut to its low 8 bits.
    if (item.kind == XlRxItem::Kind::Injected) {
        event.tag = static_cast<uint8_t>(item.injected.tag);
        msg.id = item.injected.id;
        msg.flags = static_cast<uint16_t>(item.injected.flags);
        msg.dlc = item.injected.dlc;
        std::copy_n(item.injected.data.begin(), std::min<size_t>(item.injected.data.size(), XL_CLASSIC_DATA), msg.data);
    } else {
        event.tag = XL_RECEIVE_MSG;
        msg.id = idWord(item.frame);
        // An echo of a sent frame has the same tag as a received one in this version; the flag is
        // what tells a client that its own frame reached the bus.
        msg.flags = item.kind == XlRxItem::Kind::Echo ? XL_CAN_MSG_FLAG_TX_COMPLETED : 0;
        msg.dlc = item.frame.length;
        std::memcpy(msg.data, item.frame.data.data(), std::min<size_t>(item.frame.length, XL_CLASSIC_DATA));
    }
    *eventCount = 1;
    json line = frameJson(msg.id, msg.flags, msg.dlc, msg.data, std::min<size_t>(msg.dlc, XL_CLASSIC_DATA));
    line["call"] = "xlReceive";
    line["port"] = portHandle;
    line["tag"] = event.tag;
    trace(line, status);
    return status;
}

// The version 4 read: one event per call and no count, so the status alone says whether the record
// was filled. On failure the caller's event is left as it was.
ZV_EXPORT XLstatus xlCanReceive(XLportHandle portHandle, XLcanRxEvent* event)
{
    Call call;
    if (event == nullptr) return XL_STATUS_INVALID_ARGUMENT;
    if (!g_driver) return XL_STATUS_DRIVER_NOT_OPEN;
    g_driver->advance();
    XlRxItem item;
    XlPort* port = nullptr;
    const XLstatus status = g_driver->receive(portHandle, XL_INTERFACE_VERSION_4, item, &port);
    // Returns before the trace, so a client polling an empty queue does not fill the log.
    if (status != XL_SUCCESS) {
        return status;
    }
    std::memset(event, 0, sizeof *event);
    event->size = sizeof *event;
    event->timeStamp = eventTimeNs(item, port);
    XLcanRxMsg& msg = event->tagData.canRxOkMsg;
    // Holds the real number of data bytes for the trace. The dlc cannot serve for that: it is a
    // code in CAN FD, and in injected events it may contradict the data.
    uint8_t length = 0;
    if (item.kind == XlRxItem::Kind::Injected) {
        event->tag = item.injected.tag;
        msg.canId = item.injected.id;
        msg.msgFlags = item.injected.flags;
        msg.dlc = static_cast<uint8_t>(item.injected.dlc);
        length = static_cast<uint8_t>(std::min<size_t>(item.injected.data.size(), XL_FD_DATA));
        std::copy_n(item.injected.data.begin(), length, msg.data);
    } else {
        const CanFrame& frame = item.frame;
        // Unlike in version 3, an echo is told apart by its tag, and the flags describe the frame
        // format alone.
        event->tag = item.kind == XlRxItem::Kind::Echo ? XL_CAN_EV_TAG_TX_OK : XL_CAN_EV_TAG_RX_OK;
        msg.canId = idWord(frame);
        msg.msgFlags = (frame.fd ? XL_CAN_FLAG_EDL : 0u) | (frame.brs ? XL_CAN_FLAG_BRS : 0u);
        // Turns the byte count back into the code for CAN FD, so 12 bytes give a dlc of 9; a
        // classic length is its own code.
        msg.dlc = frame.fd ? xlDlcFromLength(frame.length) : frame.length;
        length = frame.length;
        std::memcpy(msg.data, frame.data.data(), length);
    }
    json line = frameJson(msg.canId, msg.msgFlags, msg.dlc, msg.data, length);
    line["call"] = "xlCanReceive";
    line["port"] = portHandle;
    line["tag"] = event->tag;
    trace(line, status);
    return status;
}

ZV_EXPORT XLstatus xlCanSetChannelBitrate(XLportHandle portHandle, XLaccess accessMask, uint32_t bitRate)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        g_driver->advance();
        // A data rate of 0 goes with version 3, whose ports have no CAN FD data phase to set.
        status = g_driver->setBitRates(portHandle, accessMask, XL_INTERFACE_VERSION_3, bitRate, 0);
    }
    trace({{"call", "xlCanSetChannelBitrate"}, {"port", portHandle}, {"mask", accessMask}, {"bitrate", bitRate}},
          status);
    return status;
}

// The segments and jump widths are checked and traced, but the driver is given the two bit rates
// only. A null configuration returns at once and leaves no trace line.
ZV_EXPORT XLstatus xlCanFdSetConfiguration(XLportHandle portHandle, XLaccess accessMask, const XLcanFdConf* config)
{
    Call call;
    if (config == nullptr) return XL_STATUS_INVALID_ARGUMENT;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    // Segments of 0 (or the -1 of a search that found nothing) are no timing.
    const bool valid = config->tseg1Abr >= 1 && config->tseg1Abr <= 255 && config->tseg2Abr >= 1 &&
                       config->tseg2Abr <= 255 && config->sjwAbr >= 1 && config->tseg1Dbr >= 1 &&
                       config->tseg1Dbr <= 255 && config->tseg2Dbr >= 1 && config->tseg2Dbr <= 255 &&
                       config->sjwDbr >= 1;
    if (!valid) {
        status = XL_STATUS_INVALID_ARGUMENT;
    } else if (g_driver) {
        g_driver->advance();
        status = g_driver->setBitRates(portHandle, accessMask, XL_INTERFACE_VERSION_4, config->arbitrationBitRate,
                                       config->dataBitRate);
    }
    // The "conf" entry is a plain array, read by position: arbitration rate, jump width and two
    // segments, the same four for the data phase, then the two reserved words. Changing the order
    // changes the meaning of the trace.
    trace({{"call", "xlCanFdSetConfiguration"}, {"port", portHandle}, {"mask", accessMask},
           {"conf",
            {config->arbitrationBitRate, config->sjwAbr, config->tseg1Abr, config->tseg2Abr, config->dataBitRate,
             config->sjwDbr, config->tseg1Dbr, config->tseg2Dbr, config->reserved[0], config->reserved[1]}}},
          status);
    return status;
}

ZV_EXPORT XLstatus xlCanFlushTransmitQueue(XLportHandle portHandle, XLaccess accessMask)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        g_driver->advance();
        status = g_driver->flush(portHandle, accessMask);
    }
    trace({{"call", "xlCanFlushTransmitQueue"}, {"port", portHandle}, {"mask", accessMask}}, status);
    return status;
}

// Takes no lock and writes no trace, as it uses no shared state and works without an open driver.
// The texts are literals, so the pointer stays valid and must not be freed. Statuses set freely in
// a scenario can end in the default branch.
ZV_EXPORT const char* xlGetErrorString(XLstatus status)
{
    switch (status) {
    case XL_SUCCESS: return "success";
    case XL_STATUS_QUEUE_EMPTY: return "no event waiting";
    case XL_STATUS_TX_QUEUE_FULL: return "transmit queue full";
    case XL_STATUS_INVALID_PORT: return "invalid port handle";
    case XL_STATUS_INVALID_ACCESS: return "invalid access mask";
    case XL_STATUS_NOT_ACTIVE: return "channel not active";
    case XL_STATUS_INVALID_ARGUMENT: return "invalid argument";
    case XL_STATUS_PORT_REFUSED: return "port refused";
    case XL_STATUS_DRIVER_NOT_OPEN: return "driver not open";
    case XL_STATUS_NO_DRIVER: return "no driver";
    case XL_STATUS_NOT_SUPPORTED: return "not supported";
    case XL_STATUS_CHANNEL_ACTIVE: return "channel active";
    case XL_STATUS_NO_INTERFACE_V4: return "interface version not supported";
    case XL_STATUS_DEVICE_LOST: return "device not connected";
    default: return "unknown status";
    }
}

// The guard arms the notifications as this call ends, so a port registered here is covered at
// once. When the driver is not open, the caller's handle is not written.
ZV_EXPORT XLstatus xlSetNotification(XLportHandle portHandle, XLhandle* handle, int queueLevel)
{
    Call call;
    XLstatus status = XL_STATUS_DRIVER_NOT_OPEN;
    if (g_driver) {
        g_driver->advance();
        status = g_driver->setNotification(portHandle, queueLevel, handle);
    }
    trace({{"call", "xlSetNotification"}, {"port", portHandle}, {"level", queueLevel}}, status);
    return status;
}
