/*
 * Answers XL calls by looking up a port, checking what the call asks for and then working on an
 * XlPort, which is a node on the shared VirtualBus. A transmitted frame goes through send() to the
 * bus and returns through onTransmitted() as an echo, while frames of other nodes arrive through
 * onBusFrame(). Both pass through echoes_, whose callback puts them in rx_, where receive() takes
 * them. Bus time moves only in advance(), which armNotifications() also calls, so submitted frames
 * make no progress until one of the two runs.
 */
#include "sim/vxl/xl_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zv::sim::vxl {

namespace {

// The receive queue of a port holds at most this many events; later ones
// are lost, as on a device whose queue overruns.
constexpr size_t kRxQueueLimit = 16384;

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as not set.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

uint64_t wallClockUs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

XLaccess channelMask(size_t index)
{
    // Channel i owns bit i, so index 3 gives mask 8.
    return XLaccess{1} << index;
}

}  // namespace

uint8_t xlDlcFromLength(uint8_t length)
{
    switch (length) {
    case 12: return 9;
    case 16: return 10;
    case 20: return 11;
    case 24: return 12;
    case 32: return 13;
    case 48: return 14;
    case 64: return 15;
    default: return length;
    }
}

uint8_t xlLengthFromDlc(uint8_t dlc)
{
    static constexpr uint8_t kLengths[] = {12, 16, 20, 24, 32, 48, 64};
    // Code 9 reads entry 0 (12 bytes) and code 15 reads entry 6 (64 bytes); codes up to 8 are the
    // length itself.
    return dlc >= 9 && dlc <= 15 ? kLengths[dlc - 9] : dlc;
}

// ---- Port --------------------------------------------------------------------

XlPort::XlPort(VirtualBus& bus, XLportHandle handle, XLaccess mask, uint32_t version, bool canFd,
               const EchoShaping& echoes)
    : bus_(bus), handle_(handle), mask_(mask), version_(version), canFd_(canFd),
      echoes_(echoes, [this](XlRxItem&& item) { queue(std::move(item)); })
{
    // The bus keeps a plain pointer to this port, which is why the destructor must detach it.
    bus_.attach(this);
}

XlPort::~XlPort()
{
    bus_.detach(this);
    if (notifyFd_ >= 0) {
        close(notifyFd_);
    }
}

int XlPort::notification(int level)
{
    // The descriptor is created once and kept; later calls change only the level and return the
    // same one. If creation fails it stays -1, and the next call tries again.
    if (notifyFd_ < 0) {
        notifyFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    notifyLevel_ = static_cast<size_t>(level);
    // Forgetting the armed time makes the next armNotification() judge the timer afresh against
    // the new level.
    armedUs_ = kNever;
    return notifyFd_;
}

void XlPort::armNotification(uint64_t nowUs, uint64_t nextUs)
{
    if (notifyFd_ < 0) {
        return;
    }
    const bool full = rx_.size() >= notifyLevel_;
    // Whether the timer has expired is worked out from the time it was set for, without reading
    // the descriptor.
    const bool fired = armedUs_ <= nowUs;
    // Each setting of the timer costs a system call: it is set only when the
    // descriptor would otherwise say something false. Readable with the
    // queue full enough, or set to fire no later than the next event (an
    // early firing only costs the caller a look at an empty queue).
    if (full ? fired : (!fired && armedUs_ <= nextUs)) {
        return;
    }
    // With level 4, five events queued and the timer set for 1000, a call at 900 finds the queue
    // full but the timer not fired, so it is moved up to 900.
    const uint64_t at = full ? nowUs : nextUs;
    armedUs_ = at;
    itimerspec due{};
    // For kNever the structure stays zero, which disarms the timer.
    if (at != kNever) {
        // The timer takes a relative time: now 5000 and next event 5230 give 230 us, set as 230001
        // ns.
        const uint64_t inUs = at > nowUs ? at - nowUs : 0;
        due.it_value.tv_sec = static_cast<time_t>(inUs / 1000000u);
        due.it_value.tv_nsec = static_cast<long>(inUs % 1000000u) * 1000 + 1;  // 0 would disarm
    }
    // Setting the timer also clears an expiry not yet taken.
    timerfd_settime(notifyFd_, 0, &due, nullptr);
}

void XlPort::activate(uint64_t nowUs)
{
    active_ = true;
    activatedUs_ = nowUs;
}

void XlPort::injectOnce(uint64_t nowUs, const std::vector<XlInjectedEvent>& inject)
{
    // The flag outlives deactivate(), so activating the port again does not repeat the records.
    // They go straight into the receive queue, past the echo shaping.
    if (!injected_) {
        injected_ = true;
        for (const XlInjectedEvent& event : inject) {
            XlRxItem item;
            item.kind = XlRxItem::Kind::Injected;
            item.timeUs = nowUs;
            item.injected = event;
            queue(std::move(item));
        }
    }
}

void XlPort::deactivate()
{
    // Events already in rx_ are kept and can still be read; only pending echoes and unsent frames
    // go.
    active_ = false;
    echoes_.clear();
    flush();
}

void XlPort::flush()
{
    // Leaving the bus withdraws the frames that have not started yet.
    bus_.detach(this);
    // Without attaching again the port would get no more frames, echoes or wake-ups.
    bus_.attach(this);
    held_.clear();
}

void XlPort::setBitRates(uint32_t nominal, uint32_t /*data*/, uint64_t nowUs)
{
    nominalRate_ = nominal;
    // On a 500000 bit/s bus a nominal rate of 250000 keeps frames held, while 500000 releases them
    // in the order they were sent. The data rate is not used.
    if (onBusRate()) {
        while (!held_.empty()) {
            bus_.submit(this, held_.front(), nowUs);
            held_.pop_front();
        }
    }
}

bool XlPort::takesFrame(const CanFrame& frame) const
{
    // Classic frames always pass. An FD frame needs a version 4 port whose granted channels can
    // all do CAN FD. transmit() refuses other frames with a status, onBusFrame() drops them
    // silently.
    return !frame.fd || (version_ == XL_INTERFACE_VERSION_4 && canFd_);
}

size_t XlPort::inProgress() const
{
    // Held frames count as well, so the transmit queue depth also limits a port that is not at the
    // bus rate.
    return bus_.framesInProgress(this) + held_.size();
}

void XlPort::send(const CanFrame& frame, uint64_t nowUs)
{
    if (onBusRate()) {
        bus_.submit(this, frame, nowUs);
    } else {
        held_.push_back(frame);
    }
}

bool XlPort::nextEvent(XlRxItem& out)
{
    if (rx_.empty()) {
        return false;
    }
    out = std::move(rx_.front());
    rx_.pop_front();
    return true;
}

void XlPort::queue(XlRxItem item)
{
    // When the queue is full the new event is dropped and the older ones stay.
    if (rx_.size() < kRxQueueLimit) {
        rx_.push_back(std::move(item));
    }
}

void XlPort::onBusFrame(const CanFrame& frame, uint64_t timeUs)
{
    // An inactive port, or one at another bit rate than the bus, hears nothing.
    if (active_ && onBusRate() && takesFrame(frame)) {
        echoes_.received(XlRxItem{XlRxItem::Kind::Received, frame, timeUs, {}});
    }
}

void XlPort::onTransmitted(const CanFrame& frame, uint64_t timeUs)
{
    // No rate check is needed here: send() and setBitRates() submit frames only while the port
    // runs the bus rate.
    if (active_) {
        echoes_.echo(frame, XlRxItem{XlRxItem::Kind::Echo, frame, timeUs, {}}, timeUs);
    }
}

// ---- Driver ------------------------------------------------------------------

XLstatus XlDriver::create(std::unique_ptr<XlDriver>& out, std::string& error)
{
    Scenario scenario;
    if (!scenarioFromEnvironment(scenario, error)) {
        return XL_STATUS_NO_DRIVER;
    }
    XlOptions options;
    // Bad options are reported by exception; it is turned into a status and a message here so that
    // it does not reach the caller of create().
    try {
        options = parseXlOptions(scenario.xlDevice);
    } catch (const std::exception& e) {
        error = std::string("scenario: ") + e.what();
        return XL_STATUS_NO_DRIVER;
    }
    if (options.openDriverStatus != 0) {
        error = "driver not available (scenario: open_driver_status)";
        return static_cast<XLstatus>(options.openDriverStatus);
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<XlDriver> driver(new XlDriver(std::move(scenario), std::move(options)));
    if (!driver->attachOutputs(error)) {
        return XL_STATUS_NO_DRIVER;
    }
    // The driver is handed over only when complete. On a failure above, out keeps its value and a
    // half-built driver is destroyed.
    out = std::move(driver);
    return XL_SUCCESS;
}

// Members are initialised in the order the class declares them, so scenario_ and options_ have to
// stay ahead of bus_ and transmitFailuresLeft_, which read them.
XlDriver::XlDriver(Scenario scenario, XlOptions options)
    : scenario_(std::move(scenario)),
      options_(std::move(options)),
      bus_(std::make_unique<VirtualBus>(scenario_.bitRate, scenario_.timing)),
      transmitFailuresLeft_(options_.transmitFailures)
{
    bus_->setDataBitRate(scenario_.dataBitRate);
    vehicle_ = std::make_unique<CanVehicle>(*bus_, scenario_);
}

XlDriver::~XlDriver()
{
    // Ports detach from the bus as they are destroyed, so they must go while bus_ still exists;
    // bus_ itself is destroyed after this body.
    ports_.clear();
    vehicle_.reset();
    endpoint_.reset();
    pcap_.reset();
}

bool XlDriver::attachOutputs(std::string& error)
{
    if (const char* path = environment("ZELVORN_SIM_PCAP")) {
        pcap_ = std::make_unique<PcapWriter>();
        // Wall time minus simulation time is the wall time at which the simulation clock read
        // zero.
        if (!pcap_->open(path, wallClockUs() - clock_.nowUs(), error)) {
            return false;
        }
        // The observer holds a plain pointer, which stays valid because pcap_ is released only in
        // the destructor, after which the bus no longer runs.
        PcapWriter* pcap = pcap_.get();
        bus_->addObserver([pcap](const CanFrame& frame, uint64_t timeUs, const BusNode*) { pcap->record(frame, timeUs); });
    }
    if (const char* path = environment("ZELVORN_SIM_BUS")) {
        endpoint_ = std::make_unique<BusEndpoint>(*bus_);
        if (!endpoint_->open(path, error)) {
            return false;
        }
    }
    return true;
}

uint64_t XlDriver::advance()
{
    // One reading of the clock serves every step. The external endpoint is polled before the bus
    // runs, and the capture is flushed last so that it includes the frames just completed.
    const uint64_t now = clock_.nowUs();
    if (endpoint_) {
        endpoint_->poll(now);
    }
    bus_->runUntil(now);
    if (pcap_) {
        pcap_->flushIfDue(now);
    }
    return now;
}

XLstatus XlDriver::driverConfig(XLdriverConfig* config) const
{
    if (config == nullptr) {
        return XL_STATUS_INVALID_ARGUMENT;
    }
    if (options_.driverConfigStatus != 0) {
        return static_cast<XLstatus>(options_.driverConfigStatus);
    }
    std::memset(config, 0, sizeof *config);
    config->channelCount = static_cast<uint32_t>(options_.channels.size());
    for (size_t i = 0; i < options_.channels.size(); ++i) {
        const XlChannelOption& option = options_.channels[i];
        XLchannelConfig& channel = config->channel[i];
        // A name that is too long is cut and still ends in a zero.
        std::snprintf(channel.name, sizeof channel.name, "%s", option.name.c_str());
        channel.serialNumber = option.serial;
        channel.channelIndex = static_cast<uint32_t>(i);
        channel.channelMask = channelMask(i);
        channel.channelBusCapabilities = option.can ? XL_BUS_CAPABILITY_CAN : 0;
        channel.channelCapabilities = option.canFd ? XL_CHANNEL_CAPABILITY_CANFD : 0;
    }
    return XL_SUCCESS;
}

// The handle is set to invalid before the remaining checks, so a refused open does not leave an
// older value in it. The statuses asked for by the scenario come after the argument checks.
XLstatus XlDriver::openPort(XLportHandle* handle, XLaccess mask, XLaccess* permission, uint32_t version,
                            uint32_t busType)
{
    if (handle == nullptr) {
        return XL_STATUS_INVALID_ARGUMENT;
    }
    *handle = XL_INVALID_PORTHANDLE;
    if (busType != XL_BUS_TYPE_CAN || (version != XL_INTERFACE_VERSION_3 && version != XL_INTERFACE_VERSION_4)) {
        return XL_STATUS_INVALID_ARGUMENT;
    }
    if (version == XL_INTERFACE_VERSION_4 && !options_.interfaceV4) {
        return XL_STATUS_NO_INTERFACE_V4;
    }
    if (options_.openPortStatus != 0) {
        return static_cast<XLstatus>(options_.openPortStatus);
    }
    // Channels that are missing or not CAN are dropped from the request: mask 7 with CAN only on
    // channels 0 and 2 grants 5. The port can do CAN FD only if each granted channel can.
    XLaccess granted = 0;
    bool canFd = true;
    for (size_t i = 0; i < options_.channels.size(); ++i) {
        if ((mask & channelMask(i)) != 0 && options_.channels[i].can) {
            granted |= channelMask(i);
            canFd = canFd && options_.channels[i].canFd;
        }
    }
    if (granted == 0) {
        return XL_STATUS_INVALID_ACCESS;
    }
    // Handles count up and are not given out again on close, so a stale handle is answered with
    // XL_STATUS_INVALID_PORT.
    const XLportHandle h = nextHandle_++;
    ports_[h] = std::make_unique<XlPort>(*bus_, h, granted, version, canFd, options_.echoes);
    *handle = h;
    if (permission != nullptr) {
        *permission = granted;
    }
    return XL_SUCCESS;
}

XLstatus XlDriver::findPort(XLportHandle handle, XLaccess mask, XlPort** port)
{
    const auto it = ports_.find(handle);
    if (it == ports_.end()) {
        return XL_STATUS_INVALID_PORT;
    }
    // Each requested channel must belong to the port: a port with mask 1 asked for mask 3 leaves
    // bit 2 over and is refused. *port is written only on success.
    if (mask == 0 || (mask & ~it->second->mask()) != 0) {
        return XL_STATUS_INVALID_ACCESS;
    }
    *port = it->second.get();
    return XL_SUCCESS;
}

XLstatus XlDriver::closePort(XLportHandle handle)
{
    // Erasing the entry destroys the port, which withdraws its waiting frames and closes its
    // notification descriptor.
    return ports_.erase(handle) == 1 ? XL_SUCCESS : XL_STATUS_INVALID_PORT;
}

XLstatus XlDriver::activate(XLportHandle handle, XLaccess mask, uint32_t busType)
{
    XlPort* port = nullptr;
    XLstatus status = findPort(handle, mask, &port);
    if (status != XL_SUCCESS) return status;
    if (busType != XL_BUS_TYPE_CAN) return XL_STATUS_INVALID_ARGUMENT;
    if (options_.activateStatus != 0) return static_cast<XLstatus>(options_.activateStatus);
    // Activating an active port only renews its activation time.
    port->activate(clock_.nowUs());
    return XL_SUCCESS;
}

XLstatus XlDriver::deactivate(XLportHandle handle, XLaccess mask)
{
    XlPort* port = nullptr;
    XLstatus status = findPort(handle, mask, &port);
    if (status != XL_SUCCESS) return status;
    port->deactivate();
    return XL_SUCCESS;
}

XLstatus XlDriver::transmit(XLportHandle handle, XLaccess mask, uint32_t version, const CanFrame& frame)
{
    XlPort* port = nullptr;
    XLstatus status = findPort(handle, mask, &port);
    if (status != XL_SUCCESS) return status;
    if (port->version() != version) return XL_STATUS_NOT_SUPPORTED;
    if (lost_) return XL_STATUS_DEVICE_LOST;
    if (!port->active()) return XL_STATUS_NOT_ACTIVE;
    if (!port->takesFrame(frame)) return XL_STATUS_INVALID_ARGUMENT;
    // With transmitFailures at 2, the first two calls that get this far fail and the third goes
    // on. Failed calls do not count towards loseDeviceAfter.
    if (transmitFailuresLeft_ > 0) {
        --transmitFailuresLeft_;
        return static_cast<XLstatus>(options_.transmitFailStatus);
    }
    // A negative value turns this off. With 3, three frames are taken over all ports together and
    // the next call loses the device; lost_ is not reset afterwards.
    if (options_.loseDeviceAfter >= 0 && framesTaken_ >= options_.loseDeviceAfter) {
        lost_ = true;
        return XL_STATUS_DEVICE_LOST;
    }
    // The frame on the wire counts too: at depth 2, one on the wire and one waiting refuse a third
    // until advance() completes one.
    if (port->inProgress() >= static_cast<size_t>(options_.txQueueDepth)) {
        return XL_STATUS_TX_QUEUE_FULL;
    }
    // Injected records come with the first frame the port sends: by then the
    // server serves a client, so what it logs about them reaches the client.
    port->injectOnce(clock_.nowUs(), options_.inject);
    port->send(frame, clock_.nowUs());
    ++framesTaken_;
    return XL_SUCCESS;
}

XLstatus XlDriver::receive(XLportHandle handle, uint32_t version, XlRxItem& out, XlPort** port)
{
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return XL_STATUS_INVALID_PORT;
    if (it->second->version() != version) return XL_STATUS_NOT_SUPPORTED;
    // Checked ahead of the queue, so events still waiting are no longer handed out once the device
    // is lost.
    if (lost_) return XL_STATUS_DEVICE_LOST;
    *port = it->second.get();
    // *port is set even when the queue turns out to be empty.
    return it->second->nextEvent(out) ? XL_SUCCESS : XL_STATUS_QUEUE_EMPTY;
}

XLstatus XlDriver::setNotification(XLportHandle handle, int level, int* fd)
{
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return XL_STATUS_INVALID_PORT;
    // The queue never grows past kRxQueueLimit, so a higher level could not be reached.
    if (fd == nullptr || level < 1 || level > static_cast<int>(kRxQueueLimit)) return XL_STATUS_INVALID_ARGUMENT;
    *fd = it->second->notification(level);
    return *fd >= 0 ? XL_SUCCESS : XL_STATUS_NOT_SUPPORTED;
}

void XlDriver::armNotifications()
{
    // What is due now is played first: a frame just handed over starts on
    // the bus at once, and only its end is worth a wake-up.
    const uint64_t now = advance();
    // Asked only after advance(), since the frames it played may have caused new events.
    uint64_t next = bus_->nextEventUs();
    if (endpoint_) {
        next = std::min(next, now + 1000);
    }
    for (auto& entry : ports_) {
        entry.second->armNotification(now, next);
    }
}

XLstatus XlDriver::setBitRates(XLportHandle handle, XLaccess mask, uint32_t version, uint32_t nominal, uint32_t data)
{
    XlPort* port = nullptr;
    XLstatus status = findPort(handle, mask, &port);
    if (status != XL_SUCCESS) return status;
    // A version 4 call needs a version 4 port, but a version 3 call is accepted on either.
    if (version == XL_INTERFACE_VERSION_4 && port->version() != version) return XL_STATUS_NOT_SUPPORTED;
    if (nominal == 0) return XL_STATUS_INVALID_ARGUMENT;
    // The rate must be set before the port is activated, or after it is deactivated.
    if (port->active()) return XL_STATUS_CHANNEL_ACTIVE;
    port->setBitRates(nominal, data, clock_.nowUs());
    return XL_SUCCESS;
}

XLstatus XlDriver::flush(XLportHandle handle, XLaccess mask)
{
    XlPort* port = nullptr;
    XLstatus status = findPort(handle, mask, &port);
    if (status != XL_SUCCESS) return status;
    // The port stays active and its received events remain; only frames not yet sent are dropped.
    port->flush();
    return XL_SUCCESS;
}

}  // namespace zv::sim::vxl
