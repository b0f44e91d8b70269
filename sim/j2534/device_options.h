// How the simulated J2534 device behaves and misbehaves: the "device"
// object of the scenario (format in README.md).
#pragma once

#include "sim/vbus/echo_shaper.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::sim::j2534 {

struct ConfigRefusal {
    unsigned long parameter = 0;
    std::optional<unsigned long> value;  // none: every value is refused
};

struct DeviceOptions {
    bool openFails = false;
    bool connectFails = false;         // every PassThruConnect is refused
    int maxCanChannels = 1;            // a further CAN connect gets ERR_CHANNEL_IN_USE
    std::vector<unsigned long> canBitRates{125000, 250000, 500000, 1000000};
    bool readEmptyAsSuccess = false;   // an empty read answers STATUS_NOERROR with 0 messages
    size_t rxQueueDepth = 1024;        // messages; beyond it they are lost (ERR_BUFFER_OVERFLOW)
    size_t txQueueDepth = 64;          // frames not yet on the bus; beyond it ERR_BUFFER_FULL
    int busyWrites = 0;                // the first n PassThruWriteMsgs calls get ERR_BUFFER_FULL
    bool vbattFails = false;
    std::vector<ConfigRefusal> refusedConfig;  // SET_CONFIG of these gets ERR_FAILED
    bool fastInitStrict = false;       // FAST_INIT without messages gets ERR_NULL_PARAMETER
    bool realisticInitTiming = false;  // FIVE_BAUD_INIT and FAST_INIT take their real time
    bool klineEchoUnmarked = false;    // K-line loopback messages come without TX_MSG_TYPE
    // K-line ECU bytes come each as its own message stamped with its end on
    // the line, handed over late: in batches, at the end of each window of
    // this many milliseconds of line time (0: at once, grouped by P1_MAX).
    uint32_t klineHandOverMs = 0;
    EchoShaping echoes;                // order and losses of the CAN echoes (echo_shaper.h)
};

// Throws std::runtime_error with a message naming the bad key.
DeviceOptions parseDeviceOptions(const nlohmann::json& device);

// J2534 names of configuration parameters and ioctls ("DATA_RATE"), and back.
const char* configName(unsigned long parameter);
std::optional<unsigned long> configByName(const std::string& name);
const char* ioctlName(unsigned long ioctl);

}  // namespace zv::sim::j2534
