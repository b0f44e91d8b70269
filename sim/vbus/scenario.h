// The scenario of a simulated vehicle: the bus, the ECUs on it and the
// battery, read from the JSON file named by ZELVORN_SIM_SCENARIO (format in
// sim/j2534/README.md). Without a file the built-in scenario applies: one
// UDS ECU at 7E0/7E8 so that a demo has something to talk to.
#pragma once

#include "sim/vbus/isotp_ecu.h"
#include "sim/vbus/kline_ecu.h"
#include "sim/vbus/periodic_traffic.h"
#include "sim/vbus/virtual_bus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim {

struct Scenario {
    uint32_t bitRate = 500000;
    BusTiming timing = BusTiming::Timed;
    uint32_t batteryMv = 12800;
    std::vector<UdsEcuConfig> udsEcus;
    std::vector<KLineEcuConfig> klineEcus;
    std::vector<PeriodicTrafficConfig> traffic;  // periodic_traffic.h
    // Options of the tester interface (J2534 device, ...), read by its front end.
    nlohmann::json device = nlohmann::json::object();
};

// Parses scenario text. On failure `error` says where and what.
bool parseScenario(const std::string& text, Scenario& out, std::string& error);

// Reads and parses a scenario file.
bool loadScenarioFile(const std::string& path, Scenario& out, std::string& error);

// The built-in scenario (also the text of the README example).
const std::string& builtInScenarioText();
Scenario builtInScenario();

// Reads ZELVORN_SIM_SCENARIO when set, the built-in scenario otherwise.
bool scenarioFromEnvironment(Scenario& out, std::string& error);

// Fails with a message naming the first key of `object` not in `allowed`;
// scenario files are hand-written, so typos must not pass silently.
void checkKeys(const nlohmann::json& object, const std::vector<std::string>& allowed, const std::string& where);

}  // namespace zv::sim
