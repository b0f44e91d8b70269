// The K-line channel of the simulated device: the server's open sequence,
// byte timing of echoes and ECU answers, five-baud and fast initialisation.
#include "tests/sim_j2534/passthru_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace zv::sim::test {
namespace {

// Two ECUs with different handshakes: the one at 33 uses the default sequence, the one at 01
// neither sends its inverted address nor waits for the inverted key byte. The messages spell out
// their checksums because the channel is opened without checksum handling: 68 + 6A + F1 + 01 + 00
// = 1C4 hex, hence the final C4.
constexpr const char* kKLineScenario = R"({
  "kline_ecus": [
    { "name": "obd", "address": "33", "key_bytes": "08 08",
      "services": [ { "request": "68 6A F1 01 00 C4", "answers": ["48 6B 10 41 00 BE 3E B8 11 C9"] } ] },
    { "name": "kwp", "address": "01", "key_bytes": "EF 8F", "sends_inverted_address": false,
      "expects_inverted_kb2": false,
      "services": [ { "request": "C1 33 F1 81 66", "answers": ["83 F1 10 C1 EF 8F C3"] } ] }
  ]
})";

class KLineTest : public PassThruTest {
protected:
    // The server's K-line open: connect, LOOPBACK, one pass-all filter of one byte.
    unsigned long openKLine()
    {
        // The checks in this helper are EXPECT because ASSERT needs a function returning void. A
        // failed step is therefore reported, but the sequence goes on.
        open();
        unsigned long channel = 0;
        EXPECT_EQ(PassThruConnect(*deviceId, ISO9141, ISO9141_NO_CHECKSUM, 10400, &channel), STATUS_NOERROR)
            << lastError();
        EXPECT_EQ(setConfig(channel, LOOPBACK, 1), STATUS_NOERROR);
        PASSTHRU_MSG mask{};
        mask.ProtocolID = ISO9141;
        mask.DataSize = 1;
        // Mask and pattern are both a single zero byte. Any byte masked with 00 gives 00 and
        // matches, so everything passes; without a pass filter the channel would deliver nothing.
        PASSTHRU_MSG pattern = mask;
        unsigned long filter = 0;
        EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
        return channel;
    }

    // With timeout 0 the call queues the message and returns before it has gone over the line. The
    // echo becomes readable once the test advances the clock.
    long write(unsigned long channel, const Bytes& data)
    {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = ISO9141;
        msg.DataSize = data.size();
        std::copy(data.begin(), data.end(), msg.Data);
        unsigned long n = 1;
        return PassThruWriteMsgs(channel, &msg, &n, 0);
    }

    struct Message {
        unsigned long rxStatus;
        unsigned long timestamp;
        Bytes data;
    };

    // Moves the simulated clock forward, then drains the queue one message at a time without
    // waiting. A status other than success, or no message returned, ends the loop, so an empty
    // result is a normal outcome.
    std::vector<Message> readAllAfter(unsigned long channel, uint64_t us)
    {
        clock.advanceUs(us);
        std::vector<Message> out;
        for (;;) {
            PASSTHRU_MSG msg{};
            unsigned long n = 1;
            if (PassThruReadMsgs(channel, &msg, &n, 0) != STATUS_NOERROR || n == 0) {
                return out;
            }
            out.push_back({msg.RxStatus, msg.Timestamp, Bytes(msg.Data, msg.Data + msg.DataSize)});
        }
    }

    // The keys are copied whatever the status, so they mean something only after success.
    long fiveBaud(unsigned long channel, uint8_t address, Bytes& keys)
    {
        unsigned char in[1] = {address};
        unsigned char out[2] = {};
        SBYTE_ARRAY input{1, in};
        SBYTE_ARRAY output{2, out};
        const long status = PassThruIoctl(channel, FIVE_BAUD_INIT, &input, &output);
        keys.assign(out, out + 2);
        return status;
    }
};

TEST_F(KLineTest, ConnectsOnceWithTheServersFlagsAndKeepsParameters)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    unsigned long other = 0;
    // The K-line carries one channel at a time, even when the parameters are identical.
    EXPECT_EQ(PassThruConnect(*deviceId, ISO9141, ISO9141_NO_CHECKSUM, 10400, &other), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(getConfig(channel, DATA_RATE), 10400u);
    EXPECT_EQ(setConfig(channel, DATA_RATE, 9600), STATUS_NOERROR);
    // A refused rate leaves the previous one in force, as the next check shows.
    EXPECT_EQ(setConfig(channel, DATA_RATE, 0), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(getConfig(channel, DATA_RATE), 9600u);
    // The value 2 is accepted by every parameter here, including FIVE_BAUD_MOD, whose range ends
    // at 3.
    for (unsigned long parameter : {P1_MAX, P3_MIN, P4_MIN, TIDLE, TINIL, TWUP, W1, W2, W3, W4, FIVE_BAUD_MOD}) {
        EXPECT_EQ(setConfig(channel, parameter, 2), STATUS_NOERROR) << parameter;
        EXPECT_EQ(getConfig(channel, parameter), 2u) << parameter;
    }
    EXPECT_EQ(setConfig(channel, FIVE_BAUD_MOD, 4), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(setConfig(channel, BIT_SAMPLE_POINT, 80), ERR_NOT_SUPPORTED);
    // The channel must be released first; otherwise the connects below could fail as already in
    // use instead of for their own reasons.
    PassThruDisconnect(channel);
    EXPECT_EQ(PassThruConnect(*deviceId, ISO9141, 0, 10400, &other), ERR_NOT_SUPPORTED);  // checksums
    EXPECT_EQ(PassThruConnect(*deviceId, ISO9141, ISO9141_NO_CHECKSUM, 100, &other), ERR_INVALID_BAUDRATE);
}

TEST_F(KLineTest, EchoIsStampedWithTheEndOfTheLastByte)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    // The parameter counts in half milliseconds, so 10 means 5 ms.
    ASSERT_EQ(setConfig(channel, P4_MIN, 10), STATUS_NOERROR);  // 5 ms between tester bytes
    const unsigned long start = static_cast<unsigned long>(clock.nowUs());
    ASSERT_EQ(write(channel, bytes({0x01, 0x02, 0x03})), STATUS_NOERROR);
    // No time has passed since the write, so no echo exists yet. The whole message takes 12883 us,
    // well within the 20 ms that follow.
    EXPECT_TRUE(readAllAfter(channel, 0).empty());
    const auto messages = readAllAfter(channel, 20000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(messages[0].data, bytes({0x01, 0x02, 0x03}));
    // 961 us per byte at 10400 baud, 5 ms gaps: 2 x (961 + 5000) + 961.
    EXPECT_EQ(messages[0].timestamp, start + 2 * (961 + 5000) + 961);
}

TEST_F(KLineTest, WithKLineEchoUnmarkedTheEchoCarriesNoMark)
{
    nlohmann::json scenario = nlohmann::json::parse(kKLineScenario);
    // Changes one device setting in the shared scenario. The echo then has status 0, just like ECU
    // traffic, and can be recognised by its content alone.
    scenario["device"] = {{"kline_echo_unmarked", true}};
    useScenario(scenario.dump());
    const unsigned long channel = openKLine();
    ASSERT_EQ(write(channel, bytes({0x01, 0x02})), STATUS_NOERROR);
    const auto messages = readAllAfter(channel, 20000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rxStatus, 0u);
    EXPECT_EQ(messages[0].data, bytes({0x01, 0x02}));
}

// With P1_MAX at 0 any pause ends a message, so each ECU byte arrives as a message of its own. The
// initialisation comes first because it wakes the ECU for the request.
TEST_F(KLineTest, FiveBaudKeyBytesAndTheAnswerAsSingleBytes)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    Bytes keys;
    ASSERT_EQ(fiveBaud(channel, 0x33, keys), STATUS_NOERROR) << lastError();
    EXPECT_EQ(keys, bytes({0x08, 0x08}));
    ASSERT_EQ(setConfig(channel, P1_MAX, 0), STATUS_NOERROR);  // single-byte responses
    ASSERT_EQ(write(channel, hex("68 6A F1 01 00 C4")), STATUS_NOERROR);
    const auto messages = readAllAfter(channel, 500000);
    ASSERT_EQ(messages.size(), 11u);  // the echo, then 10 single ECU bytes
    EXPECT_EQ(messages[0].rxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    Bytes answer;
    for (size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].data.size(), 1u);
        EXPECT_EQ(messages[i].rxStatus, 0u);
        answer.push_back(messages[i].data[0]);
    }
    EXPECT_EQ(answer, hex("48 6B 10 41 00 BE 3E B8 11 C9"));
    // A lower bound: the answer's stamp marks the end of its first byte, so that byte's own
    // duration is added to the 25 ms.
    EXPECT_GE(messages[1].timestamp - messages[0].timestamp, 25000u);  // P2
}

// With P1_MAX left at its default the ten bytes are collected into one message. It is preceded by
// an empty indication with an earlier stamp, which tells the reader that an answer has begun.
TEST_F(KLineTest, WithALongP1MaxAStartOfMessageIndicationComesFirst)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    Bytes keys;
    ASSERT_EQ(fiveBaud(channel, 0x33, keys), STATUS_NOERROR);
    // Turned off so that no echo appears among the messages counted below.
    ASSERT_EQ(setConfig(channel, LOOPBACK, 0), STATUS_NOERROR);
    ASSERT_EQ(write(channel, hex("68 6A F1 01 00 C4")), STATUS_NOERROR);
    const auto messages = readAllAfter(channel, 500000);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rxStatus, static_cast<unsigned long>(START_OF_MESSAGE));
    EXPECT_TRUE(messages[0].data.empty());
    EXPECT_EQ(messages[1].rxStatus, 0u);
    EXPECT_EQ(messages[1].data, hex("48 6B 10 41 00 BE 3E B8 11 C9"));
    EXPECT_GT(messages[1].timestamp, messages[0].timestamp);
}

// The lag also changes the framing: P1_MAX keeps its default here, yet the bytes arrive singly and
// without a start indication.
TEST_F(KLineTest, WithAHandOverLagEachByteComesLateInBatchesWithItsOwnStamp)
{
    nlohmann::json scenario = nlohmann::json::parse(kKLineScenario);
    scenario["device"] = {{"kline_hand_over_ms", 9}};
    useScenario(scenario.dump());
    const unsigned long channel = openKLine();
    Bytes keys;
    ASSERT_EQ(fiveBaud(channel, 0x33, keys), STATUS_NOERROR);
    ASSERT_EQ(setConfig(channel, LOOPBACK, 0), STATUS_NOERROR);
    ASSERT_EQ(write(channel, hex("68 6A F1 01 00 C4")), STATUS_NOERROR);
    // Read in 1 ms steps: a byte is handed over at the end of the 9 ms
    // window of line time it ended in, never before its stamp.
    std::vector<std::pair<uint64_t, Message>> got;  // (read at, message)
    // Small steps are needed to learn when a byte became readable; a single long advance would
    // give every message the same read time.
    for (int ms = 0; ms < 500; ++ms) {
        for (const Message& m : readAllAfter(channel, 1000)) got.emplace_back(clock.nowUs(), m);
    }
    ASSERT_EQ(got.size(), 10u);
    Bytes answer;
    for (const auto& [readAt, m] : got) {
        ASSERT_EQ(m.data.size(), 1u);
        EXPECT_EQ(m.rxStatus, 0u);
        answer.push_back(m.data[0]);
        // Integer division finds the 9 ms window. A byte stamped 20000 lies in window 2 and is
        // handed over at 27000.
        const uint64_t handOver = (m.timestamp / 9000 + 1) * 9000;
        EXPECT_GE(readAt, handOver);
        // The tolerance is one polling step, since a byte may become ready just after a read.
        EXPECT_LT(readAt, handOver + 1000);
    }
    EXPECT_EQ(answer, hex("48 6B 10 41 00 BE 3E B8 11 C9"));
}

// The mode selects the closing steps of the handshake: 0 uses both the tester's inverted second
// key byte and the ECU's inverted address, 1 just the key byte, 2 just the address, 3 neither.
// Initialisation fails when the device waits for something that the ECU does not send.
struct ModeCase {
    uint8_t address;
    unsigned long mode;
    long status;
    size_t strayBytes;  // the inverted address arriving when the device does not expect it
};

class FiveBaudModeTest : public KLineTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FiveBaudModeTest, HonoursFiveBaudMod)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    ASSERT_EQ(setConfig(channel, FIVE_BAUD_MOD, GetParam().mode), STATUS_NOERROR);
    Bytes keys;
    EXPECT_EQ(fiveBaud(channel, GetParam().address, keys), GetParam().status) << lastError();
    // Whatever the initialisation did not consume shows up as received data, even when it
    // succeeded.
    EXPECT_EQ(readAllAfter(channel, 100000).size(), GetParam().strayBytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, FiveBaudModeTest,
                         ::testing::Values(ModeCase{0x33, 0, STATUS_NOERROR, 0},  // ISO 9141-2 sequence
                                           ModeCase{0x33, 1, STATUS_NOERROR, 1},  // ECU sends ~address anyway
                                           ModeCase{0x33, 2, ERR_FAILED, 0},      // no ~KB2: the ECU stays silent
                                           ModeCase{0x33, 3, STATUS_NOERROR, 0},
                                           ModeCase{0x01, 0, ERR_FAILED, 0},      // this ECU never sends ~address
                                           ModeCase{0x01, 3, STATUS_NOERROR, 0},
                                           ModeCase{0x55, 0, ERR_FAILED, 0}),     // nobody at the address
                         [](const ::testing::TestParamInfo<ModeCase>& row) {
                             // Builds names such as address01_mode3, which use just the characters
                             // googletest permits and differ for every row.
                             char name[32];
                             std::snprintf(name, sizeof name, "address%02X_mode%lu", row.param.address,
                                           row.param.mode);
                             return std::string(name);
                         });

// At 5 baud a bit lasts 200 ms, so the address byte with start and stop bit takes 2 s by itself.
// The pauses and key bytes account for the rest of the allowed range. The call moves the simulated
// clock itself.
TEST_F(KLineTest, FiveBaudTakesItsRealDurationWhenAsked)
{
    useScenario(R"({"device": {"realistic_init_timing": true},
                    "kline_ecus": [{"address": "33", "key_bytes": "94 94"}]})");
    const unsigned long channel = openKLine();
    const uint64_t before = clock.nowUs();
    Bytes keys;
    ASSERT_EQ(fiveBaud(channel, 0x33, keys), STATUS_NOERROR);
    EXPECT_EQ(keys, bytes({0x94, 0x94}));
    const uint64_t took = clock.nowUs() - before;
    EXPECT_GE(took, 2200000u);
    EXPECT_LE(took, 2600000u);
}

TEST_F(KLineTest, FastInitWakeUpOnlyThenTheRequestWithinTheWindow)
{
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    // Without messages the call sends just the wake-up pattern; the start request has to follow as
    // a normal write.
    ASSERT_EQ(PassThruIoctl(channel, FAST_INIT, nullptr, nullptr), STATUS_NOERROR);
    ASSERT_EQ(write(channel, hex("C1 33 F1 81 66")), STATUS_NOERROR);  // the obd ECU is first with fast_init
    auto messages = readAllAfter(channel, 200000);
    EXPECT_EQ(messages.size(), 1u);  // only the echo: the obd ECU's table has no such request

    useScenario(R"({"kline_ecus": [{"address": "01", "key_bytes": "EF 8F",
                    "services": [{"request": "C1 33 F1 81 66", "answers": ["83 F1 10 C1 EF 8F C3"]}]}]})");
    // The device is closed and its id cleared so that openKLine opens it afresh with the new
    // scenario.
    PassThruClose(*deviceId);
    deviceId.reset();
    const unsigned long again = openKLine();
    ASSERT_EQ(PassThruIoctl(again, FAST_INIT, nullptr, nullptr), STATUS_NOERROR);
    ASSERT_EQ(write(again, hex("C1 33 F1 81 66")), STATUS_NOERROR);
    messages = readAllAfter(again, 200000);
    ASSERT_EQ(messages.size(), 3u);  // echo, indication, answer
    EXPECT_EQ(messages[2].data, hex("83 F1 10 C1 EF 8F C3"));

    // Too late after the wake-up: the ECU has gone back to sleep.
    ASSERT_EQ(PassThruIoctl(again, FAST_INIT, nullptr, nullptr), STATUS_NOERROR);
    // 400 ms is past the time in which the ECU accepts a request, so the echo is all that comes
    // back.
    clock.advanceUs(400000);
    ASSERT_EQ(write(again, hex("C1 33 F1 81 66")), STATUS_NOERROR);
    EXPECT_EQ(readAllAfter(again, 200000).size(), 1u);
}

// Given both messages, the call wakes the ECU, sends the request and returns the answer in one
// step. Strict mode insists on this form and rejects the wake-up without messages.
TEST_F(KLineTest, FastInitWithMessagesReturnsTheAnswerAndStrictModeRefusesNull)
{
    useScenario(R"({"device": {"fast_init_strict": true}, "kline_ecus": [{"address": "01",
                    "services": [{"request": "C1 33 F1 81 66", "answers": ["83 F1 10 C1 EF 8F C3"]}]}]})");
    const unsigned long channel = openKLine();
    EXPECT_EQ(PassThruIoctl(channel, FAST_INIT, nullptr, nullptr), ERR_NULL_PARAMETER);
    PASSTHRU_MSG in{};
    in.ProtocolID = ISO9141;
    const Bytes request = hex("C1 33 F1 81 66");
    in.DataSize = request.size();
    std::copy(request.begin(), request.end(), in.Data);
    PASSTHRU_MSG out{};
    ASSERT_EQ(PassThruIoctl(channel, FAST_INIT, &in, &out), STATUS_NOERROR);
    EXPECT_EQ(Bytes(out.Data, out.Data + out.DataSize), hex("83 F1 10 C1 EF 8F C3"));
    // One changed byte is enough to match no table entry. Without an answer the whole
    // initialisation counts as failed.
    in.Data[0] = 0xC2;
    EXPECT_EQ(PassThruIoctl(channel, FAST_INIT, &in, &out), ERR_FAILED);
}

TEST_F(KLineTest, TraceShowsTheKLineOpenSequence)
{
    const auto path = zv::test::freshDir("trace") / "trace.jsonl";
    ::setenv("ZELVORN_SIM_TRACE", path.c_str(), 1);
    // The trace path is already in the environment here, so even the opening of the device is
    // recorded.
    useScenario(kKLineScenario);
    const unsigned long channel = openKLine();
    Bytes keys;
    fiveBaud(channel, 0x33, keys);
    // Read while the channel is still open, so this relies on lines reaching the file as the calls
    // are made.
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string text; std::getline(in, text);) {
        lines.push_back(nlohmann::json::parse(text));
    }
    // One line per driver call in call order: open, connect, LOOPBACK, filter and five-baud
    // initialisation.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1]["protocol"], ISO9141);
    EXPECT_EQ(lines[1]["flags"], ISO9141_NO_CHECKSUM);
    EXPECT_EQ(lines[1]["baud"], 10400);
    EXPECT_EQ(lines[2]["config"][0]["param"], "LOOPBACK");
    EXPECT_EQ(lines[3]["mask"]["data"], "00");
    EXPECT_EQ(lines[4]["ioctl"], "FIVE_BAUD_INIT");
    EXPECT_EQ(lines[4]["address"], "33");
    // The trace writes the key bytes without the space used in the scenario.
    EXPECT_EQ(lines[4]["keys"], "0808");
}

}  // namespace
}  // namespace zv::sim::test
