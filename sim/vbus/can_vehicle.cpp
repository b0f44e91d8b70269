#include "sim/vbus/can_vehicle.h"

namespace zv::sim {

CanVehicle::CanVehicle(VirtualBus& bus, const Scenario& scenario)
{
    // Nodes hear frames and wake in the order they attached: keep it fixed
    // (and the same for every interface) so runs replay alike.
    for (const UdsEcuConfig& ecu : scenario.udsEcus) {
        udsEcus_.push_back(std::make_unique<IsoTpEcu>(bus, ecu));
    }
    for (const Tp20EcuConfig& ecu : scenario.tp20Ecus) {
        tp20Ecus_.push_back(std::make_unique<Tp20Ecu>(bus, ecu));
    }
    for (const PeriodicTrafficConfig& traffic : scenario.traffic) {
        traffic_.push_back(std::make_unique<PeriodicTraffic>(bus, traffic));
    }
    for (const Tp16EcuConfig& ecu : scenario.tp16Ecus) {
        tp16Ecus_.push_back(std::make_unique<Tp16Ecu>(bus, ecu));
    }
}

CanVehicle::~CanVehicle() = default;

}  // namespace zv::sim
