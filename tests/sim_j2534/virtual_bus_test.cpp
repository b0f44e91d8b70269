// The virtual bus core: ordering, timing, arbitration and observers.
#include "tests/sim_j2534/bus_test_support.h"

namespace zv::sim::test {
namespace {

// Answers each frame it hears with one whose identifier is 8 higher, submitted at the moment of
// hearing. It attaches its own address to the bus, so it cannot be copied and must be declared
// after the bus, to be destroyed before it.
class Responder final : public BusNode {
public:
    explicit Responder(VirtualBus& bus) : bus_(bus) { bus_.attach(this); }
    ~Responder() override { bus_.detach(this); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override
    {
        bus_.submit(this, CanFrame::make(frame.id + 8, false, {0x42}), timeUs);
    }

private:
    VirtualBus& bus_;
};

TEST(VirtualBus, FrameDurationsFollowTheBitRate)
{
    // 11-bit: 47 + 8n bits; 29-bit: 67 + 8n bits.
    EXPECT_EQ(frameBits(CanFrame::make(0x7E0, false, Bytes(8, 0))), 111u);
    EXPECT_EQ(frameBits(CanFrame::make(0x18DA10F1, true, Bytes(8, 0))), 131u);
    // A bit lasts 2 us at 500 kbit/s and 8 us at 125 kbit/s, so 111 bits take 222 us and 888 us.
    EXPECT_EQ(frameDurationUs(CanFrame::make(0x7E0, false, Bytes(8, 0)), 500000), 222u);
    EXPECT_EQ(frameDurationUs(CanFrame::make(0x7E0, false, Bytes(8, 0)), 125000), 888u);
}

TEST(VirtualBus, CanFdDataPhaseRunsTheDataRateWithTheBitRateSwitch)
{
    CanFrame fd = CanFrame::make(0x7E0, false, Bytes(64, 0));
    // 567 bits in all, which at 2 us each make the 1134 us expected without the switch.
    EXPECT_EQ(frameBits(fd), 47u + 8u + 512u);
    EXPECT_EQ(frameDurationUs(fd, 500000, 2000000), 1134u);  // no switch: all of it nominal
    fd.brs = true;
    // 30 nominal bits (60 us) and 537 at 2 Mbit/s (268.5 us), rounded up.
    EXPECT_EQ(frameDurationUs(fd, 500000, 2000000), 329u);
    // With a data rate of 0 the whole frame runs at the nominal rate, even though `brs` is set.
    EXPECT_EQ(frameDurationUs(fd, 500000, 0), 1134u);
    VirtualBus bus(500000, BusTiming::Timed);
    bus.setDataBitRate(2000000);
    EXPECT_EQ(bus.durationUs(fd), 329u);
}

// The request takes 55 bits, 0 to 110 us. The responder submits its answer at 110, and another 55
// bits end at 220. Exactly two frames are expected, so neither node may hear its own frame: the
// responder would otherwise answer itself with 0x110.
TEST(VirtualBus, SenderHearsCompletionBeforeOthersAndOthersReactAfter)
{
    VirtualBus bus(500000, BusTiming::Timed);
    TesterNode tester(bus);
    Responder responder(bus);
    std::vector<std::string> order;
    bus.addObserver([&](const CanFrame& f, uint64_t t, const BusNode* sender) {
        order.push_back(describe(f) + "@" + std::to_string(t) + (sender == &tester ? " tester" : " other"));
    });
    tester.send(0x100, {1}, 0);
    bus.runUntil(10000);
    ASSERT_EQ(tester.sent.size(), 1u);
    EXPECT_EQ(tester.sent[0].timeUs, 110u);  // 55 bits
    ASSERT_EQ(tester.heard.size(), 1u);
    EXPECT_EQ(tester.heard[0].frame.id, 0x108u);
    EXPECT_EQ(tester.heard[0].timeUs, 220u);  // starts when the first ends
    EXPECT_EQ(order, (std::vector<std::string>{"100 [1] 01@110 tester", "108 [1] 42@220 other"}));
}

TEST(VirtualBus, EventsArePlayedOnlyUpToNow)
{
    VirtualBus bus(500000, BusTiming::Timed);
    TesterNode tester(bus);
    TesterNode listener(bus);
    tester.send(0x100, {1}, 0);
    // One microsecond before the frame ends nobody has heard it, though it counts as in progress
    // for its sender. runUntil() includes its limit, so running to 110 delivers it.
    bus.runUntil(109);
    EXPECT_TRUE(listener.heard.empty());
    EXPECT_EQ(bus.framesInProgress(&tester), 1u);
    EXPECT_EQ(bus.nextEventUs(), 110u);
    bus.runUntil(110);
    EXPECT_EQ(listener.heard.size(), 1u);
    EXPECT_EQ(bus.framesInProgress(&tester), 0u);
}

// The first frame holds the bus until 110 us, so the other three are all waiting when it falls
// free. 0x200 then goes ahead of 0x300, although it was submitted later. The 29-bit frame competes
// with its top 11 bits, 0x63F, and so comes after 0x300 as well.
TEST(VirtualBus, LowerIdentifierWinsArbitrationInTimedMode)
{
    VirtualBus bus(500000, BusTiming::Timed);
    TesterNode a(bus);
    TesterNode b(bus);
    TesterNode listener(bus);
    a.send(0x100, {1}, 0);   // takes the idle bus at once
    a.send(0x300, {2}, 10);  // both wait for the bus ...
    b.send(0x200, {3}, 20);
    b.send(0x18FFFFFF, {4}, 20, true);  // 29-bit with top bits 0x63F: loses to 0x200
    bus.runUntil(100000);
    std::vector<uint32_t> ids;
    for (const Heard& h : listener.heard) {
        ids.push_back(h.frame.id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x100, 0x200, 0x300, 0x18FFFFFF}));
}

// Without frame durations there is no arbitration to win: 0x300 stays ahead of 0x100 because it
// was submitted first. The answers come in the same order and still at time 5.
TEST(VirtualBus, InstantModeKeepsOrderAtTheSameTime)
{
    VirtualBus bus(500000, BusTiming::Instant);
    TesterNode tester(bus);
    Responder responder(bus);
    tester.send(0x300, {1}, 5);
    tester.send(0x100, {2}, 5);
    bus.runUntil(5);
    ASSERT_EQ(tester.heard.size(), 2u);
    EXPECT_EQ(tester.heard[0].frame.id, 0x308u);
    EXPECT_EQ(tester.heard[1].frame.id, 0x108u);
    EXPECT_EQ(tester.heard[1].timeUs, 5u);
}

TEST(VirtualBus, DetachedNodesFramesAreWithdrawn)
{
    VirtualBus bus(500000, BusTiming::Timed);
    TesterNode listener(bus);
    {
        TesterNode leaving(bus);
        leaving.send(0x100, {1}, 0);
        leaving.send(0x101, {1}, 0);
        // The first frame occupies the bus from 0 to 110 us, so at 50 it is under way while 0x101
        // still waits. When the node goes at the end of this block, the started frame is completed
        // and the waiting one never appears.
        bus.runUntil(50);  // the first is on the wire
    }
    bus.runUntil(10000);
    ASSERT_EQ(listener.heard.size(), 1u);
    EXPECT_EQ(listener.heard[0].frame.id, 0x100u);
}

// Separators may stand between bytes but not inside one, which is why "2 2" fails. An odd number
// of digits and a "0x" prefix are refused too, while empty text is valid and gives no bytes.
TEST(HexText, ParsesWithSeparatorsAndRejectsJunk)
{
    Bytes out;
    EXPECT_TRUE(parseHex("22 F1 90", out));
    EXPECT_EQ(out, (Bytes{0x22, 0xF1, 0x90}));
    EXPECT_TRUE(parseHex("22f1:90", out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(parseHex("", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(parseHex("2 2", out));
    EXPECT_FALSE(parseHex("22F", out));
    EXPECT_FALSE(parseHex("0x22", out));
    EXPECT_EQ(toHex(Bytes{0x0A, 0xFF}), "0AFF");
}

}  // namespace
}  // namespace zv::sim::test
