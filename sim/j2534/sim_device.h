// The simulated J2534 device: one open device with its channels, sitting on
// a simulated vehicle (virtual CAN bus, ECUs, battery) built from the
// scenario, plus the optional capture file and external bus endpoint.
// Passive: every PassThru call first lets the world catch up to the clock.
#pragma once

#include "sim/j2534/channel.h"
#include "sim/j2534/device_options.h"
#include "sim/j2534/kline_endpoint.h"
#include "sim/vbus/bus_endpoint.h"
#include "sim/vbus/can_vehicle.h"
#include "sim/vbus/pcap_writer.h"
#include "sim/vbus/scenario.h"
#include "sim/vbus/sim_clock.h"
#include "sim/vbus/virtual_bus.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zv::sim::j2534 {

class KLineChannel;

constexpr unsigned long kDeviceId = 1;

class SimDevice {
public:
    // Builds the device from the environment (ZELVORN_SIM_SCENARIO,
    // ZELVORN_SIM_PCAP, ZELVORN_SIM_BUS). Returns a status code; on failure
    // the last error says why.
    static long create(std::unique_ptr<SimDevice>& out);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Plays everything due by now. Returns the current time.
    uint64_t advance();
    // The time of the next thing due on the bus or a channel, or kNever.
    uint64_t nextEventUs() const;
    SimClock& clock() { return *clock_; }
    const DeviceOptions& options() const { return options_; }

    long connect(unsigned long protocol, unsigned long flags, unsigned long baudRate, unsigned long* channelId);
    long disconnect(unsigned long channelId);
    Channel* channel(unsigned long channelId);

    long readBatteryMv(unsigned long& millivolts);
    // Takes one injected busy write from the budget; true when this write is refused.
    bool takeBusyWrite();
    const ConfigRefusal* refusal(unsigned long parameter, unsigned long value) const;

    VirtualBus& bus() { return *bus_; }

private:
    SimDevice(Scenario scenario, DeviceOptions options, std::unique_ptr<SimClock> ownClock, SimClock* clock);
    long attachOutputs();
    long connectKLine(unsigned long flags, unsigned long baudRate, unsigned long* channelId);

    Scenario scenario_;
    DeviceOptions options_;
    std::unique_ptr<SimClock> ownClock_;
    SimClock* clock_;
    std::unique_ptr<VirtualBus> bus_;
    std::unique_ptr<CanVehicle> vehicle_;
    std::unique_ptr<PcapWriter> pcap_;
    std::unique_ptr<BusEndpoint> endpoint_;
    std::unique_ptr<KLineEndpoint> klineEndpoint_;
    std::map<unsigned long, std::unique_ptr<Channel>> channels_;
    unsigned long nextChannelId_ = 0x100;
    int busyWritesLeft_;
};

// Tests drive time themselves: while set, devices created afterwards use this
// clock instead of CLOCK_MONOTONIC (not owned; nullptr restores the default).
void setClockForTests(SimClock* clock);

}  // namespace zv::sim::j2534
