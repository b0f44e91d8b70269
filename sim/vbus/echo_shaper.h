// How a simulated tester interface hands the echoes of its own frames back:
// in an order the scenario chooses, or not at all. A real CAN controller
// with several transmit buffers sends its waiting frames by identifier, so
// the echoes of frames written close together come back in bus order, not
// in write order; the switch makes that happen every time the tester has
// two frames under way, and drops the echoes a test names.
//
// Scenario keys of the device object ("device" of the J2534 simulator,
// "xl_device" of the XL simulator):
//   "echo_order": [1, 0]   the echoes of each group of that many consecutive
//                          echoes are handed back in this order (the group's
//                          second first, here)
//   "echo_hold_ms": 10     a group not complete this long after its first
//                          echo is handed back as it is, in bus order
//   "drop_echo": [ { "id": "300", "data": "B0", "mask": "F0", "count": 1 } ]
//                          the echoes of the first `count` frames (-1: all)
//                          with this identifier whose first bytes equal
//                          `data` under `mask` (all bits when absent) are
//                          never handed back
// While a group is held, whatever the device received after its first echo
// waits behind it: an echo is never handed back after an answer to its frame.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/sim_clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zv::sim {

struct EchoDrop {
    CanId id;
    Bytes data;
    Bytes mask;      // empty: every bit of `data`
    int count = 1;   // echoes still to drop; -1: all
};

struct EchoShaping {
    std::vector<size_t> order;  // a permutation of 0..n-1; fewer than 2: bus order
    uint64_t holdUs = 10000;
    std::vector<EchoDrop> drops;
};

// The keys of the shaping that `allowed` lists for checkKeys.
extern const std::vector<std::string> kEchoShapingKeys;

// Reads "echo_order", "echo_hold_ms" and "drop_echo" of a device object;
// throws std::runtime_error naming the key at `where`.
EchoShaping parseEchoShaping(const nlohmann::json& device, const std::string& where);

// True when the echo of `frame` is to be dropped (and counts it).
bool takeEchoDrop(std::vector<EchoDrop>& drops, const CanFrame& frame);

// Applies a shaping to one receive queue; `Item` is the queue's element.
template <typename Item>
class EchoShaper {
public:
    using Deliver = std::function<void(Item&&)>;

    EchoShaper(const EchoShaping& shaping, Deliver deliver) : shaping_(shaping), drops_(shaping.drops),
        deliver_(std::move(deliver)) {}

    // The echo of one of the tester's frames, completed at timeUs.
    void echo(const CanFrame& frame, Item item, uint64_t timeUs)
    {
        if (takeEchoDrop(drops_, frame)) {
            return;
        }
        if (shaping_.order.size() < 2) {
            deliver_(std::move(item));
            return;
        }
        if (group_.empty()) {
            deadlineUs_ = timeUs + shaping_.holdUs;
        }
        group_.push_back(std::move(item));
        if (group_.size() == shaping_.order.size()) {
            release(true);
        }
    }

    // Anything else the device received.
    void received(Item item)
    {
        if (group_.empty()) {
            deliver_(std::move(item));
        } else {
            behind_.push_back(std::move(item));
        }
    }

    uint64_t nextWakeUs() const { return group_.empty() ? kNever : deadlineUs_; }
    void wake(uint64_t timeUs)
    {
        if (!group_.empty() && timeUs >= deadlineUs_) {
            release(false);
        }
    }
    // The device left the bus: what it held is gone.
    void clear()
    {
        group_.clear();
        behind_.clear();
    }
    // Groups handed back in the chosen order.
    uint64_t reorderedGroups() const { return reordered_; }

private:
    void release(bool complete)
    {
        std::vector<Item> group = std::move(group_);
        std::deque<Item> behind = std::move(behind_);
        group_.clear();
        behind_.clear();
        if (complete) {
            ++reordered_;
            for (size_t index : shaping_.order) {
                deliver_(std::move(group[index]));
            }
        } else {
            for (Item& item : group) {
                deliver_(std::move(item));
            }
        }
        for (Item& item : behind) {
            deliver_(std::move(item));
        }
    }

    const EchoShaping& shaping_;
    std::vector<EchoDrop> drops_;
    Deliver deliver_;
    std::vector<Item> group_;
    std::deque<Item> behind_;
    uint64_t deadlineUs_ = kNever;
    uint64_t reordered_ = 0;
};

}  // namespace zv::sim
