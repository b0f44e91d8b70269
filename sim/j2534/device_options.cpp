/*
 * Turns the scenario's JSON object for the simulated device into a DeviceOptions value, and
 * translates J2534 parameter and ioctl numbers into names, and parameter names back into numbers.
 * Parsing starts from the defaults in DeviceOptions and overwrites only what the JSON gives, so an
 * absent key keeps its default. The first bad value found here ends the parse with a
 * std::runtime_error that carries the key's path, so the caller gets a complete result or none.
 * The parser uses the same name table as the lookups to resolve the parameters a scenario wants
 * refused.
 */
#include "sim/j2534/device_options.h"

#include "platform/j2534/j2534.h"
#include "sim/vbus/scenario.h"

#include <stdexcept>

namespace zv::sim::j2534 {

using nlohmann::json;

namespace {

struct NamedValue {
    unsigned long value;
    const char* name;
};

// Both lookups take the first hit from the front, so numbers and names must each stay unique here.
// A parameter missing from this table cannot be named in refuse_set_config.
constexpr NamedValue kConfigNames[] = {
    {DATA_RATE, "DATA_RATE"}, {LOOPBACK, "LOOPBACK"}, {NODE_ADDRESS, "NODE_ADDRESS"},
    {NETWORK_LINE, "NETWORK_LINE"}, {P1_MIN, "P1_MIN"}, {P1_MAX, "P1_MAX"}, {P2_MIN, "P2_MIN"},
    {P2_MAX, "P2_MAX"}, {P3_MIN, "P3_MIN"}, {P3_MAX, "P3_MAX"}, {P4_MIN, "P4_MIN"}, {P4_MAX, "P4_MAX"},
    {W1, "W1"}, {W2, "W2"}, {W3, "W3"}, {W4, "W4"}, {W5, "W5"}, {TIDLE, "TIDLE"}, {TINIL, "TINIL"},
    {TWUP, "TWUP"}, {PARITY, "PARITY"}, {BIT_SAMPLE_POINT, "BIT_SAMPLE_POINT"},
    {SYNC_JUMP_WIDTH, "SYNC_JUMP_WIDTH"}, {W0, "W0"}, {T1_MAX, "T1_MAX"}, {T2_MAX, "T2_MAX"},
    {T4_MAX, "T4_MAX"}, {T5_MAX, "T5_MAX"}, {ISO15765_BS, "ISO15765_BS"}, {ISO15765_STMIN, "ISO15765_STMIN"},
    {DATA_BITS, "DATA_BITS"}, {FIVE_BAUD_MOD, "FIVE_BAUD_MOD"}, {BS_TX, "BS_TX"}, {STMIN_TX, "STMIN_TX"},
    {T3_MAX, "T3_MAX"}, {ISO15765_WFT_MAX, "ISO15765_WFT_MAX"},
};

constexpr NamedValue kIoctlNames[] = {
    {GET_CONFIG, "GET_CONFIG"}, {SET_CONFIG, "SET_CONFIG"}, {READ_VBATT, "READ_VBATT"},
    {FIVE_BAUD_INIT, "FIVE_BAUD_INIT"}, {FAST_INIT, "FAST_INIT"}, {CLEAR_TX_BUFFER, "CLEAR_TX_BUFFER"},
    {CLEAR_RX_BUFFER, "CLEAR_RX_BUFFER"}, {CLEAR_PERIODIC_MSGS, "CLEAR_PERIODIC_MSGS"},
    {CLEAR_MSG_FILTERS, "CLEAR_MSG_FILTERS"}, {CLEAR_FUNCT_MSG_LOOKUP_TABLE, "CLEAR_FUNCT_MSG_LOOKUP_TABLE"},
    {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, "ADD_TO_FUNCT_MSG_LOOKUP_TABLE"},
    {DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE"},
    {READ_PROG_VOLTAGE, "READ_PROG_VOLTAGE"},
};

bool flag(const json& v, const std::string& at)
{
    if (!v.is_boolean()) throw std::runtime_error("device." + at + ": expected true or false");
    return v.get<bool>();
}

// Numbers with a fraction part such as 5.0 are refused, as are strings. The sign is tested as
// int64_t first, because a negative number read as uint64_t would wrap to a huge one. The limit
// itself is accepted: with max 16, 16 passes and 17 throws.
uint64_t count(const json& v, const std::string& at, uint64_t max)
{
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > max) {
        throw std::runtime_error("device." + at + ": expected an integer from 0 to " + std::to_string(max));
    }
    return v.get<uint64_t>();
}

}  // namespace

// The result points to a string literal, valid for the whole run and not to be freed. It is
// nullptr for a number outside the table, so test it before building a string from it.
const char* configName(unsigned long parameter)
{
    for (const NamedValue& n : kConfigNames) {
        if (n.value == parameter) return n.name;
    }
    return nullptr;
}

// The comparison is exact, including case: "P1_MAX" is found, "p1_max" gives nullopt.
std::optional<unsigned long> configByName(const std::string& name)
{
    for (const NamedValue& n : kConfigNames) {
        if (name == n.name) return n.value;
    }
    return std::nullopt;
}

const char* ioctlName(unsigned long ioctl)
{
    for (const NamedValue& n : kIoctlNames) {
        if (n.value == ioctl) return n.name;
    }
    return nullptr;
}

DeviceOptions parseDeviceOptions(const json& device)
{
    // Keep this list in step with the branches below: a listed key without a branch is passed over
    // in silence.
    std::vector<std::string> keys = {"open_fails", "connect_fails", "max_can_channels", "can_bitrates",
                                     "read_empty_as_success", "rx_queue_depth", "tx_queue_depth", "busy_writes",
                                     "vbatt_fails", "refuse_set_config", "fast_init_strict",
                                     "realistic_init_timing", "kline_echo_unmarked", "kline_hand_over_ms"};
    // These keys sit in the same object but are read by parseEchoShaping; the loop below has no
    // branch for them and skips them.
    keys.insert(keys.end(), kEchoShapingKeys.begin(), kEchoShapingKeys.end());
    checkKeys(device, keys, "device");
    DeviceOptions o;
    o.echoes = parseEchoShaping(device, "device");
    for (const auto& [key, v] : device.items()) {
        if (key == "open_fails") o.openFails = flag(v, key);
        else if (key == "connect_fails") o.connectFails = flag(v, key);
        else if (key == "max_can_channels") o.maxCanChannels = static_cast<int>(count(v, key, 16));
        else if (key == "can_bitrates") {
            if (!v.is_array()) throw std::runtime_error("device.can_bitrates: expected a list");
            // A given list replaces the default rates instead of adding to them, so [500000]
            // leaves one rate and an empty list leaves none.
            o.canBitRates.clear();
            for (const json& rate : v) o.canBitRates.push_back(count(rate, key, 8000000));
        } else if (key == "read_empty_as_success") o.readEmptyAsSuccess = flag(v, key);
        else if (key == "rx_queue_depth") o.rxQueueDepth = count(v, key, 1000000);
        else if (key == "tx_queue_depth") o.txQueueDepth = count(v, key, 1000000);
        else if (key == "busy_writes") o.busyWrites = static_cast<int>(count(v, key, 1000000));
        else if (key == "vbatt_fails") o.vbattFails = flag(v, key);
        else if (key == "fast_init_strict") o.fastInitStrict = flag(v, key);
        else if (key == "realistic_init_timing") o.realisticInitTiming = flag(v, key);
        else if (key == "kline_echo_unmarked") o.klineEchoUnmarked = flag(v, key);
        else if (key == "kline_hand_over_ms") o.klineHandOverMs = static_cast<uint32_t>(count(v, key, 1000));
        else if (key == "refuse_set_config") {
            if (!v.is_array()) throw std::runtime_error("device.refuse_set_config: expected a list");
            for (const json& item : v) {
                if (!item.is_object()) throw std::runtime_error("device.refuse_set_config: expected objects");
                checkKeys(item, {"param", "value"}, "device.refuse_set_config");
                // A missing name, a non-string and an unknown name all end as nullopt and share
                // the error below. The contains test has to come first, since operator[] on a
                // const json requires the key to exist.
                const auto param = item.contains("param") && item["param"].is_string()
                                       ? configByName(item["param"].get<std::string>())
                                       : std::nullopt;
                if (!param) {
                    throw std::runtime_error("device.refuse_set_config: \"param\" must name a parameter such as \"P1_MAX\"");
                }
                ConfigRefusal refusal{*param, std::nullopt};
                // The limit keeps the value within unsigned long even where that type has 32 bits,
                // as on Windows.
                if (item.contains("value")) refusal.value = count(item["value"], "refuse_set_config.value", 0xFFFFFFFF);
                o.refusedConfig.push_back(refusal);
            }
        }
    }
    return o;
}

}  // namespace zv::sim::j2534
