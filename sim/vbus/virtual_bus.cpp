/*
 * Plays a CAN bus as a discrete-event simulation: submitted frames collect in waiting_, one at a
 * time moves to onWire_, and its completion is reported to nodes and observers. runUntil drives
 * everything by repeatedly taking the earlier of the next bus event and the next node wake-up. Bus
 * events alternate between starting and completing a frame, and busy_ tells which is due. Frames
 * submitted from a callback join waiting_ and are picked up by the same loop.
 */
#include "sim/vbus/virtual_bus.h"

#include <algorithm>

namespace zv::sim {

namespace {

// Arbitration order: the identifier bits as they appear on the wire. A
// 29-bit identifier competes with its top 11 bits; on a tie the 11-bit frame
// wins (its IDE bit is dominant).
uint64_t arbitrationKey(const CanFrame& frame)
{
    // The lower key wins. Extended 0x18DAF110 has top bits 0x636 and gives 0x636AF110; standard
    // 0x636 gives 0x63600000 and goes first, because bit 19 is set only for extended frames.
    if (frame.extended) {
        return (uint64_t{frame.id >> 18} << 20) | (1u << 19) | (frame.id & 0x3FFFF);
    }
    return uint64_t{frame.id} << 20;
}

// Guards against nodes that answer each other without end in instant mode.
constexpr int kMaxEventsPerRun = 1000000;

}  // namespace

void VirtualBus::attach(BusNode* node)
{
    // A second entry for the same node would deliver each frame to it twice.
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) {
        nodes_.push_back(node);
    }
}

void VirtualBus::detach(BusNode* node)
{
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [node](const Pending& p) { return p.sender == node; }),
                   waiting_.end());
    if (busy_ && onWire_.sender == node) {
        onWire_.sender = nullptr;  // the frame finishes, nobody hears of it as sender
    }
}

void VirtualBus::submit(BusNode* sender, const CanFrame& frame, uint64_t timeUs)
{
    // Nothing starts here; runUntil picks the frame up. The sequence number keeps submission order
    // where times or identifiers are equal.
    waiting_.push_back(Pending{sender, frame, timeUs, sequence_++});
}

size_t VirtualBus::framesInProgress(const BusNode* sender) const
{
    size_t n = busy_ && onWire_.sender == sender ? 1 : 0;
    for (const Pending& p : waiting_) {
        n += p.sender == sender ? 1 : 0;
    }
    return n;
}

uint64_t VirtualBus::durationUs(const CanFrame& frame) const
{
    return timing_ == BusTiming::Timed ? frameDurationUs(frame, bitRate_, dataBitRate_) : 0;
}

uint64_t VirtualBus::nextBusEventUs() const
{
    if (busy_) {
        return wireEndUs_;
    }
    if (waiting_.empty()) {
        return kNever;
    }
    // A free bus starts at the earliest submission, but not before the last frame ended:
    // submissions at 100 and 300 with the bus free from 250 give 250.
    uint64_t earliest = kNever;
    for (const Pending& p : waiting_) {
        earliest = std::min(earliest, p.submitUs);
    }
    return std::max(earliest, busFreeUs_);
}

uint64_t VirtualBus::nextWakeUs(BusNode** node) const
{
    uint64_t earliest = kNever;
    for (BusNode* n : nodes_) {
        const uint64_t t = n->nextWakeUs();
        // The strict comparison lets the node attached first win a tie. With no wake-up pending,
        // *node is left as it was.
        if (t < earliest) {
            earliest = t;
            *node = n;
        }
    }
    return earliest;
}

uint64_t VirtualBus::nextEventUs() const
{
    BusNode* unused = nullptr;
    return std::min(nextBusEventUs(), nextWakeUs(&unused));
}

void VirtualBus::runUntil(uint64_t nowUs)
{
    for (int events = 0; events < kMaxEventsPerRun; ++events) {
        BusNode* sleeper = nullptr;
        const uint64_t wakeAt = nextWakeUs(&sleeper);
        const uint64_t busAt = nextBusEventUs();
        const uint64_t at = std::min(wakeAt, busAt);
        if (at == kNever || at > nowUs) {
            break;
        }
        // A frame may be submitted with a time already passed, so the maximum keeps the clock from
        // running backwards.
        timeUs_ = std::max(timeUs_, at);
        // On a tie the bus goes first, so that completions precede the
        // reactions that nodes scheduled for the same moment.
        if (busAt <= wakeAt) {
            if (busy_) {
                completeFrame();
            } else {
                startNextFrame(busAt);
            }
        } else {
            // The node has to move its nextWakeUs() on in here, or the loop picks it again at the
            // same time until the event limit.
            sleeper->wake(at);
        }
    }
    timeUs_ = std::max(timeUs_, nowUs);
}

void VirtualBus::startNextFrame(uint64_t startUs)
{
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        // Frames submitted after the start moment do not compete yet, even if their identifier has
        // priority.
        if (it->submitUs > startUs) {
            continue;
        }
        if (best == waiting_.end()) {
            best = it;
            continue;
        }
        const bool earlier = it->sequence < best->sequence;
        if (timing_ == BusTiming::Instant) {
            best = earlier ? it : best;
            continue;
        }
        const uint64_t key = arbitrationKey(it->frame);
        const uint64_t bestKey = arbitrationKey(best->frame);
        if (key < bestKey || (key == bestKey && earlier)) {
            best = it;
        }
    }
    // The start time is never before the earliest submission, so at least one frame qualified and
    // best is valid.
    onWire_ = *best;
    waiting_.erase(best);
    busy_ = true;
    // In instant mode the duration is 0, so the frame completes at its start time in the next
    // round of the runUntil loop.
    wireEndUs_ = startUs + durationUs(onWire_.frame);
}

void VirtualBus::completeFrame()
{
    // Cleared before the callbacks, so that framesInProgress() no longer counts this frame when a
    // node asks from inside one.
    busy_ = false;
    busFreeUs_ = wireEndUs_;
    const Pending done = onWire_;
    const uint64_t at = wireEndUs_;
    // Copy: callbacks may attach or detach nodes.
    const std::vector<BusNode*> nodes = nodes_;
    bool echoHidden = false;
    for (BusNode* node : nodes) {
        if (node != done.sender && node->hidesEcho(done.frame)) {
            echoHidden = true;
        }
    }
    if (done.sender != nullptr && !echoHidden) {
        done.sender->onTransmitted(done.frame, at);
    }
    for (BusNode* node : nodes) {
        // Looking in the live list again skips a node that an earlier callback detached and
        // perhaps destroyed. Nodes attached meanwhile are not in the copy and do not get this
        // frame.
        if (node != done.sender && std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) {
            node->onBusFrame(done.frame, at);
        }
    }
    for (const Observer& observer : observers_) {
        observer(done.frame, at, done.sender);
    }
}

}  // namespace zv::sim
