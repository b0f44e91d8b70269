// Periodic ECU traffic on the virtual bus: a scenario entry that sends one
// frame every n milliseconds (or back to back, as fast as the bus takes
// them), for a bounded count. A running counter in the data can make every
// frame distinct, so that a capture shows losses, duplicates and order.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/virtual_bus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim {

struct PeriodicTrafficConfig {
    std::string name = "traffic";
    CanId id{0x100, false};
    Bytes data;                  // the frame's data (counter bytes overwritten)
    uint32_t periodUs = 100000;  // 0: back to back, the next frame queued when the last completed
    uint32_t startUs = 0;        // after the bus's first event
    int64_t count = -1;          // frames to send; -1 without end
    int counterBytes = 0;        // 0 to 4: big-endian frame number at the start of the data
};

class PeriodicTraffic final : public BusNode {
public:
    PeriodicTraffic(VirtualBus& bus, PeriodicTrafficConfig config);
    ~PeriodicTraffic() override;
    PeriodicTraffic(const PeriodicTraffic&) = delete;
    PeriodicTraffic& operator=(const PeriodicTraffic&) = delete;

    uint64_t sent() const { return sent_; }

    void onBusFrame(const CanFrame&, uint64_t) override {}
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override;
    uint64_t nextWakeUs() const override;
    void wake(uint64_t timeUs) override;

private:
    bool more() const { return config_.count < 0 || static_cast<int64_t>(sent_) < config_.count; }
    void sendOne(uint64_t timeUs);

    VirtualBus& bus_;
    PeriodicTrafficConfig config_;
    uint64_t nextUs_;
    uint64_t sent_ = 0;
    bool waitingForBus_ = false;
};

// The "traffic" list of a scenario.
std::vector<PeriodicTrafficConfig> parsePeriodicTraffic(const nlohmann::json& list, const std::string& where);

}  // namespace zv::sim
