// The 14 exported PassThru functions of the simulated device. Each call takes
// the device lock, lets the simulated world catch up to the clock, does its
// work and appends itself to the call trace.
#include "platform/j2534/j2534.h"
#include "sim/vbus/call_trace.h"
#include "sim/j2534/kline_channel.h"
#include "sim/j2534/last_error.h"
#include "sim/j2534/sim_device.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

// C linkage keeps the plain function names, and default visibility keeps them exported when the
// library is built with hidden symbols, so an application can look them up by name.
#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

using nlohmann::json;
using namespace zv::sim;
using namespace zv::sim::j2534;

namespace {

// Destroyed when the library is unloaded, also while a device is still open:
// the device's destructor then closes channels and completes the capture.
std::mutex g_mutex;
// Null while no device is open. It is used under g_mutex, and helpers that dereference it run only
// after the exported function has checked it.
std::unique_ptr<SimDevice> g_device;
CallTrace g_trace;

constexpr const char* kFirmwareVersion = "ZSIM 1.0";
constexpr const char* kDllVersion = "zelvorn_j2534sim 1.0";
constexpr const char* kApiVersion = "04.04";

// Received messages are logged with their status and timestamp, others with their transmit flags.
// DataSize comes from the caller or the channel, so it is capped at the size of the Data array
// before the bytes are read.
json messageJson(const PASSTHRU_MSG& m, bool received)
{
    json j{{"protocol", m.ProtocolID}};
    if (received) {
        j["rx_status"] = m.RxStatus;
        j["timestamp"] = m.Timestamp;
    } else {
        j["tx_flags"] = m.TxFlags;
    }
    j["data"] = toHex(m.Data, std::min<unsigned long>(m.DataSize, PASSTHRU_MSG_DATA_SIZE));
    return j;
}

// A null array gives an empty list, whatever n says.
json messagesJson(const PASSTHRU_MSG* msgs, unsigned long n, bool received)
{
    json list = json::array();
    for (unsigned long i = 0; msgs != nullptr && i < n; ++i) {
        list.push_back(messageJson(msgs[i], received));
    }
    return list;
}

// Keeps a missing message visible in the trace as null instead of leaving the key out.
json optionalMessage(const PASSTHRU_MSG* m)
{
    return m != nullptr ? messageJson(*m, false) : json(nullptr);
}

// Parameters without a known name appear as their number, so the trace still shows what was asked.
json configJson(unsigned long parameter)
{
    const char* name = configName(parameter);
    return name != nullptr ? json(name) : json(parameter);
}

json ioctlNameJson(unsigned long ioctl)
{
    const char* name = ioctlName(ioctl);
    return name != nullptr ? json(name) : json(ioctl);
}

// Hot paths check g_trace.enabled() before building the line at all.
void trace(json line, long status)
{
    // The line is taken by value, so adding the result does not change the caller's object.
    if (g_trace.enabled()) {
        line["ret"] = status;
        g_trace.write(line);
    }
}

// Shared by the exported functions, so that a missing device and a wrong device id give the same
// code and text.
long noDevice()
{
    return failWith(ERR_INVALID_DEVICE_ID, "no device is open");
}

// out needs room for J2534_TEXT_SIZE characters. Longer text is cut to one less, so the terminator
// always fits.
void copyText(char* out, const std::string& text)
{
    const size_t n = std::min(text.size(), size_t{J2534_TEXT_SIZE - 1});
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// ---- Ioctl helpers ---------------------------------------------------------

long configIoctl(Channel& channel, unsigned long ioctl, void* input, uint64_t now, json& line)
{
    auto* list = static_cast<SCONFIG_LIST*>(input);
    // An empty list may come without an array; it succeeds and changes nothing.
    if (list == nullptr || (list->NumOfParams > 0 && list->ConfigPtr == nullptr)) {
        return failWith(ERR_NULL_PARAMETER, "SCONFIG_LIST missing");
    }
    json params = json::array();
    long status = STATUS_NOERROR;
    // Stops at the first failure. With three parameters and the second refused, the first stays
    // set and the third is not tried.
    for (unsigned long i = 0; i < list->NumOfParams && status == STATUS_NOERROR; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        if (ioctl == GET_CONFIG) {
            status = channel.getConfig(config.Parameter, config.Value);
        } else if (g_device->refusal(config.Parameter, config.Value) != nullptr) {
            // The scenario is asked before the channel, so a refused value never reaches
            // setConfig.
            status = failWith(ERR_FAILED, "SET_CONFIG " + configJson(config.Parameter).dump() + "=" +
                                              std::to_string(config.Value) + " refused (scenario)");
        } else {
            status = channel.setConfig(config.Parameter, config.Value, now);
        }
        // Added after the call, so GET_CONFIG logs the value just read. The parameter that failed
        // is logged too, as the last one.
        params.push_back({{"param", configJson(config.Parameter)}, {"value", config.Value}});
    }
    line["config"] = params;
    return status;
}

// Serves READ_VBATT both on the device id and on a channel. The caller's value is written only
// when the reading succeeds.
long batteryIoctl(void* output, json& line)
{
    if (output == nullptr) {
        return failWith(ERR_NULL_PARAMETER, "READ_VBATT needs an output");
    }
    unsigned long millivolts = 0;
    const long status = g_device->readBatteryMv(millivolts);
    if (status == STATUS_NOERROR) {
        *static_cast<unsigned long*>(output) = millivolts;
        line["value"] = millivolts;
    }
    return status;
}

// Runs with g_mutex held and the device already advanced to now. The helpers add their details to
// line, which PassThruIoctl writes once at the end.
long channelIoctl(Channel& channel, unsigned long ioctl, void* input, void* output, uint64_t now, json& line)
{
    switch (ioctl) {
    case GET_CONFIG:
    case SET_CONFIG:
        return configIoctl(channel, ioctl, input, now, line);
    case READ_VBATT:
        return batteryIoctl(output, line);
    case CLEAR_TX_BUFFER:
        return channel.clearTx();
    case CLEAR_RX_BUFFER:
        channel.clearRx();
        return STATUS_NOERROR;
    case CLEAR_MSG_FILTERS:
        channel.clearFilters();
        return STATUS_NOERROR;
    case CLEAR_PERIODIC_MSGS:
        return STATUS_NOERROR;  // periodic messages are never started
    case FIVE_BAUD_INIT:
    case FAST_INIT:
        // The cast gives null for a channel of another kind, which is then refused without being
        // touched.
        if (auto* kline = dynamic_cast<KLineChannel*>(&channel)) {
            return kline->initIoctl(ioctl, input, output, line);
        }
        return failWith(ERR_NOT_SUPPORTED, "initialisation ioctls apply to K-line channels only");
    default:
        return failWith(ERR_INVALID_IOCTL_ID, "ioctl not supported by the simulated device");
    }
}

}  // namespace

ZV_EXPORT long PassThruOpen(void* pName, unsigned long* pDeviceID)
{
    std::lock_guard lock(g_mutex);
    // Done on each open and before the first trace() of this call, so that the open itself is
    // already covered.
    g_trace.followEnvironment();
    const char* name = static_cast<const char*>(pName);
    json line{{"call", "PassThruOpen"}, {"name", name != nullptr ? json(name) : json(nullptr)}};
    long status = STATUS_NOERROR;
    if (pDeviceID == nullptr) {
        status = failWith(ERR_NULL_PARAMETER, "device id pointer is NULL");
    } else if (g_device) {
        status = failWith(ERR_DEVICE_IN_USE, "the device is already open");
    } else {
        // create() fills g_device itself. The caller's id is written only on success.
        status = SimDevice::create(g_device);
        if (status == STATUS_NOERROR) {
            *pDeviceID = kDeviceId;
            line["device"] = kDeviceId;
        }
    }
    trace(line, status);
    return status;
}

ZV_EXPORT long PassThruClose(unsigned long DeviceID)
{
    std::lock_guard lock(g_mutex);
    long status = STATUS_NOERROR;
    if (!g_device || DeviceID != kDeviceId) {
        status = noDevice();
    } else {
        // Lets the simulated world catch up to the present before the device and its channels are
        // destroyed.
        g_device->advance();
        g_device.reset();
    }
    trace({{"call", "PassThruClose"}, {"device", DeviceID}}, status);
    return status;
}

ZV_EXPORT long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                               unsigned long BaudRate, unsigned long* pChannelID)
{
    std::lock_guard lock(g_mutex);
    json line{{"call", "PassThruConnect"}, {"device", DeviceID}, {"protocol", ProtocolID}, {"flags", Flags},
              {"baud", BaudRate}};
    long status = STATUS_NOERROR;
    if (!g_device || DeviceID != kDeviceId) {
        status = noDevice();
    } else {
        g_device->advance();
        // pChannelID goes to connect() unchecked and is read back below, so connect() must not
        // report success for a null pointer.
        status = g_device->connect(ProtocolID, Flags, BaudRate, pChannelID);
        if (status == STATUS_NOERROR) {
            line["channel"] = *pChannelID;
        }
    }
    trace(line, status);
    return status;
}

// Takes no device id: an open device is enough here, and disconnect() judges the channel id.
ZV_EXPORT long PassThruDisconnect(unsigned long ChannelID)
{
    std::lock_guard lock(g_mutex);
    long status = STATUS_NOERROR;
    if (!g_device) {
        status = noDevice();
    } else {
        g_device->advance();
        status = g_device->disconnect(ChannelID);
    }
    trace({{"call", "PassThruDisconnect"}, {"channel", ChannelID}}, status);
    return status;
}

// Waits for the first message only, not until the caller's buffer is full. The device lock is held
// for the whole wait, so calls from other threads block until this one returns.
ZV_EXPORT long PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                unsigned long Timeout)
{
    std::lock_guard lock(g_mutex);
    Channel* channel = g_device ? g_device->channel(ChannelID) : nullptr;
    long status = STATUS_NOERROR;
    // Saved for the trace, because read() reports its own count through the same pointer.
    const unsigned long room = pNumMsgs != nullptr ? *pNumMsgs : 0;
    if (!g_device) {
        status = noDevice();
    } else if (pMsg == nullptr || pNumMsgs == nullptr) {
        status = failWith(ERR_NULL_PARAMETER, "message buffer or count is NULL");
    } else if (channel == nullptr) {
        status = failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
    } else {
        uint64_t now = g_device->advance();
        // Timeout is in milliseconds and the clock in microseconds; the product is formed in 64
        // bits, so long time-outs do not overflow. With Timeout 0 the deadline equals now and the
        // loop is skipped.
        const uint64_t deadline = now + uint64_t{Timeout} * 1000u;
        while (!channel->hasMessages() && now < deadline) {
            // Wake for the next bus event, and at least every millisecond for
            // the external endpoint.
            const uint64_t next = std::min({deadline, g_device->nextEventUs(), now + 1000});
            // At now = 5000 us with the next event at 5400 us the sleep ends at 5400 us; with no
            // event before 9000 us it ends at 6000 us. A nearer deadline cuts either short.
            g_device->clock().sleepUntilUs(next);
            // The world moves only when it is advanced, so without this neither hasMessages() nor
            // the loop's time test could change.
            now = g_device->advance();
        }
        status = channel->read(pMsg, pNumMsgs);
        // An empty buffer counts as a time-out only if the caller agreed to wait; with Timeout 0
        // it stays ERR_BUFFER_EMPTY.
        if (*pNumMsgs == 0 && status == ERR_BUFFER_EMPTY && Timeout > 0) {
            status = failWith(ERR_TIMEOUT, "no message within the time-out");
        }
    }
    const unsigned long got = pNumMsgs != nullptr && status != ERR_NULL_PARAMETER ? *pNumMsgs : 0;
    // Applications poll in a loop, and a trace line for each empty read would bury the rest. Other
    // errors are still traced.
    const bool quiet = got == 0 && (status == ERR_BUFFER_EMPTY || status == ERR_TIMEOUT || status == STATUS_NOERROR);
    if (!quiet && g_trace.enabled()) {
        trace({{"call", "PassThruReadMsgs"}, {"channel", ChannelID}, {"max", room}, {"timeout", Timeout},
               {"msgs", messagesJson(pMsg, got, true)}},
              status);
    }
    return status;
}

// Queues messages in order until one is refused and reports how many were accepted. Timeout is
// only traced; the call does not wait for room or for the transmission.
ZV_EXPORT long PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                 unsigned long Timeout)
{
    std::lock_guard lock(g_mutex);
    Channel* channel = g_device ? g_device->channel(ChannelID) : nullptr;
    long status = STATUS_NOERROR;
    // Kept because *pNumMsgs is overwritten with the accepted count, while the trace shows
    // everything that was asked for.
    const unsigned long asked = pNumMsgs != nullptr ? *pNumMsgs : 0;
    if (!g_device) {
        status = noDevice();
    } else if (pMsg == nullptr || pNumMsgs == nullptr) {
        status = failWith(ERR_NULL_PARAMETER, "message buffer or count is NULL");
    } else if (channel == nullptr) {
        status = failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
    } else {
        // All messages of one call are handed over with the same time; the channel gets them in
        // array order.
        const uint64_t now = g_device->advance();
        unsigned long written = 0;
        // Asked only once the arguments and the channel are valid, so a call that fails earlier
        // does not use up a busy write. A busy write accepts nothing and sets the count to 0.
        if (g_device->takeBusyWrite()) {
            status = failWith(ERR_BUFFER_FULL, "transmit queue full (scenario: busy_writes)");
        }
        // If the second of three messages fails, *pNumMsgs becomes 1, the status is that of the
        // second, and the third is not tried.
        while (status == STATUS_NOERROR && written < asked) {
            status = channel->write(pMsg[written], now);
            written += status == STATUS_NOERROR ? 1 : 0;
        }
        *pNumMsgs = written;
    }
    // The messages are turned into JSON before trace() could look at enabled(), so the test here
    // saves that work when tracing is off.
    if (g_trace.enabled()) {
        trace({{"call", "PassThruWriteMsgs"}, {"channel", ChannelID}, {"timeout", Timeout},
               {"msgs", messagesJson(pMsg, asked, false)}, {"written", pNumMsgs != nullptr ? *pNumMsgs : 0}},
              status);
    }
    return status;
}

// Refused before device or channel are looked at, so the result is the same with no device open.
// The request is still traced in full.
ZV_EXPORT long PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* /*pMsgID*/,
                                        unsigned long TimeInterval)
{
    std::lock_guard lock(g_mutex);
    const long status = failWith(ERR_NOT_SUPPORTED, "periodic messages are not simulated");
    trace({{"call", "PassThruStartPeriodicMsg"}, {"channel", ChannelID}, {"msg", optionalMessage(pMsg)},
           {"interval", TimeInterval}},
          status);
    return status;
}

// Since no periodic message can be started, every id is unknown.
ZV_EXPORT long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID)
{
    std::lock_guard lock(g_mutex);
    const long status = failWith(ERR_INVALID_MSG_ID, "no periodic message with this id");
    trace({{"call", "PassThruStopPeriodicMsg"}, {"channel", ChannelID}, {"msg_id", MsgID}}, status);
    return status;
}

ZV_EXPORT long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG* pMaskMsg,
                                      PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                      unsigned long* pFilterID)
{
    std::lock_guard lock(g_mutex);
    Channel* channel = g_device ? g_device->channel(ChannelID) : nullptr;
    // Built before the checks, so a refused filter is traced with its mask and pattern as well.
    json line{{"call", "PassThruStartMsgFilter"}, {"channel", ChannelID}, {"type", FilterType},
              {"mask", optionalMessage(pMaskMsg)}, {"pattern", optionalMessage(pPatternMsg)},
              {"flow_control", optionalMessage(pFlowControlMsg)}};
    long status = STATUS_NOERROR;
    if (!g_device) {
        status = noDevice();
    } else if (channel == nullptr) {
        status = failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
    } else {
        g_device->advance();
        // The channel gets the raw pointers, null ones included, and must check them. On success
        // it must have set *pFilterID, which is read for the trace.
        status = channel->startFilter(FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
        if (status == STATUS_NOERROR) {
            line["filter"] = *pFilterID;
        }
    }
    trace(line, status);
    return status;
}

// Filter ids are looked up within the given channel, so both ids are needed to name a filter.
ZV_EXPORT long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID)
{
    std::lock_guard lock(g_mutex);
    Channel* channel = g_device ? g_device->channel(ChannelID) : nullptr;
    long status = STATUS_NOERROR;
    if (!g_device) {
        status = noDevice();
    } else if (channel == nullptr) {
        status = failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
    } else {
        status = channel->stopFilter(FilterID);
    }
    trace({{"call", "PassThruStopMsgFilter"}, {"channel", ChannelID}, {"filter", FilterID}}, status);
    return status;
}

ZV_EXPORT long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage)
{
    std::lock_guard lock(g_mutex);
    // A wrong device id is reported first; with the right one the request is refused, whatever the
    // pin and voltage.
    const long status = !g_device || DeviceID != kDeviceId
                            ? noDevice()
                            : failWith(ERR_NOT_SUPPORTED, "programming voltage is not simulated");
    trace({{"call", "PassThruSetProgrammingVoltage"}, {"device", DeviceID}, {"pin", PinNumber}, {"voltage", Voltage}},
          status);
    return status;
}

ZV_EXPORT long PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                   char* pApiVersion)
{
    std::lock_guard lock(g_mutex);
    long status = STATUS_NOERROR;
    if (!g_device || DeviceID != kDeviceId) {
        // All three pointers are tested before the first copy, so a failing call writes to none of
        // the buffers.
        status = noDevice();
    } else if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr) {
        status = failWith(ERR_NULL_PARAMETER, "version buffers must be given");
    } else {
        copyText(pFirmwareVersion, kFirmwareVersion);
        copyText(pDllVersion, kDllVersion);
        copyText(pApiVersion, kApiVersion);
    }
    trace({{"call", "PassThruReadVersion"}, {"device", DeviceID}}, status);
    return status;
}

// Works without an open device, so the reason for a failed open can still be read. Reading does
// not clear the text, and a successful call does not reset it, so it means something only right
// after a failure.
ZV_EXPORT long PassThruGetLastError(char* pErrorDescription)
{
    std::lock_guard lock(g_mutex);
    // Returns the code without failWith, which would replace the very text the caller is asking
    // for.
    if (pErrorDescription == nullptr) {
        trace({{"call", "PassThruGetLastError"}}, ERR_NULL_PARAMETER);
        return ERR_NULL_PARAMETER;  // the last error stays what it was
    }
    copyText(pErrorDescription, lastErrorText());
    // Logs the caller's copy, so the trace shows the text as it was delivered, cut to the buffer
    // size if needed.
    trace({{"call", "PassThruGetLastError"}, {"text", pErrorDescription}}, STATUS_NOERROR);
    return STATUS_NOERROR;
}

// ChannelID may also name the device. That case is tested first, so a channel with the same number
// as kDeviceId could not be reached here.
ZV_EXPORT long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput)
{
    std::lock_guard lock(g_mutex);
    json line{{"call", "PassThruIoctl"}, {"id", ChannelID}, {"ioctl", ioctlNameJson(IoctlID)}};
    long status = STATUS_NOERROR;
    if (!g_device) {
        status = noDevice();
    } else {
        const uint64_t now = g_device->advance();
        if (ChannelID == kDeviceId) {
            // The device id accepts a single ioctl; the others need a channel, even those that a
            // channel would support.
            status = IoctlID == READ_VBATT ? batteryIoctl(pOutput, line)
                                           : failWith(ERR_INVALID_IOCTL_ID, "only READ_VBATT applies to the device");
        } else if (Channel* channel = g_device->channel(ChannelID)) {
            status = channelIoctl(*channel, IoctlID, pInput, pOutput, now, line);
        } else {
            status = failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
        }
    }
    trace(line, status);
    return status;
}
