// The simulated XL driver: the channels of the driver configuration and the
// ports opened on them, sitting on the same simulated vehicle as the J2534
// device (virtual CAN bus, ECU models, capture file and external endpoint,
// all from the scenario). Passive like the J2534 device: every call first
// lets the world catch up to the clock.
#pragma once

#include "platform/vxl/xl_api.h"
#include "sim/vbus/bus_endpoint.h"
#include "sim/vbus/can_vehicle.h"
#include "sim/vbus/pcap_writer.h"
#include "sim/vbus/scenario.h"
#include "sim/vbus/sim_clock.h"
#include "sim/vbus/virtual_bus.h"
#include "sim/vxl/xl_options.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zv::sim::vxl {

// One event waiting in a port's receive queue.
struct XlRxItem {
    enum class Kind { Received, Echo, Injected };
    Kind kind = Kind::Received;
    CanFrame frame;
    uint64_t timeUs = 0;
    XlInjectedEvent injected;
};

class XlPort final : public BusNode {
public:
    XlPort(VirtualBus& bus, XLportHandle handle, XLaccess mask, uint32_t version, bool canFd,
           const EchoShaping& echoes);
    ~XlPort() override;
    XlPort(const XlPort&) = delete;
    XlPort& operator=(const XlPort&) = delete;

    XLportHandle handle() const { return handle_; }
    XLaccess mask() const { return mask_; }
    uint32_t version() const { return version_; }
    bool active() const { return active_; }
    uint64_t activatedUs() const { return activatedUs_; }

    void activate(uint64_t nowUs);
    // Queues the scenario's injected records, once per port.
    void injectOnce(uint64_t nowUs, const std::vector<XlInjectedEvent>& inject);
    void deactivate();
    // Frames taken and not yet on the bus are dropped.
    void flush();
    // Nominal rate 0 leaves the bus rate; frames wait while it differs.
    void setBitRates(uint32_t nominal, uint32_t data, uint64_t nowUs);
    bool takesFrame(const CanFrame& frame) const;
    // Frames taken and not yet completed on the bus.
    size_t inProgress() const;
    void send(const CanFrame& frame, uint64_t nowUs);
    bool nextEvent(XlRxItem& out);
    // The receive notification (xlSetNotification): a timer descriptor that
    // fires the moment the queue holds `level` events, or at the next
    // simulated event that may bring one. -1 until asked for.
    int notification(int level);
    // Sets the descriptor's next firing: at once when the queue is full
    // enough, else `nextUs` (kNever: not at all), from `nowUs`.
    void armNotification(uint64_t nowUs, uint64_t nextUs);

    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override;
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override;
    uint64_t nextWakeUs() const override { return echoes_.nextWakeUs(); }
    void wake(uint64_t timeUs) override { echoes_.wake(timeUs); }

private:
    bool onBusRate() const { return nominalRate_ == 0 || nominalRate_ == bus_.bitRate(); }
    void queue(XlRxItem item);

    VirtualBus& bus_;
    XLportHandle handle_;
    XLaccess mask_;
    uint32_t version_;
    bool canFd_;
    bool active_ = false;
    bool injected_ = false;
    uint64_t activatedUs_ = 0;
    uint32_t nominalRate_ = 0;
    std::deque<XlRxItem> rx_;
    std::deque<CanFrame> held_;  // frames waiting for the port to run the bus rate
    int notifyFd_ = -1;
    size_t notifyLevel_ = 1;
    uint64_t armedUs_ = kNever;  // simulated time the descriptor fires at
    EchoShaper<XlRxItem> echoes_;
};

class XlDriver {
public:
    // Builds the driver from the environment (ZELVORN_SIM_SCENARIO,
    // ZELVORN_SIM_PCAP, ZELVORN_SIM_BUS). A nonzero status with the reason
    // in `error` when the scenario is bad or asks for a failing open.
    static XLstatus create(std::unique_ptr<XlDriver>& out, std::string& error);
    ~XlDriver();
    XlDriver(const XlDriver&) = delete;
    XlDriver& operator=(const XlDriver&) = delete;

    uint64_t advance();
    const XlOptions& options() const { return options_; }

    XLstatus driverConfig(XLdriverConfig* config) const;
    XLstatus openPort(XLportHandle* handle, XLaccess mask, XLaccess* permission, uint32_t version, uint32_t busType);
    XLstatus closePort(XLportHandle handle);
    XLstatus activate(XLportHandle handle, XLaccess mask, uint32_t busType);
    XLstatus deactivate(XLportHandle handle, XLaccess mask);
    XLstatus transmit(XLportHandle handle, XLaccess mask, uint32_t version, const CanFrame& frame);
    XLstatus receive(XLportHandle handle, uint32_t version, XlRxItem& out, XlPort** port);
    XLstatus setBitRates(XLportHandle handle, XLaccess mask, uint32_t version, uint32_t nominal, uint32_t data);
    XLstatus flush(XLportHandle handle, XLaccess mask);
    XLstatus setNotification(XLportHandle handle, int level, int* fd);
    // After every call: each port's notification fires when its queue is
    // full enough or at the next simulated event (with an external bus
    // endpoint at least every millisecond, whose frames come unannounced).
    void armNotifications();

    bool deviceLost() const { return lost_; }

private:
    XlDriver(Scenario scenario, XlOptions options);
    bool attachOutputs(std::string& error);
    // The port of `handle` when it may act on `mask`; else the status why not.
    XLstatus findPort(XLportHandle handle, XLaccess mask, XlPort** port);

    Scenario scenario_;
    XlOptions options_;
    MonotonicClock clock_;
    std::unique_ptr<VirtualBus> bus_;
    std::unique_ptr<CanVehicle> vehicle_;
    std::unique_ptr<PcapWriter> pcap_;
    std::unique_ptr<BusEndpoint> endpoint_;
    std::map<XLportHandle, std::unique_ptr<XlPort>> ports_;
    XLportHandle nextHandle_ = 0;
    int transmitFailuresLeft_;
    int64_t framesTaken_ = 0;
    bool lost_ = false;
};

// CAN FD data length code of a frame length and back (lengths that are no
// CAN FD length stay as they are).
uint8_t xlDlcFromLength(uint8_t length);
uint8_t xlLengthFromDlc(uint8_t dlc);

}  // namespace zv::sim::vxl
