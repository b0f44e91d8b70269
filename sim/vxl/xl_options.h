// What the simulated XL library offers and how it misbehaves: the
// "xl_device" object of the scenario file (sim/vxl/README.md).
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/echo_shaper.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim::vxl {

struct XlChannelOption {
    std::string name;
    uint32_t serial = 0;
    bool can = true;     // CAN among the bus capabilities
    bool canFd = true;   // CAN FD capable: frames of CAN FD reach a version 4 port
};

// An event the library delivers on a port as if the device had produced it,
// once the port's channel is active (malformed records on demand).
struct XlInjectedEvent {
    uint16_t tag = 0;
    uint32_t id = 0;     // with bit 31 for 29-bit identifiers
    uint32_t flags = 0;  // XLevent message flags (version 3) or msgFlags (version 4)
    uint16_t dlc = 0;
    Bytes data;
};

struct XlOptions {
    std::vector<XlChannelOption> channels;
    int openDriverStatus = 0;    // nonzero: xlOpenDriver fails with it
    int driverConfigStatus = 0;  // nonzero: xlGetDriverConfig fails with it
    bool interfaceV4 = true;     // false: xlOpenPort with version 4 answers 117
    int openPortStatus = 0;      // nonzero: xlOpenPort fails with it
    int activateStatus = 0;      // nonzero: xlActivateChannel fails with it
    int transmitFailures = 0;    // the first n transmit calls fail ...
    int transmitFailStatus = 11; // ... with this status
    int loseDeviceAfter = -1;    // after n frames taken, every transmit answers 155
    int txQueueDepth = 64;       // frames taken and not yet on the bus
    std::vector<XlInjectedEvent> inject;
    EchoShaping echoes;          // order and losses of the echoes (echo_shaper.h)
};

// Parses the "xl_device" object; throws std::runtime_error naming the key.
XlOptions parseXlOptions(const nlohmann::json& object);

}  // namespace zv::sim::vxl
