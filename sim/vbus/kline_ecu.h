// What a K-line ECU answers: its five-baud address and key bytes, how it
// takes part in the initialisation handshakes, and a request/answer table
// over raw bytes (checksums and headers are part of the table's bytes).
#pragma once

#include "sim/vbus/can_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim {

struct KLineAnswer {
    Bytes data;
    uint32_t delayMs = 25;  // P2: after the request's last byte, or after the previous answer
};

struct KLineEntry {
    Bytes request;
    std::vector<KLineAnswer> answers;
};

struct KLineEcuConfig {
    std::string name = "kline";
    uint8_t address = 0x33;
    uint8_t keyByte1 = 0x08;
    uint8_t keyByte2 = 0x08;
    bool sendsInvertedAddress = true;  // answers the tester's inverted key byte 2 with its inverted address
    bool expectsInvertedKb2 = true;    // stays silent unless the tester sends inverted key byte 2
    bool fastInit = true;              // wakes up on a fast-init pattern
    uint32_t interByteMs = 1;          // P1: gap between the ECU's bytes
    std::vector<KLineEntry> table;
};

}  // namespace zv::sim
