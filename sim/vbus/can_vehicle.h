// The nodes a scenario puts on the CAN bus: ISO 15765-2, TP2.0 and TP1.6 ECU
// models and periodic traffic. Every simulated tester interface builds its
// vehicle through this, so that both servers talk to the same vehicle.
#pragma once

#include "sim/vbus/isotp_ecu.h"
#include "sim/vbus/periodic_traffic.h"
#include "sim/vbus/scenario.h"
#include "sim/vbus/tp16_ecu.h"
#include "sim/vbus/tp20_ecu.h"
#include "sim/vbus/virtual_bus.h"

#include <memory>
#include <vector>

namespace zv::sim {

class CanVehicle {
public:
    // The nodes attach to `bus`, which must outlive the vehicle.
    CanVehicle(VirtualBus& bus, const Scenario& scenario);
    ~CanVehicle();
    CanVehicle(const CanVehicle&) = delete;
    CanVehicle& operator=(const CanVehicle&) = delete;

private:
    std::vector<std::unique_ptr<IsoTpEcu>> udsEcus_;
    std::vector<std::unique_ptr<Tp20Ecu>> tp20Ecus_;
    std::vector<std::unique_ptr<PeriodicTraffic>> traffic_;
    std::vector<std::unique_ptr<Tp16Ecu>> tp16Ecus_;
};

}  // namespace zv::sim
