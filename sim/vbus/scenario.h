// The scenario of a simulated vehicle: the bus, the ECUs on it and the
// battery, read from the JSON file named by ZELVORN_SIM_SCENARIO (format in
// sim/j2534/README.md). Without a file the built-in scenario applies: one
// UDS ECU at 7E0/7E8 so that a demo has something to talk to.
#pragma once

#include "sim/vbus/isotp_ecu.h"
#include "sim/vbus/kline_ecu.h"
#include "sim/vbus/tp20_ecu.h"
#include "sim/vbus/periodic_traffic.h"
#include "sim/vbus/tp16_ecu.h"
#include "sim/vbus/virtual_bus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim {

struct Scenario {
    uint32_t bitRate = 500000;
    uint32_t dataBitRate = 0;  // CAN FD data phase with bit-rate switch; 0: none
    BusTiming timing = BusTiming::Timed;
    uint32_t batteryMv = 12800;
    std::vector<UdsEcuConfig> udsEcus;
    std::vector<KLineEcuConfig> klineEcus;
    std::vector<Tp20EcuConfig> tp20Ecus;
    std::vector<PeriodicTrafficConfig> traffic;  // periodic_traffic.h
    std::vector<Tp16EcuConfig> tp16Ecus;
    // Options of the tester interface (J2534 device, ...), read by its front end.
    nlohmann::json device = nlohmann::json::object();
    // Options of the simulated XL library (sim/vxl).
    nlohmann::json xlDevice = nlohmann::json::object();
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

// The scenario's field readers, for the keys the front ends read themselves;
// they throw std::runtime_error naming `where`. An identifier above 7FF is a
// 29-bit one; a count is -1 (always) to 1000000.
CanId scenarioCanIdField(const nlohmann::json& value, const std::string& where);
Bytes scenarioHexField(const nlohmann::json& value, const std::string& where);
int scenarioCountField(const nlohmann::json& value, const std::string& where);
uint64_t scenarioNumberField(const nlohmann::json& value, const std::string& where, uint64_t max);

}  // namespace zv::sim
