// A scripted tester on the virtual bus for the bus and ECU model tests.
#pragma once

#include "sim/vbus/virtual_bus.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::sim::test {

struct Heard {
    CanFrame frame;
    uint64_t timeUs;
};

// Attaches itself for its whole lifetime, so the bus must outlive it. Copying is disabled because
// the bus is given this object's address.
class TesterNode final : public BusNode {
public:
    explicit TesterNode(VirtualBus& bus) : bus_(bus) { bus_.attach(this); }
    ~TesterNode() override { bus_.detach(this); }
    TesterNode(const TesterNode&) = delete;
    TesterNode& operator=(const TesterNode&) = delete;

    void send(uint32_t id, const Bytes& data, uint64_t timeUs, bool extended = false)
    {
        bus_.submit(this, CanFrame::make(id, extended, data), timeUs);
    }
    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override { heard.push_back({frame, timeUs}); }
    // Confirmations of the tester's own frames are kept apart from heard, so answers can be
    // counted without them.
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override { sent.push_back({frame, timeUs}); }

    // Frames heard so far, then forgotten.
    std::vector<Heard> take()
    {
        // Swapping with an empty vector hands over the frames and clears heard in one step; sent
        // keeps its entries.
        std::vector<Heard> out;
        out.swap(heard);
        return out;
    }

    std::vector<Heard> heard;
    std::vector<Heard> sent;

private:
    VirtualBus& bus_;
};

inline Bytes payloadOf(const Heard& h)
{
    return h.frame.payload();
}

}  // namespace zv::sim::test
