// The ISO 9141 K-line channel of the simulated device: a byte line with its
// timing (10 bits per byte at DATA_RATE, tester bytes spaced by P4_MIN), the
// loopback echo, the five-baud and fast initialisations, and the K-line ECUs
// of the scenario answering from their tables once initialised.
//
// Received ECU bytes come as J2534 reports them: with P1_MAX at most 1 ms
// every byte is its own message; otherwise a START_OF_MESSAGE indication
// (no data, stamped with the first byte) comes first and the message follows
// once the line has been quiet for longer than P1_MAX, or when the next
// frame starts on the line, whichever comes first.
//
// The line is busy only while a frame is on it: the tester's frame goes out
// at once unless an ECU frame is under way (then right after it), and ECU
// frames that have not begun when the tester starts move behind its frame.
//
// With kline_echo_unmarked the loopback messages carry no TX_MSG_TYPE, as
// on devices that do not mark their K-line echoes.
#pragma once

#include "sim/j2534/channel.h"
#include "sim/j2534/kline_models.h"
#include "sim/vbus/kline_ecu.h"
#include "sim/vbus/sim_clock.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <vector>

namespace zv::sim::j2534 {

class KLineChannel final : public Channel, public KLineLine {
public:
    KLineChannel(unsigned long id, unsigned long protocol, unsigned long flags, unsigned long baudRate,
                 const DeviceOptions& options, const std::vector<KLineEcuConfig>& ecus, SimClock& clock,
                 KLineEndpoint* endpoint = nullptr);

    long write(const PASSTHRU_MSG& msg, uint64_t nowUs) override;
    long setConfig(unsigned long parameter, unsigned long value, uint64_t nowUs) override;
    long getConfig(unsigned long parameter, unsigned long& value) const override;
    long clearTx() override;

    // FIVE_BAUD_INIT and FAST_INIT; `line` receives the trace details.
    long initIoctl(unsigned long ioctl, void* input, void* output, nlohmann::json& line);

    // Moves messages that are due by nowUs into the receive queue.
    void runUntil(uint64_t nowUs) override;
    uint64_t nextEventUs() const override;

    uint64_t ecuSend(const Bytes& bytes, uint64_t atUs, uint32_t gapMs) override;
    uint64_t ecuStartOfMessage(uint64_t atUs) override;
    KLineEndpoint* endpoint() override { return endpoint_; }

    static bool validBaudRate(unsigned long rate) { return rate >= 1200 && rate <= 115200; }

private:
    struct Scheduled {
        uint64_t atUs;
        RxMessage message;
        bool ecu = false;      // part of an ECU frame, which spans:
        uint64_t firstUs = 0;  //   the end of its first byte
        uint64_t lastUs = 0;   //   the end of its last byte
        bool indicated = false;  // a start-of-message indication went before it
    };

    long fiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output, nlohmann::json& line);
    long fastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output, nlohmann::json& line);
    unsigned long param(unsigned long parameter) const { return params_.at(parameter); }
    uint64_t byteUs() const;
    // Puts ECU bytes on the line from startUs on; returns the end of the last byte.
    uint64_t sendEcuBytes(const Bytes& bytes, uint64_t startUs, uint32_t gapMs);
    // The ECU that was initialised: its model when it has one.
    void wake(const KLineEcuConfig& ecu, KLineInit how, uint8_t address, uint64_t endUs);
    void ecuHears(const Bytes& bytes, uint64_t endUs);
    void schedule(uint64_t atUs, RxMessage message);
    void scheduleEcu(uint64_t atUs, RxMessage message, uint64_t firstUs, uint64_t lastUs, bool indicated = false);
    void insert(Scheduled entry);
    void sortScheduled();
    // ECU bytes as the device hands them to the tester (and an indication
    // that brought none), to the outside peers.
    void reportEcuMessage(const Scheduled& s);
    // When the tester's frame may start: at nowUs, or after the frame on
    // the line then.
    uint64_t testerStartUs(uint64_t nowUs) const;
    // ECU frames not begun by startUs that would meet the tester's frame
    // (ending at endUs) move behind it, keeping their spacing.
    void postponeEcuFrames(uint64_t startUs, uint64_t endUs);
    // ECU frames complete by atUs are delivered no later than atUs.
    void endEcuMessagesBy(uint64_t atUs);
    // The initialisation's end: after its real duration (the call blocks
    // that long) with realistic_init_timing, else at once.
    uint64_t blockFor(uint64_t fromUs, uint64_t durationUs);

    const std::vector<KLineEcuConfig>& ecus_;
    SimClock& clock_;
    std::map<unsigned long, unsigned long> params_;
    std::vector<Scheduled> scheduled_;  // in time order
    uint64_t lineFreeUs_ = 0;       // the end of everything put on the line so far
    uint64_t testerBusyUntilUs_ = 0;  // the end of the tester's last frame
    const KLineEcuConfig* awake_ = nullptr;  // the ECU initialised last
    uint64_t awakeUntilUs_ = 0;
    Bytes heard_;  // tester bytes the awake ECU has collected toward a request
    std::unique_ptr<KLineModel> model_;
    KLineEndpoint* endpoint_;  // the awake ECU's protocol model, if any
};

}  // namespace zv::sim::j2534
