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

// How the ECU speaks once initialised: from its raw request/answer table, as
// a KWP2000 ECU that frames its answers itself (header, checksum) and checks
// the tester's, as a KW1281 ECU with the byte-complement handshake, or
// through the external K-line endpoint.
enum class KLineProtocol { Table, Kwp2000, Kw1281, External };

// Misbehaviour on demand.
struct KLineFaults {
    bool noKeyBytes = false;        // five-baud address not answered
    bool brokenChecksum = false;    // KWP2000: answers carry a wrong checksum
    bool silentAfterInit = false;   // no answer (KWP2000) or no block (KW1281) after the initialisation
    int32_t wrongComplementAt = -1; // KW1281: the n-th tester byte (from 0) gets a wrong complement
    int32_t noComplementAt = -1;    // KW1281: the n-th tester byte (from 0) gets none; the ECU falls silent
    int32_t lateByteAt = -1;        // the n-th ECU byte (from 0, per answer) comes late
    uint32_t lateByteMs = 0;        //   by this much beyond the usual gap
    int32_t wrongCounterAt = -1;    // KW1281: the n-th ECU block (from 0) carries a wrong counter
};

struct KLineEcuConfig {
    std::string name = "kline";
    KLineProtocol protocol = KLineProtocol::Table;
    KLineFaults faults;
    uint8_t kwpAddress = 0x10;        // KWP2000: the ECU's own address in the headers
    std::vector<Bytes> identification;  // KW1281: the blocks (title and data) sent after the initialisation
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
