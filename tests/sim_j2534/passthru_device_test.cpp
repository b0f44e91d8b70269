// The simulated J2534 device through its PassThru functions: device and
// channel life cycle, writes with their echo, reads, filters, configuration,
// battery voltage, error texts and the call trace.
#include "tests/sim_j2534/passthru_fixture.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <sstream>

namespace zv::sim::test {
namespace {

// Exercises the simulated adapter from the outside, through the PassThru calls a client would
// make, and checks return codes, error texts and received frames. The usual path is that
// useScenario writes a JSON scenario, open() loads it, connectCan prepares a channel with loopback
// and pass-all filters, and writeFrame and readAll send frames and collect echoes and ECU answers.
// A scenario takes effect at the next open, so a test that needs a second one closes the device
// first. Time comes from the fixture's manual clock: on a timed bus it must be advanced before a
// frame appears, while instant timing delivers without that.
constexpr const char* kInstantBus = R"({"bus": {"timing": "instant"}, "ecus": []})";

// One device can be open at a time, whichever way the name is given. The order of calls matters:
// the second open runs while the first id is live, and the reopen with an empty name shows that a
// close frees the device.
TEST_F(PassThruTest, OpensWithNullOrEmptyNameOnlyOnce)
{
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    unsigned long second = 0;
    EXPECT_EQ(PassThruOpen(const_cast<char*>(""), &second), ERR_DEVICE_IN_USE);
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
    ASSERT_EQ(PassThruOpen(const_cast<char*>(""), &id), STATUS_NOERROR);
    // A wrong id is refused without touching the open device; otherwise the close with the right
    // id that follows would fail.
    EXPECT_EQ(PassThruClose(id + 1), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
    // An id is dead after its close, so closing it again is an error and not a silent success.
    EXPECT_EQ(PassThruClose(id), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
}

TEST_F(PassThruTest, OpenFailureAndBadScenarioAreReportedWithAText)
{
    // The 80-byte error text keeps the key and the reason however long the
    // scenario file's path is (a long or blank-filled TMPDIR, say).
    for (const std::string& folder : {std::string("s"), std::string(120, 'x') + " with blanks " + std::string(60, 'y')}) {
        // The second folder name has 120 + 13 + 60 = 193 characters, more than the whole 80-byte
        // text, so a message that started with the full path would lose the key. The trace tells
        // the two rounds apart by that length.
        SCOPED_TRACE(folder.size());
        useScenario(R"({"device": {"open_fails": true}})", folder);
        unsigned long id = 0;
        // Which error code comes back is left open here; the test fixes only that the open fails
        // and that the text names the switch. PassThruOpen is called directly because the
        // fixture's open() asserts success.
        EXPECT_NE(PassThruOpen(nullptr, &id), STATUS_NOERROR);
        EXPECT_NE(lastError().find("open_fails"), std::string::npos) << lastError();

        // The accepted spelling is block_size, so this key must be reported by name. Mistakes in a
        // scenario surface from PassThruOpen, without any channel being connected.
        useScenario(R"({"ecus": [{"request_id": "7E0", "response_id": "7E8", "blocksize": 2}]})", folder);
        EXPECT_EQ(PassThruOpen(nullptr, &id), ERR_FAILED);
        EXPECT_NE(lastError().find("unknown key \"blocksize\""), std::string::npos) << lastError();
    }
}

TEST_F(PassThruTest, ConnectsOneCanChannelAtSupportedRates)
{
    open();
    unsigned long channel = 0;
    // The refused calls vary the rate, the protocol and the flags in turn. None of them may occupy
    // the channel, since the valid connect after them has to succeed.
    EXPECT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 33333, &channel), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(PassThruConnect(*deviceId, ISO15765, 0, 500000, &channel), ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(PassThruConnect(*deviceId, CAN, 0x4, 500000, &channel), ERR_INVALID_FLAGS);
    ASSERT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 500000, &channel), STATUS_NOERROR);
    unsigned long other = 0;
    // Identical arguments are refused only because the first channel still exists; the same call
    // succeeds at the end of the test, after the disconnect.
    EXPECT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 500000, &other), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(getConfig(channel, DATA_RATE), 500000u);
    EXPECT_EQ(PassThruDisconnect(channel), STATUS_NOERROR);
    EXPECT_EQ(PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 500000, &other), STATUS_NOERROR);
}

TEST_F(PassThruTest, ConnectRefusalFromTheScenario)
{
    useScenario(R"({"device": {"connect_fails": true}})");
    open();
    unsigned long channel = 0;
    // Any error code will do, as the switch promises a refusal and not a particular reason. The
    // open before it must still succeed, so the two failure switches are independent.
    EXPECT_NE(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 500000, &channel), STATUS_NOERROR);
}

TEST_F(PassThruTest, EchoesWrittenFramesWhenLoopbackIsOnAfterTheirBitTime)
{
    // Without a "bus" entry the bus is timed at 500 kbit/s, which the bit-time sums in this test
    // rely on.
    useScenario(R"({"ecus": []})");
    open();
    const unsigned long channel = connectCan();
    ASSERT_EQ(writeFrame(channel, 0x123, bytes({1, 2, 3})), STATUS_NOERROR);
    EXPECT_FALSE(readFrame(channel));  // still on the wire: 47 + 24 bits at 500 kbit/s = 142 us
    // At 1000 + 141 the frame is one microsecond short of complete, and the next step lands
    // exactly on its end, so the two reads pin the completion time from both sides.
    clock.advanceUs(141);
    EXPECT_FALSE(readFrame(channel));
    clock.advanceUs(1);
    auto echo = readFrame(channel);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->id, 0x123u);
    EXPECT_EQ(echo->rxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(echo->data, bytes({1, 2, 3}));
    // The stamp is the moment the frame ended on the bus, not the moment it was written: the clock
    // starts at 1000 and the frame takes 142 us.
    EXPECT_EQ(echo->timestamp, 1000u + 142u);

    ASSERT_EQ(writeFrame(channel, 0x18DA10F1, bytes({0xAA}), true), STATUS_NOERROR);
    auto frames = readAll(channel, 1000);
    ASSERT_EQ(frames.size(), 1u);
    // The echo of a 29-bit frame carries both marks in its status, so a reader that compares with
    // TX_MSG_TYPE alone would miss it; the bits have to be tested separately.
    EXPECT_EQ(frames[0].rxStatus, static_cast<unsigned long>(TX_MSG_TYPE | CAN_29BIT_ID));

    // Loopback can be changed on a live channel. The write still succeeds, but no echo arrives
    // even after far more than the frame's time on the bus.
    ASSERT_EQ(setConfig(channel, LOOPBACK, 0), STATUS_NOERROR);
    ASSERT_EQ(writeFrame(channel, 0x123, bytes({1})), STATUS_NOERROR);
    EXPECT_TRUE(readAll(channel, 1000).empty());
}

TEST_F(PassThruTest, ReadWithATimeOutEndsTheMomentAFrameCompletes)
{
    useScenario(R"({"ecus": []})");
    open();
    const unsigned long channel = connectCan();
    // 47 + 24 bits at 500 kbit/s: the echo completes 142 us after the write.
    ASSERT_EQ(writeFrame(channel, 0x123, bytes({1, 2, 3})), STATUS_NOERROR);
    PASSTHRU_MSG msg{};
    unsigned long n = 1;
    // The 5 ms time-out is only an upper limit. The read itself moves the manual clock, so no
    // advanceUs call is needed, and it stops as soon as the requested single frame is there.
    EXPECT_EQ(PassThruReadMsgs(channel, &msg, &n, 5), STATUS_NOERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(msg.Timestamp, 1000u + 142u);
    EXPECT_EQ(clock.nowUs(), 1000u + 142u);  // neither earlier nor later
    // The count goes in as the number of messages wanted and comes out as the number delivered, so
    // it is set again before each read.
    n = 1;
    EXPECT_EQ(PassThruReadMsgs(channel, &msg, &n, 5), ERR_TIMEOUT);  // nothing more: the whole time-out
    EXPECT_EQ(clock.nowUs(), 1000u + 142u + 5000u);
}

TEST_F(PassThruTest, EchoComesBeforeTheEcuAnswer)
{
    useScenario(R"({"bus": {"timing": "instant"}, "ecus": [{"request_id": "7E0", "response_id": "7E8",
        "services": [{"request": "3E 00", "answers": ["7E 00"]}]}]})");
    open();
    const unsigned long channel = connectCan();
    // The first byte is the ISO-TP length: 02 announces two bytes, 3E 00, which is the request the
    // scenario answers with 7E 00.
    ASSERT_EQ(writeFrame(channel, 0x7E0, bytes({0x02, 0x3E, 0x00})), STATUS_NOERROR);
    const auto frames = readAll(channel);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(frames[0].id, 0x7E0u);
    // Status 0 marks a received 11-bit frame; the absent TX_MSG_TYPE bit is what tells the ECU's
    // answer from the echo.
    EXPECT_EQ(frames[1].rxStatus, 0u);
    EXPECT_EQ(frames[1].id, 0x7E8u);
    EXPECT_EQ(frames[1].data, bytes({0x02, 0x7E, 0x00}));
}

// The device's echo switches: the echoes of each pair handed back second
// first, an echo that finds no partner within the hold handed back alone,
// an answer never ahead of the echo of its request, and a dropped echo.
TEST_F(PassThruTest, EchoOrderAndDroppedEchoesFromTheScenario)
{
    useScenario(R"({"bus": {"timing": "instant"},
        "device": {"echo_order": [1, 0], "echo_hold_ms": 2,
                   "drop_echo": [{"id": "300", "data": "B0", "mask": "F0", "count": 1}]},
        "ecus": [{"request_id": "7E0", "response_id": "7E8",
                  "services": [{"request": "3E 00", "answers": ["7E 00"]}]}]})");
    open();
    const unsigned long channel = connectCan();
    // Reduces frames to identifier and status, so that one comparison checks order, number and
    // kind of the frames together.
    auto ids = [](const std::vector<Frame>& frames) {
        std::vector<std::pair<uint32_t, unsigned long>> out;
        for (const Frame& f : frames) out.emplace_back(f.id, f.rxStatus);
        return out;
    };
    using Seen = std::vector<std::pair<uint32_t, unsigned long>>;
    const unsigned long echo = TX_MSG_TYPE;
    // Both writes come before any read, so the two echoes form a pair. In order of writing they
    // are 7E0 then 123, and echo_order [1, 0] hands back 123 first.
    ASSERT_EQ(writeFrame(channel, 0x7E0, bytes({0x02, 0x3E, 0x00})), STATUS_NOERROR);
    ASSERT_EQ(writeFrame(channel, 0x123, bytes({1})), STATUS_NOERROR);
    // The pair's echoes swapped; the ECU's answer, held behind the first echo, after both.
    EXPECT_EQ(ids(readAll(channel)), (Seen{{0x123, echo}, {0x7E0, echo}, {0x7E8, 0}}));
    ASSERT_EQ(writeFrame(channel, 0x124, bytes({2})), STATUS_NOERROR);
    // This echo is the only one waiting, so it stays back for the 2 ms of echo_hold_ms. At 1999 us
    // nothing may come, and the 1 us of the next read completes the 2000 us.
    EXPECT_TRUE(readAll(channel, 1999).empty());  // held for a partner
    EXPECT_EQ(ids(readAll(channel, 1)), (Seen{{0x124, echo}}));
    // With mask F0 only the high half of the byte counts: B3 and B4 both reduce to B0 and match.
    // The count of 1 is spent on B3, so just the echo of B4 comes back, alone, after the hold
    // time.
    ASSERT_EQ(writeFrame(channel, 0x300, bytes({0xB3})), STATUS_NOERROR);  // dropped
    ASSERT_EQ(writeFrame(channel, 0x300, bytes({0xB4})), STATUS_NOERROR);  // the count is used up
    EXPECT_EQ(ids(readAll(channel, 2000)), (Seen{{0x300, echo}}));
}

TEST_F(PassThruTest, BadEchoSwitchesAreNamed)
{
    // The rows are an order that repeats position 0 and never names 1, a drop rule without an
    // identifier, and a mask of two bytes for data of one byte.
    for (const char* device : {R"({"echo_order": [0, 0]})", R"({"drop_echo": [{"data": "B0"}]})",
                               R"({"drop_echo": [{"id": "300", "data": "B0", "mask": "F0F0"}]})"}) {
        useScenario(std::string(R"({"device": )") + device + "}");
        unsigned long id = 0;
        EXPECT_EQ(PassThruOpen(nullptr, &id), ERR_FAILED) << device;
        // The text must point into the "device" section, so that the writer of the file knows
        // where to look.
        EXPECT_NE(lastError().find("device."), std::string::npos) << lastError();
    }
}

TEST_F(PassThruTest, ReadsNothingAsBufferEmptyOrAsConfigured)
{
    useScenario(kInstantBus);
    open();
    const unsigned long channel = connectCan();
    PASSTHRU_MSG msg{};
    unsigned long n = 1;
    // A time-out of 0 means do not wait, and this gives ERR_BUFFER_EMPTY, whereas a read that
    // waited in vain gives ERR_TIMEOUT.
    EXPECT_EQ(PassThruReadMsgs(channel, &msg, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(n, 0u);
    n = 1;
    EXPECT_EQ(PassThruReadMsgs(channel + 7, &msg, &n, 0), ERR_INVALID_CHANNEL_ID);
    n = 1;
    EXPECT_EQ(PassThruReadMsgs(channel, &msg, &n, 20), ERR_TIMEOUT);  // the manual clock moves while it waits
    EXPECT_EQ(PassThruClose(*deviceId), STATUS_NOERROR);
    // The id is cleared along with the close so that TearDown does not close it a second time; the
    // following open() stores the new one.
    deviceId.reset();

    useScenario(R"({"device": {"read_empty_as_success": true}})");
    open();
    const unsigned long again = connectCan();
    n = 1;
    // With this switch the return code no longer tells whether a frame came, only the count does.
    // This is why readFrame in the fixture checks both.
    EXPECT_EQ(PassThruReadMsgs(again, &msg, &n, 0), STATUS_NOERROR);
    EXPECT_EQ(n, 0u);
}

TEST_F(PassThruTest, RefusesMalformedWrites)
{
    useScenario(kInstantBus);
    open();
    const unsigned long channel = connectCan();
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    unsigned long n = 1;
    // DataSize includes the four identifier bytes, so a CAN frame has 4 to 12 bytes. The values 3
    // and 13 lie just outside that range.
    msg.DataSize = 3;
    EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &n, 0), ERR_INVALID_MSG);
    EXPECT_EQ(n, 0u);
    msg.DataSize = 13;
    n = 1;
    EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &n, 0), ERR_INVALID_MSG);
    EXPECT_EQ(writeFrame(channel, 0x800, bytes({1})), ERR_INVALID_MSG);  // 11-bit id too large
    // The same identifier is accepted as a 29-bit one: 0x800 is one above the 11-bit limit 0x7FF,
    // so the frame's flag decides whether it fits.
    EXPECT_EQ(writeFrame(channel, 0x800, bytes({1}), true), STATUS_NOERROR);
    msg.ProtocolID = ISO9141;
    // Size 5 is valid again, which leaves the foreign protocol as the only reason for the refusal.
    msg.DataSize = 5;
    n = 1;
    EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &n, 0), ERR_MSG_PROTOCOL_ID);
    n = 1;
    EXPECT_EQ(PassThruWriteMsgs(channel, nullptr, &n, 0), ERR_NULL_PARAMETER);
}

TEST_F(PassThruTest, TransmitQueueIsBoundedAndBusyWritesCanBeInjected)
{
    useScenario(R"({"device": {"tx_queue_depth": 2, "busy_writes": 1}, "ecus": []})");
    open();
    const unsigned long channel = connectCan();
    // The refusal comes while the queue is still empty, so a caller cannot tell an injected busy
    // write from a really full queue and must retry in both cases.
    EXPECT_EQ(writeFrame(channel, 0x100, bytes({1})), ERR_BUFFER_FULL);  // the injected one
    EXPECT_EQ(writeFrame(channel, 0x100, bytes({1})), STATUS_NOERROR);
    EXPECT_EQ(writeFrame(channel, 0x100, bytes({2})), STATUS_NOERROR);
    // The clock has not moved since the first accepted write, so both frames still occupy the
    // queue of depth 2.
    EXPECT_EQ(writeFrame(channel, 0x100, bytes({3})), ERR_BUFFER_FULL);
    // Each one-byte frame needs 47 + 8 bits, or 110 us, so 1000 us sends both and makes room for
    // the write that was refused.
    EXPECT_EQ(readAll(channel, 1000).size(), 2u);
    EXPECT_EQ(writeFrame(channel, 0x100, bytes({3})), STATUS_NOERROR);
}

TEST_F(PassThruTest, PassAndBlockFiltersSelectFrames)
{
    useScenario(R"({"bus": {"timing": "instant"}, "ecus": []})");
    open();
    unsigned long channel = 0;
    // Connects directly instead of with connectCan, whose pass-all filters would let everything
    // through and hide what the filters under test do.
    ASSERT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 500000, &channel), STATUS_NOERROR);
    ASSERT_EQ(setConfig(channel, LOOPBACK, 1), STATUS_NOERROR);
    // Nothing passes without a filter.
    ASSERT_EQ(writeFrame(channel, 0x7E8, bytes({1})), STATUS_NOERROR);
    EXPECT_TRUE(readAll(channel).empty());

    PASSTHRU_MSG mask{};
    mask.ProtocolID = CAN;
    mask.DataSize = 5;
    // Four identifier bytes come first, then one data byte. F0 ignores the low four identifier
    // bits, so with the pattern 7E0 the identifiers 7E0 to 7EF pass if their first data byte is
    // 02.
    std::memcpy(mask.Data, "\xFF\xFF\xFF\xF0\xFF", 5);
    PASSTHRU_MSG pattern = mask;
    std::memcpy(pattern.Data, "\x00\x00\x07\xE0\x02", 5);
    unsigned long pass = 0;
    ASSERT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &pass), STATUS_NOERROR);
    // The block filter compares the whole identifier and no data, so it takes out 7E9, which the
    // pass filter alone would let in. A block match wins over a pass match.
    mask.DataSize = 4;
    std::memcpy(mask.Data, "\xFF\xFF\xFF\xFF", 4);
    pattern.DataSize = 4;
    std::memcpy(pattern.Data, "\x00\x00\x07\xE9", 4);
    unsigned long block = 0;
    ASSERT_EQ(PassThruStartMsgFilter(channel, BLOCK_FILTER, &mask, &pattern, nullptr, &block), STATUS_NOERROR);

    struct Case {
        uint32_t id;
        Bytes data;
        bool extended;
        bool received;
    };
    const Case cases[] = {
        {0x7E8, bytes({0x02, 0x50}), false, true},
        {0x7E3, bytes({0x02}), false, true},
        {0x7E8, bytes({0x03}), false, false},   // data byte differs
        {0x7E8, bytes({}), false, false},       // shorter than the filter
        {0x7E9, bytes({0x02}), false, false},   // blocked
        {0x7F0, bytes({0x02}), false, false},   // identifier outside the mask
        {0x7E8, bytes({0x02}), true, false},    // the filter is for 11-bit frames
    };
    // Each frame is judged by its own loopback echo, so no ECU is needed. Reading until empty
    // after each write keeps one row's frame from being counted in the next.
    for (const Case& c : cases) {
        ASSERT_EQ(writeFrame(channel, c.id, c.data, c.extended), STATUS_NOERROR);
        EXPECT_EQ(readAll(channel).size(), c.received ? 1u : 0u) << std::hex << c.id;
    }
    EXPECT_EQ(PassThruStopMsgFilter(channel, block), STATUS_NOERROR);
    EXPECT_EQ(PassThruStopMsgFilter(channel, block), ERR_INVALID_FILTER_ID);
    // This is the frame that was blocked in the table; it passes now, which shows that stopping
    // one filter leaves the other at work.
    ASSERT_EQ(writeFrame(channel, 0x7E9, bytes({0x02})), STATUS_NOERROR);
    EXPECT_EQ(readAll(channel).size(), 1u);

    // Mask and pattern now differ in length, 3 bytes against 4. The call after this one keeps that
    // mismatch and still reports the null pointer, so the pointer is checked first.
    mask.DataSize = 3;
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &pass), ERR_INVALID_MSG);
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, nullptr), ERR_NULL_PARAMETER);
}

TEST_F(PassThruTest, ChannelAtAnotherRateIsOffTheBus)
{
    useScenario(R"({"bus": {"timing": "instant"}, "ecus": [{"request_id": "7E0", "response_id": "7E8",
        "services": [{"request": "3E 00", "answers": ["7E 00"]}]}]})");
    open();
    // The bus runs at its default 500000, so a channel at 250000 can exchange nothing. The write
    // is still accepted, and neither an echo nor an answer shows up.
    const unsigned long channel = connectCan(250000);
    ASSERT_EQ(writeFrame(channel, 0x7E0, bytes({0x02, 0x3E, 0x00})), STATUS_NOERROR);
    EXPECT_TRUE(readAll(channel, 10000).empty());
    // A refused rate must not lose the waiting frame, which is still sent after the valid change.
    EXPECT_EQ(setConfig(channel, DATA_RATE, 12345), ERR_INVALID_BAUDRATE);
    ASSERT_EQ(setConfig(channel, DATA_RATE, 500000), STATUS_NOERROR);
    EXPECT_EQ(readAll(channel, 10000).size(), 2u);  // the held frame goes out, with its answer
}

TEST_F(PassThruTest, ConfigurationParametersAndInjectedRefusals)
{
    useScenario(R"({"device": {"refuse_set_config": [{"param": "SYNC_JUMP_WIDTH"}]}})");
    open();
    const unsigned long channel = connectCan();
    EXPECT_EQ(getConfig(channel, BIT_SAMPLE_POINT), 80u);
    // The refused parameter stands last on purpose, so that the two before it show whether a list
    // is applied item by item or as a whole.
    SCONFIG configs[] = {{DATA_RATE, 250000}, {BIT_SAMPLE_POINT, 75}, {SYNC_JUMP_WIDTH, 20}};
    SCONFIG_LIST list{3, configs};
    EXPECT_EQ(PassThruIoctl(channel, SET_CONFIG, &list, nullptr), ERR_FAILED);
    EXPECT_NE(lastError().find("SYNC_JUMP_WIDTH"), std::string::npos) << lastError();
    EXPECT_EQ(getConfig(channel, DATA_RATE), 250000u);  // applied in order up to the refused one
    EXPECT_EQ(getConfig(channel, BIT_SAMPLE_POINT), 75u);
    // The refused item keeps its default of 15, not the 20 that was asked for.
    EXPECT_EQ(getConfig(channel, SYNC_JUMP_WIDTH), 15u);
    // Three kinds of mistake have separate codes: a parameter this channel does not have, a value
    // out of range for a known parameter, and an unknown ioctl id.
    EXPECT_EQ(setConfig(channel, P1_MAX, 0), ERR_NOT_SUPPORTED);
    EXPECT_EQ(setConfig(channel, LOOPBACK, 2), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(PassThruIoctl(channel, SET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(PassThruIoctl(channel, 0x7777, nullptr, nullptr), ERR_INVALID_IOCTL_ID);
}

TEST_F(PassThruTest, BatteryVoltageFromTheScenario)
{
    open();
    unsigned long mv = 0;
    // The voltage is read with the device id, without a connected channel. SetUp has cleared the
    // scenario variable, so 12800 is the value used when none is given.
    EXPECT_EQ(PassThruIoctl(*deviceId, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12800u);
    EXPECT_EQ(PassThruIoctl(*deviceId, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
    PassThruClose(*deviceId);
    deviceId.reset();

    useScenario(R"({"battery_mv": 12600})");
    open();
    EXPECT_EQ(PassThruIoctl(*deviceId, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600u);
    PassThruClose(*deviceId);
    deviceId.reset();

    useScenario(R"({"device": {"vbatt_fails": true}})");
    open();
    // The failure is injected for this ioctl alone; the open before it has to succeed.
    EXPECT_EQ(PassThruIoctl(*deviceId, READ_VBATT, nullptr, &mv), ERR_FAILED);
}

TEST_F(PassThruTest, VersionAndLastErrorTexts)
{
    open();
    // The three buffers have 80 characters each, and the interface passes no length, so a caller
    // must provide that much.
    char firmware[80], dll[80], api[80];
    ASSERT_EQ(PassThruReadVersion(*deviceId, firmware, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(api, "04.04");
    EXPECT_GT(std::strlen(firmware), 0u);
    EXPECT_GT(std::strlen(dll), 0u);
    unsigned long channel = 0;
    // Provokes a known error first, because PassThruGetLastError describes the latest failure.
    EXPECT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, 1, &channel), ERR_INVALID_BAUDRATE);
    char text[80];
    ASSERT_EQ(PassThruGetLastError(text), STATUS_NOERROR);
    EXPECT_STREQ(text, "CAN bit rate not supported");
    EXPECT_EQ(PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
}

TEST_F(PassThruTest, TraceHasOneJsonLinePerCallButNotEmptyReads)
{
    const auto path = zv::test::freshDir("trace") / "trace.jsonl";
    ::setenv("ZELVORN_SIM_TRACE", path.c_str(), 1);
    useScenario(kInstantBus);
    open();
    const unsigned long channel = connectCan();
    unsigned long mv = 0;
    PassThruIoctl(*deviceId, READ_VBATT, nullptr, &mv);
    readAll(channel);  // empty: not traced
    writeFrame(channel, 0x7E0, bytes({0x02, 0x3E, 0x00}));
    // Two reads happen here, one that gets the echo and one that finds nothing and ends the loop;
    // only the first leaves a line.
    readAll(channel);  // the echo: traced
    PassThruClose(*deviceId);
    deviceId.reset();

    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string text; std::getline(in, text);) {
        lines.push_back(nlohmann::json::parse(text));
    }
    std::vector<std::string> calls;
    for (const auto& line : lines) {
        calls.push_back(line["call"]);
    }
    // The first PassThruIoctl and the two filters come from connectCan, the second ioctl is the
    // voltage reading. The positions in this list are the indexes used in the checks that follow.
    const std::vector<std::string> expected = {
        "PassThruOpen", "PassThruConnect", "PassThruIoctl", "PassThruStartMsgFilter", "PassThruStartMsgFilter",
        "PassThruIoctl", "PassThruWriteMsgs", "PassThruReadMsgs", "PassThruClose"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(lines[1]["protocol"], CAN);
    EXPECT_EQ(lines[1]["flags"], CAN_ID_BOTH);
    EXPECT_EQ(lines[1]["baud"], 500000);
    EXPECT_EQ(lines[2]["ioctl"], "SET_CONFIG");
    EXPECT_EQ(lines[2]["config"][0]["param"], "LOOPBACK");
    EXPECT_EQ(lines[2]["config"][0]["value"], 1);
    EXPECT_EQ(lines[5]["ioctl"], "READ_VBATT");
    EXPECT_EQ(lines[5]["value"], 12800);
    // The traced data holds the identifier as well: 000007E0, then the payload 02 3E 00.
    EXPECT_EQ(lines[6]["msgs"][0]["data"], "000007E0023E00");
    EXPECT_EQ(lines[7]["msgs"][0]["rx_status"], TX_MSG_TYPE);
    for (const auto& line : lines) {
        EXPECT_EQ(line["ret"], 0) << line.dump();
    }
}

}  // namespace
}  // namespace zv::sim::test
