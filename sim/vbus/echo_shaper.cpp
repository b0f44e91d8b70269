/*
 * Reads the echo keys of a scenario device object into an EchoShaping and decides, frame by frame,
 * whether an echo is dropped. parseEchoShaping() checks the lists up front and throws on a bad
 * one, so later steps can index them without checking again. EchoShaper passes takeEchoDrop() its
 * own copy of the drops, so counting down leaves the parsed shaping unchanged.
 */
#include "sim/vbus/echo_shaper.h"

#include "sim/vbus/scenario.h"

#include <algorithm>
#include <stdexcept>

namespace zv::sim {

using nlohmann::json;

const std::vector<std::string> kEchoShapingKeys = {"echo_order", "echo_hold_ms", "drop_echo"};

namespace {

std::vector<size_t> orderField(const json& value, const std::string& where)
{
    if (!value.is_array()) {
        throw std::runtime_error(where + ": expected a list such as [1, 0]");
    }
    std::vector<size_t> order;
    for (const json& item : value) {
        order.push_back(scenarioNumberField(item, where, 63));
    }
    std::vector<size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // A sorted permutation equals its own indexes: [2, 0, 1] passes, [0, 2] fails at index 1.
    // EchoShaper indexes its group with these values and moves each item out, so a gap or repeat
    // must not get through.
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) {
            throw std::runtime_error(where + ": expected each of 0 to " + std::to_string(order.size() - 1) + " once");
        }
    }
    return order;
}

EchoDrop dropField(const json& value, const std::string& where)
{
    if (!value.is_object() || !value.contains("id")) {
        throw std::runtime_error(where + ": expected { \"id\", \"data\", \"mask\", \"count\" } with an \"id\"");
    }
    checkKeys(value, {"id", "data", "mask", "count"}, where);
    EchoDrop drop;
    drop.id = scenarioCanIdField(value["id"], where + ".id");
    if (value.contains("data")) drop.data = scenarioHexField(value["data"], where + ".data");
    if (value.contains("mask")) drop.mask = scenarioHexField(value["mask"], where + ".mask");
    // dropMatches() reads the mask at each data position, so a mask of another size, or one
    // without data, is refused.
    if (!drop.mask.empty() && drop.mask.size() != drop.data.size()) {
        throw std::runtime_error(where + ".mask: expected as many bytes as \"data\"");
    }
    drop.count = value.contains("count") ? scenarioCountField(value["count"], where + ".count") : 1;
    return drop;
}

bool dropMatches(const EchoDrop& drop, const CanFrame& frame)
{
    // A count of 0 is used up, while -1 passes. With empty data the identifier alone decides.
    if (drop.count == 0 || !drop.id.matches(frame) || frame.length < drop.data.size()) {
        return false;
    }
    for (size_t i = 0; i < drop.data.size(); ++i) {
        const uint8_t mask = drop.mask.empty() ? 0xFF : drop.mask[i];
        // Data B0 under mask F0 accepts B7, since both sides become B0.
        if ((frame.data[i] & mask) != (drop.data[i] & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace

EchoShaping parseEchoShaping(const json& device, const std::string& where)
{
    EchoShaping shaping;
    if (device.contains("echo_order")) {
        shaping.order = orderField(device["echo_order"], where + ".echo_order");
    }
    if (device.contains("echo_hold_ms")) {
        // Milliseconds to microseconds: 10 becomes 10000, the same as the default when the key is
        // absent.
        shaping.holdUs = scenarioNumberField(device["echo_hold_ms"], where + ".echo_hold_ms", 60000) * 1000;
    }
    if (device.contains("drop_echo")) {
        const json& drops = device["drop_echo"];
        if (!drops.is_array()) {
            throw std::runtime_error(where + ".drop_echo: expected a list");
        }
        for (const json& drop : drops) {
            shaping.drops.push_back(dropField(drop, where + ".drop_echo"));
        }
    }
    return shaping;
}

bool takeEchoDrop(std::vector<EchoDrop>& drops, const CanFrame& frame)
{
    // Only the first matching entry is charged, so two equal entries with count 1 drop two echoes.
    for (EchoDrop& drop : drops) {
        if (dropMatches(drop, frame)) {
            if (drop.count > 0) {
                --drop.count;
            }
            return true;
        }
    }
    return false;
}

}  // namespace zv::sim
