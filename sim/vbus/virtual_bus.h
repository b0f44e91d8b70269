// The virtual CAN bus: the core that the J2534 device, the ECU models, the
// capture file and the external endpoint share, independent of any tester
// API. It runs in simulated time: whenever its owner calls runUntil(now) it
// plays every event due by then, in time order, so results do not depend on
// how often the owner happens to call.
//
// Ordering: a completed frame is reported to its sender first (that is where
// a tester interface queues its echo), then to every other node, then to the
// observers. Anything a node sends in reaction goes onto the bus after that,
// so an echo always comes before the answer to the echoed frame.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/sim_clock.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zv::sim {

class VirtualBus;

class BusNode {
public:
    virtual ~BusNode() = default;
    // A frame sent by another node completed at timeUs.
    virtual void onBusFrame(const CanFrame& frame, uint64_t timeUs) = 0;
    // A frame this node sent completed at timeUs.
    virtual void onTransmitted(const CanFrame& /*frame*/, uint64_t /*timeUs*/) {}
    // True when this node's misbehaviour hides the completion of a frame
    // sent by another node from its sender (a lost echo).
    virtual bool hidesEcho(const CanFrame& /*frame*/) { return false; }
    // The earliest time the node wants wake() called, or kNever.
    virtual uint64_t nextWakeUs() const { return kNever; }
    virtual void wake(uint64_t /*timeUs*/) {}
};

enum class BusTiming {
    Timed,    // every frame occupies the bus for its bit time
    Instant,  // frames complete the moment they are sent (fast tests)
};

class VirtualBus {
public:
    using Observer = std::function<void(const CanFrame&, uint64_t timeUs, const BusNode* sender)>;

    VirtualBus(uint32_t bitRate, BusTiming timing) : bitRate_(bitRate), timing_(timing) {}
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    uint32_t bitRate() const { return bitRate_; }
    // CAN FD data-phase rate of frames with the bit-rate switch; 0: none.
    uint32_t dataBitRate() const { return dataBitRate_; }
    void setDataBitRate(uint32_t rate) { dataBitRate_ = rate; }
    BusTiming timing() const { return timing_; }

    // Nodes are not owned; a node detaches before it is destroyed, which also
    // withdraws its frames that have not started yet.
    void attach(BusNode* node);
    void detach(BusNode* node);

    // Observers see every completed frame (capture files, logs).
    void addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

    // Queues a frame for transmission from timeUs on. Frames waiting for the
    // bus go in identifier priority order (timed) or in order (instant).
    void submit(BusNode* sender, const CanFrame& frame, uint64_t timeUs);

    // Frames of sender not yet completed (waiting or on the wire).
    size_t framesInProgress(const BusNode* sender) const;

    // Plays every event due at or before nowUs.
    void runUntil(uint64_t nowUs);

    // The time of the next event, or kNever.
    uint64_t nextEventUs() const;

    // The current simulated time: the time of the event being played.
    uint64_t timeUs() const { return timeUs_; }

    uint64_t durationUs(const CanFrame& frame) const;

private:
    struct Pending {
        BusNode* sender;
        CanFrame frame;
        uint64_t submitUs;
        uint64_t sequence;
    };

    uint64_t nextBusEventUs() const;
    uint64_t nextWakeUs(BusNode** node) const;
    void startNextFrame(uint64_t startUs);
    void completeFrame();

    uint32_t bitRate_;
    uint32_t dataBitRate_ = 0;
    BusTiming timing_;
    std::vector<BusNode*> nodes_;
    std::vector<Observer> observers_;
    std::vector<Pending> waiting_;
    bool busy_ = false;
    Pending onWire_{};
    uint64_t wireEndUs_ = 0;
    uint64_t busFreeUs_ = 0;
    uint64_t sequence_ = 0;
    uint64_t timeUs_ = 0;
};

}  // namespace zv::sim
