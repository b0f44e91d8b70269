// Scenario entries of the TP1.6 ECUs (KWP2000 and KW1281 on TP1.6).
#pragma once

#include "sim/vbus/scenario.h"
#include "sim/vbus/tp16_ecu.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zv::sim {

bool isTp16Protocol(const nlohmann::json& protocol);
// Throws std::runtime_error naming `where` on a bad entry.
Tp16EcuConfig tp16EcuField(const nlohmann::json& value, const std::string& where);

}  // namespace zv::sim
