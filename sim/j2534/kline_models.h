// K-line ECU models that speak a protocol themselves: KWP2000 (ISO 14230
// frames with their checksums, checked on what the tester sends) and KW1281
// (blocks exchanged byte by byte with the complement handshake, block
// counters, identification blocks after the initialisation). A model sees
// every tester byte with its simulated time and puts its own bytes on the
// line through KLineLine.
#pragma once

#include "sim/j2534/kline_endpoint.h"
#include "sim/vbus/kline_ecu.h"

#include <cstdint>
#include <memory>

namespace zv::sim::j2534 {

class KLineLine {
public:
    virtual ~KLineLine() = default;
    // Puts ECU bytes on the line, the first at atUs or as soon as the line
    // is free, the others `gapMs` apart; returns the end of the last byte.
    virtual uint64_t ecuSend(const Bytes& bytes, uint64_t atUs, uint32_t gapMs) = 0;
    // A start-of-message indication without bytes at atUs, or as soon as
    // the line is free; returns its time.
    virtual uint64_t ecuStartOfMessage(uint64_t atUs) = 0;
    // The external K-line endpoint, when the simulator has one.
    virtual KLineEndpoint* endpoint() { return nullptr; }
};

enum class KLineInit { FiveBaud, Fast };

class KLineModel {
public:
    virtual ~KLineModel() = default;
    // The initialisation ended at endUs.
    virtual void started(KLineInit how, uint8_t address, uint64_t endUs) = 0;
    // Tester bytes on the line, the last ending at endUs.
    virtual void testerBytes(const Bytes& bytes, uint64_t endUs) = 0;
    // Lets the model look at the clock (outside peers); default: nothing.
    virtual void poll(uint64_t) {}
    // Whether poll takes the endpoint's datagrams (the outside peers' model).
    virtual bool takesEndpoint() const { return false; }
};

std::unique_ptr<KLineModel> makeKLineModel(const KLineEcuConfig& ecu, KLineLine& line);

// The ISO 14230 checksum: the sum of the bytes modulo 256.
uint8_t kwpChecksum(const Bytes& bytes);
// An ISO 14230 frame from `source` to `target` around the payload.
Bytes kwpFrame(uint8_t target, uint8_t source, const Bytes& payload);

}  // namespace zv::sim::j2534
