/*
 * Turns the "xl_device" JSON object into an XlOptions value and rejects anything it does not
 * understand. The parser first checks the key names, then sends each value through small typed
 * readers that check kind and range. The readers carry the path of the value along, and the first
 * error ends parsing with an exception that names it. Keys left out keep the defaults of the
 * structures.
 */
#include "sim/vxl/xl_options.h"

#include "sim/vbus/scenario.h"

#include <stdexcept>

namespace zv::sim::vxl {

using nlohmann::json;

namespace {

// The path is relative to the device object, giving for example "xl_device.channels[0].can:
// expected true or false". Being marked as never returning, it lets the readers go on without an
// else branch.
[[noreturn]] void fail(const std::string& at, const std::string& what)
{
    throw std::runtime_error("xl_device." + at + ": " + what);
}

bool flag(const json& v, const std::string& at)
{
    if (!v.is_boolean()) fail(at, "expected true or false");
    return v.get<bool>();
}

int64_t integer(const json& v, const std::string& at, int64_t min, int64_t max)
{
    // Both bounds are allowed values, and 1.0 is refused because it is not an integer in JSON.
    // Unsigned values too big for int64_t turn negative in the conversion and fail the lower
    // bound, which holds as long as callers pass a minimum of 0 or more.
    if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max) {
        fail(at, "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return v.get<int64_t>();
}

// Numbers or hex text ("7E8").
uint32_t number(const json& v, const std::string& at)
{
    // Text is read as hex and a JSON number by its value, so "7E8" and 2024 give the same
    // identifier.
    if (v.is_string()) {
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(v.get<std::string>(), &used, 16);
            // stoul stops at the first character it cannot use, so "7E8G" would pass as 7E8
            // without the length test. The range test matters where unsigned long has 64 bits.
            // Text with no digits throws and ends in the same error.
            if (used == v.get<std::string>().size() && value <= UINT32_MAX) return static_cast<uint32_t>(value);
        } catch (const std::exception&) {
        }
        fail(at, "expected hex text");
    }
    return static_cast<uint32_t>(integer(v, at, 0, UINT32_MAX));
}

XlChannelOption channelField(const json& v, const std::string& at)
{
    if (!v.is_object()) fail(at, "expected an object");
    checkKeys(v, {"name", "serial", "can", "can_fd"}, "xl_device." + at);
    XlChannelOption channel;
    if (v.contains("name")) {
        if (!v["name"].is_string()) fail(at + ".name", "expected a string");
        channel.name = v["name"].get<std::string>();
    }
    if (v.contains("serial")) channel.serial = static_cast<uint32_t>(integer(v["serial"], at + ".serial", 0, UINT32_MAX));
    if (v.contains("can")) channel.can = flag(v["can"], at + ".can");
    if (v.contains("can_fd")) channel.canFd = flag(v["can_fd"], at + ".can_fd");
    return channel;
}

// Only "tag" is required. The dlc is deliberately not compared with the data, as these events
// exist to deliver malformed records: dlc 15 with 3 bytes is accepted.
XlInjectedEvent injectField(const json& v, const std::string& at)
{
    if (!v.is_object()) fail(at, "expected an object");
    checkKeys(v, {"tag", "id", "flags", "dlc", "data"}, "xl_device." + at);
    XlInjectedEvent event;
    if (!v.contains("tag")) fail(at, "needs \"tag\"");
    event.tag = static_cast<uint16_t>(integer(v["tag"], at + ".tag", 0, 0xFFFF));
    if (v.contains("id")) event.id = number(v["id"], at + ".id");
    if (v.contains("flags")) event.flags = static_cast<uint32_t>(integer(v["flags"], at + ".flags", 0, 0xFFFF));
    if (v.contains("dlc")) event.dlc = static_cast<uint16_t>(integer(v["dlc"], at + ".dlc", 0, 0xFFFF));
    if (v.contains("data")) {
        if (!v["data"].is_string() || !parseHex(v["data"].get<std::string>(), event.data) ||
            event.data.size() > kMaxFdLength) {
            fail(at + ".data", "expected hex text of at most 64 bytes");
        }
    }
    return event;
}

}  // namespace

XlOptions parseXlOptions(const json& object)
{
    // A new option needs its name here and a branch in the loop below. A name listed here without
    // a branch is accepted and ignored, which is right only for the echo keys, as parseEchoShaping
    // reads those.
    std::vector<std::string> keys = {"channels", "open_driver_status", "driver_config_status", "interface_v4",
                                     "open_port_status", "activate_status", "transmit_failures",
                                     "transmit_fail_status", "lose_device_after", "tx_queue_depth", "inject"};
    keys.insert(keys.end(), kEchoShapingKeys.begin(), kEchoShapingKeys.end());
    checkKeys(object, keys, "xl_device");
    XlOptions o;
    o.echoes = parseEchoShaping(object, "xl_device");
    for (const auto& [key, v] : object.items()) {
        if (key == "channels") {
            if (!v.is_array() || v.size() > 64) fail(key, "expected a list of at most 64 channels");
            for (size_t i = 0; i < v.size(); ++i) o.channels.push_back(channelField(v[i], key + "[" + std::to_string(i) + "]"));
        } else if (key == "open_driver_status") o.openDriverStatus = static_cast<int>(integer(v, key, 0, 32767));
        else if (key == "driver_config_status") o.driverConfigStatus = static_cast<int>(integer(v, key, 0, 32767));
        else if (key == "interface_v4") o.interfaceV4 = flag(v, key);
        else if (key == "open_port_status") o.openPortStatus = static_cast<int>(integer(v, key, 0, 32767));
        else if (key == "activate_status") o.activateStatus = static_cast<int>(integer(v, key, 0, 32767));
        else if (key == "transmit_failures") o.transmitFailures = static_cast<int>(integer(v, key, 0, 1000000));
        else if (key == "transmit_fail_status") o.transmitFailStatus = static_cast<int>(integer(v, key, 1, 32767));
        else if (key == "lose_device_after") o.loseDeviceAfter = static_cast<int>(integer(v, key, 0, 100000000));
        else if (key == "tx_queue_depth") o.txQueueDepth = static_cast<int>(integer(v, key, 1, 100000));
        else if (key == "inject") {
            if (!v.is_array()) fail(key, "expected a list");
            for (size_t i = 0; i < v.size(); ++i) o.inject.push_back(injectField(v[i], key + "[" + std::to_string(i) + "]"));
        }
    }
    // Tests for the key and not for an empty list, so "channels": [] gives a device without
    // channels, while leaving the key out gives one CAN FD capable channel.
    if (!object.contains("channels")) {
        o.channels.push_back(XlChannelOption{"ZSIM CAN 1", 1001, true, true});
    }
    return o;
}

}  // namespace zv::sim::vxl
