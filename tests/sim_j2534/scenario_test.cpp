// Scenario files: the built-in scenario, the README example, and clear
// errors for mistakes in hand-written files.
#include "sim/j2534/device_options.h"
#include "sim/vbus/scenario.h"

#include <gtest/gtest.h>
#include <cctype>

#include <fstream>
#include <sstream>

namespace zv::sim {
namespace {

// Feeds scenario texts to the parser and checks either the resulting settings or the error
// message. Good texts come from the program itself and from the README, so both stay in step with
// the parser; faulty ones form a table of cases, each with the words its message must contain.
// parseScenario reports failure by its return value and a text, while parseDeviceOptions, which
// interprets the device section, throws.
TEST(Scenario, BuiltInScenarioHasTheDemoEcu)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario(builtInScenarioText(), s, error)) << error;
    EXPECT_EQ(s.bitRate, 500000u);
    EXPECT_EQ(s.timing, BusTiming::Timed);
    EXPECT_EQ(s.batteryMv, 12800u);
    ASSERT_EQ(s.udsEcus.size(), 1u);
    const UdsEcuConfig& ecu = s.udsEcus[0];
    EXPECT_EQ(ecu.requestId, (CanId{0x7E0, false}));
    EXPECT_EQ(ecu.responseId, (CanId{0x7E8, false}));
    EXPECT_EQ(ecu.functionalId, (CanId{0x7DF, false}));
    EXPECT_EQ(ecu.padding, 0xAA);
    EXPECT_GE(ecu.table.size(), 5u);
}

TEST(Scenario, ReadmeExampleIsValid)
{
    std::ifstream in(ZV_SIM_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // The first json block in the README is the one tested, so another one placed before it would
    // be parsed instead.
    const auto start = readme.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    // The search starts behind the 8-character opening fence, which would otherwise be found again
    // as the closing one. The same 8 is taken off the length.
    const auto end = readme.find("```", start + 8);
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario(readme.substr(start + 8, end - start - 8), s, error)) << error;
    ASSERT_EQ(s.udsEcus.size(), 2u);
    EXPECT_EQ(s.udsEcus[1].requestId, (CanId{0x18DA10F1, true}));
    EXPECT_TRUE(s.udsEcus[1].faults.noFlowControl);
    // The indexes follow the order of the services in the README, so reordering or inserting
    // entries there means changing them here.
    EXPECT_EQ(s.udsEcus[0].table[3].answers.size(), 2u);
    EXPECT_EQ(s.udsEcus[0].table[3].answers[1].delayMs, 150u);
    EXPECT_EQ(s.udsEcus[0].table[4].times, 1);
    ASSERT_TRUE(s.udsEcus[0].table[6].faults);
    EXPECT_EQ(s.udsEcus[0].table[6].faults->wrongSequence, 2);
    ASSERT_EQ(s.klineEcus.size(), 1u);
    EXPECT_EQ(s.klineEcus[0].keyByte1, 0xE9);
    // The device section is kept as JSON by the scenario parser and needs this second step to be
    // checked.
    const j2534::DeviceOptions options = j2534::parseDeviceOptions(s.device);
    ASSERT_EQ(options.refusedConfig.size(), 1u);
    EXPECT_EQ(options.refusedConfig[0].value, 0u);
}

TEST(Scenario, ElevenAndTwentyNineBitIdentifiers)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario(R"({"ecus": [
        {"request_id": "7E0", "response_id": 2024},
        {"request_id": "700", "response_id": "708", "extended_ids": true}]})", s, error)) << error;
    // Strings are read as hexadecimal and numbers by their value: 2024 is 0x7E8.
    EXPECT_EQ(s.udsEcus[0].responseId, (CanId{0x7E8, false}));
    // The extended_ids key makes the identifier a 29-bit one, although 0x700 would fit in 11 bits.
    EXPECT_EQ(s.udsEcus[1].requestId, (CanId{0x700, true}));
}

// One faulty scenario text and a part of the message it must produce; the second also gives the
// test its name.
struct BadCase {
    const char* text;
    const char* mentions;
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

// Names a row by the words its message must carry: "ecus[0].request_id"
// gives ecus_0_request_id.
std::string mentionedWords(const ::testing::TestParamInfo<BadCase>& info)
{
    std::string name;
    for (const char* p = info.param.mentions; *p != 0; ++p) {
        // Other characters become a single underscore, and none is kept at either end, so unknown
        // key "busses" gives unknown_key_busses. The cast is needed because isalnum is undefined
        // for negative char values.
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0)
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    // GoogleTest requires different names within a suite, so two rows must not reduce to the same
    // words.
    return name;
}

TEST_P(BadScenario, IsRefusedWithAClearMessage)
{
    Scenario s;
    std::string error;
    EXPECT_FALSE(parseScenario(GetParam().text, s, error));
    // Compares a part of the message only, so its wording can change as long as the key or reason
    // stays in it.
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// Limits are tried just beyond the edge: 20000000 is one above the largest 29-bit identifier
// 1FFFFFFF, and a block size of 256 no longer fits in a byte. Rows inside lists also check that
// the message gives the position, such as ecus[0].
INSTANTIATE_TEST_SUITE_P(
    Cases, BadScenario,
    ::testing::Values(
        BadCase{"{", "not valid JSON"},
        BadCase{"[]", "expected a JSON object"},
        BadCase{R"({"bus": {"bitrate": 0}})", "bus.bitrate"},
        BadCase{R"({"bus": {"timing": "slow"}})", "bus.timing"},
        BadCase{R"({"busses": {}})", "unknown key \"busses\""},
        BadCase{R"({"ecus": [{"response_id": "7E8"}]})", "request_id"},
        BadCase{R"({"ecus": [{"request_id": "7G0", "response_id": "7E8"}]})", "ecus[0].request_id"},
        BadCase{R"({"ecus": [{"request_id": "20000000", "response_id": "7E8"}]})", "1FFFFFFF"},
        BadCase{R"({"ecus": [{"protocol": "kwp", "request_id": "7E0", "response_id": "7E8"}]})", "protocol"},
        BadCase{R"({"ecus": [{"request_id": "7E0", "response_id": "7E8", "block_size": 256}]})", "block_size"},
        BadCase{R"({"ecus": [{"request_id": "7E0", "response_id": "7E8",
                   "services": [{"request": "22 F", "answers": []}]}]})", "services[0].request"},
        BadCase{R"({"ecus": [{"request_id": "7E0", "response_id": "7E8",
                   "services": [{"request": "22", "answers": [{"delay_ms": 5}]}]}]})", "missing \"data\""},
        BadCase{R"({"ecus": [{"request_id": "7E0", "response_id": "7E8",
                   "faults": {"no_flowcontrol": true}}]})", "no_flowcontrol"},
        BadCase{R"({"kline_ecus": [{"key_bytes": "08"}]})", "two key bytes"}),
    mentionedWords);

TEST(DeviceOptions, UnknownKeysAndParameterNamesAreRefused)
{
    // One letter short of open_fails: ignoring it would let a test run without the fault it asked
    // for.
    EXPECT_THROW(j2534::parseDeviceOptions(nlohmann::json::parse(R"({"open_fail": true})")), std::runtime_error);
    EXPECT_THROW(j2534::parseDeviceOptions(nlohmann::json::parse(R"({"refuse_set_config": [{"param": "P9"}]})")),
                 std::runtime_error);
    const auto o = j2534::parseDeviceOptions(nlohmann::json::parse(R"({"can_bitrates": [500000], "busy_writes": 3})"));
    EXPECT_EQ(o.canBitRates, (std::vector<unsigned long>{500000}));
    EXPECT_EQ(o.busyWrites, 3);
}

}  // namespace
}  // namespace zv::sim
