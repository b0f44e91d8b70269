/*
 * Builds a simulated J2534 device from environment settings and plays its virtual bus and channels
 * up to a clock. create() reads the scenario, picks a clock, constructs the bus with its vehicle
 * and then attaches the optional outputs. Nothing here runs by itself: advance() moves the bus
 * first and the channels after it to one common time. CAN channels share the bus, while K-line
 * channels work from the clock and the scenario's K-line ECUs. Failures come back as status codes
 * with a last-error text.
 */
#include "sim/j2534/sim_device.h"

#include "sim/j2534/kline_channel.h"
#include "sim/j2534/last_error.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <sys/time.h>

namespace zv::sim::j2534 {

namespace {

// Read once per create(), so a device keeps the clock it was built with, and that clock must
// outlive the device.
SimClock* g_testClock = nullptr;

uint64_t wallClockUs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// A variable set to an empty text counts as unset, which lets a caller switch an output off
// without removing the variable.
const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

void setClockForTests(SimClock* clock)
{
    g_testClock = clock;
}

// out is assigned only after every step has succeeded; on an error the half-built device is
// destroyed here and out keeps its old content.
long SimDevice::create(std::unique_ptr<SimDevice>& out)
{
    Scenario scenario;
    std::string error;
    if (!scenarioFromEnvironment(scenario, error)) {
        return failWith(ERR_FAILED, error);
    }
    DeviceOptions options;
    try {
        options = parseDeviceOptions(scenario.device);
    } catch (const std::exception& e) {
        return failWith(ERR_FAILED, std::string("scenario: ") + e.what());
    }
    if (options.openFails) {
        return failWith(ERR_DEVICE_NOT_CONNECTED, "device not connected (scenario: open_fails)");
    }
    // Stays null when a test clock is set, so the device never deletes a clock it does not own.
    std::unique_ptr<SimClock> own;
    SimClock* clock = g_testClock;
    if (clock == nullptr) {
        own = std::make_unique<MonotonicClock>();
        clock = own.get();
    }
    std::unique_ptr<SimDevice> device(new SimDevice(std::move(scenario), options, std::move(own), clock));
    const long status = device->attachOutputs();
    if (status != STATUS_NOERROR) {
        return status;
    }
    out = std::move(device);
    return STATUS_NOERROR;
}

// The bus and vehicle are built from the member scenario_, because the parameter has already been
// moved from. This relies on scenario_ and options_ being declared before their users in the
// class.
SimDevice::SimDevice(Scenario scenario, DeviceOptions options, std::unique_ptr<SimClock> ownClock, SimClock* clock)
    : scenario_(std::move(scenario)),
      options_(std::move(options)),
      ownClock_(std::move(ownClock)),
      clock_(clock),
      bus_(std::make_unique<VirtualBus>(scenario_.bitRate, scenario_.timing)),
      vehicle_(std::make_unique<CanVehicle>(*bus_, scenario_)),
      busyWritesLeft_(options_.busyWrites)
{
}

SimDevice::~SimDevice()
{
    // Channels and ECUs leave the bus before it goes; the capture is flushed
    // by its destructor, also when the library is unloaded without a close.
    channels_.clear();
    vehicle_.reset();
    endpoint_.reset();
    // Must follow the clearing of the channels, since a K-line channel is given a raw pointer to
    // this endpoint.
    klineEndpoint_.reset();
    pcap_.reset();
}

long SimDevice::attachOutputs()
{
    std::string error;
    if (const char* path = environment("ZELVORN_SIM_PCAP")) {
        pcap_ = std::make_unique<PcapWriter>();
        // The difference is the wall time at clock zero. With a wall time of 1,000,000,000 and a
        // clock at 5,000,000 it is 995,000,000, and a frame at clock 6,000,000 then belongs at
        // 1,001,000,000.
        if (!pcap_->open(path, wallClockUs() - clock_->nowUs(), error)) {
            return failWith(ERR_FAILED, error);
        }
        PcapWriter* pcap = pcap_.get();
        bus_->addObserver([pcap](const CanFrame& frame, uint64_t timeUs, const BusNode*) { pcap->record(frame, timeUs); });
    }
    if (const char* path = environment("ZELVORN_SIM_BUS")) {
        endpoint_ = std::make_unique<BusEndpoint>(*bus_);
        if (!endpoint_->open(path, error)) {
            return failWith(ERR_FAILED, error);
        }
    }
    if (const char* path = environment("ZELVORN_SIM_KLINE")) {
        klineEndpoint_ = std::make_unique<KLineEndpoint>();
        if (!klineEndpoint_->open(path, error)) {
            return failWith(ERR_FAILED, error);
        }
    }
    return STATUS_NOERROR;
}

uint64_t SimDevice::advance()
{
    const uint64_t now = clock_->nowUs();
    if (endpoint_) {
        endpoint_->poll(now);
    }
    bus_->runUntil(now);
    for (auto& [id, channel] : channels_) {
        channel->runUntil(now);
    }
    // Comes after the bus has run, so frames the observer recorded in this pass can be part of the
    // flush.
    if (pcap_) {
        pcap_->flushIfDue(now);
    }
    return now;
}

// Takes the earliest time: bus 5000 with channels at 3000 and 7000 gives 3000. The endpoints and
// the capture flush do not count towards it.
uint64_t SimDevice::nextEventUs() const
{
    uint64_t next = bus_->nextEventUs();
    for (const auto& [id, channel] : channels_) {
        next = std::min(next, channel->nextEventUs());
    }
    return next;
}

long SimDevice::connect(unsigned long protocol, unsigned long flags, unsigned long baudRate, unsigned long* channelId)
{
    if (channelId == nullptr) {
        return failWith(ERR_NULL_PARAMETER, "channel id pointer is NULL");
    }
    if (options_.connectFails) {
        return failWith(ERR_FAILED, "connect refused (scenario: connect_fails)");
    }
    if (protocol == ISO9141) {
        return connectKLine(flags, baudRate, channelId);
    }
    if (protocol != CAN) {
        return failWith(ERR_INVALID_PROTOCOL_ID, "the simulated device offers CAN and ISO9141 channels");
    }
    // Clearing the two permitted bits leaves a nonzero rest exactly when some other flag was
    // passed.
    if (flags & ~static_cast<unsigned long>(CAN_29BIT_ID | CAN_ID_BOTH)) {
        return failWith(ERR_INVALID_FLAGS, "CAN connect takes only CAN_29BIT_ID and CAN_ID_BOTH");
    }
    if (std::find(options_.canBitRates.begin(), options_.canBitRates.end(), baudRate) == options_.canBitRates.end()) {
        return failWith(ERR_INVALID_BAUDRATE, "CAN bit rate not supported");
    }
    // K-line channels do not use up this limit. With a maximum of 1, the first CAN connect sees 0
    // and passes, the second sees 1 and is refused.
    const auto canChannels = std::count_if(channels_.begin(), channels_.end(),
                                           [](const auto& c) { return c.second->protocol() == CAN; });
    if (canChannels >= options_.maxCanChannels) {
        return failWith(ERR_CHANNEL_IN_USE, "the CAN channel is already connected");
    }
    // Ids are not reused after a disconnect, so a stale id is reported as unknown instead of
    // reaching a newer channel.
    const unsigned long id = nextChannelId_++;
    channels_[id] = std::make_unique<CanChannel>(id, flags, baudRate, options_, *bus_);
    *channelId = id;
    return STATUS_NOERROR;
}

long SimDevice::connectKLine(unsigned long flags, unsigned long baudRate, unsigned long* channelId)
{
    if (flags & ~static_cast<unsigned long>(ISO9141_NO_CHECKSUM | ISO9141_K_LINE_ONLY)) {
        return failWith(ERR_INVALID_FLAGS, "ISO9141 connect takes only ISO9141_NO_CHECKSUM and ISO9141_K_LINE_ONLY");
    }
    if (!(flags & ISO9141_NO_CHECKSUM)) {
        return failWith(ERR_NOT_SUPPORTED, "checksums are not simulated: connect with ISO9141_NO_CHECKSUM");
    }
    if (!KLineChannel::validBaudRate(baudRate)) {
        return failWith(ERR_INVALID_BAUDRATE, "K-line baud rate must be 1200 to 115200");
    }
    for (const auto& [id, channel] : channels_) {
        if (channel->protocol() == ISO9141) {
            return failWith(ERR_CHANNEL_IN_USE, "the K-line channel is already connected");
        }
    }
    const unsigned long id = nextChannelId_++;
    // The endpoint pointer is null when no K-line path was configured.
    channels_[id] = std::make_unique<KLineChannel>(id, ISO9141, flags, baudRate, options_, scenario_.klineEcus, *clock_,
                                                  klineEndpoint_.get());
    *channelId = id;
    return STATUS_NOERROR;
}

long SimDevice::disconnect(unsigned long channelId)
{
    if (channels_.erase(channelId) == 0) {
        return failWith(ERR_INVALID_CHANNEL_ID, "no such channel");
    }
    return STATUS_NOERROR;
}

// The pointer is valid until that channel is disconnected or the device is destroyed. An unknown
// id gives nullptr without setting the last error.
Channel* SimDevice::channel(unsigned long channelId)
{
    const auto it = channels_.find(channelId);
    return it == channels_.end() ? nullptr : it->second.get();
}

long SimDevice::readBatteryMv(unsigned long& millivolts)
{
    if (options_.vbattFails) {
        return failWith(ERR_FAILED, "battery voltage cannot be read (scenario: vbatt_fails)");
    }
    millivolts = scenario_.batteryMv;
    return STATUS_NOERROR;
}

// Each call uses up budget, so ask once per write: a budget of 2 gives true, true, then false from
// there on.
bool SimDevice::takeBusyWrite()
{
    if (busyWritesLeft_ > 0) {
        --busyWritesLeft_;
        return true;
    }
    return false;
}

const ConfigRefusal* SimDevice::refusal(unsigned long parameter, unsigned long value) const
{
    for (const ConfigRefusal& r : options_.refusedConfig) {
        // An entry without a value refuses every value of its parameter, and the first matching
        // entry wins.
        if (r.parameter == parameter && (!r.value || *r.value == value)) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace zv::sim::j2534
