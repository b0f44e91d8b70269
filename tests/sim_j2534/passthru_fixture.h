// In-process access to the simulated J2534 device for unit tests: the
// PassThru functions linked directly, a manual clock, and small helpers to
// write and read CAN frames.
#pragma once

#include "platform/j2534/j2534.h"
#include "sim/j2534/sim_device.h"
#include "sim/vbus/sim_clock.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zv::sim::test {

// Gives a test direct calls into the simulated device, with time under its control and CAN frames
// in a simple form. A test writes a scenario, opens the device and connects a channel; writeFrame
// packs an identifier and data into a message, and readFrame unpacks one into a Frame. The open
// device's id and the clock are shared by the helpers. The scenario must be written before open(),
// and connectCan needs the id that open() stores.
struct Frame {
    uint32_t id = 0;
    unsigned long rxStatus = 0;
    unsigned long timestamp = 0;
    Bytes data;
};

class PassThruTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values left in the environment by the shell or an earlier test would otherwise change
        // the scenario or switch on outputs.
        for (const char* name : {"ZELVORN_SIM_SCENARIO", "ZELVORN_SIM_PCAP", "ZELVORN_SIM_BUS", "ZELVORN_SIM_TRACE"}) {
            ::unsetenv(name);
        }
        // Installed before any open, so that the device never sees real time in a test.
        j2534::setClockForTests(&clock);
    }

    void TearDown() override
    {
        // The device is closed while the manual clock is still installed. The clock is a member of
        // this object, so the device's pointer to it must be removed before the object goes away.
        if (deviceId) {
            PassThruClose(*deviceId);
        }
        j2534::setClockForTests(nullptr);
    }

    // Writes `json` as the scenario file for the next open, in a fresh
    // folder named after `folder`.
    void useScenario(const std::string& json, const std::string& folder = "scenario")
    {
        const auto path = zv::test::freshDir(folder) / "scenario.json";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before an open can read it.
        std::ofstream(path) << json;
        ::setenv("ZELVORN_SIM_SCENARIO", path.c_str(), 1);
    }

    void open()
    {
        unsigned long id = 0;
        ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR) << lastError();
        // Stored only after success, so TearDown has nothing to close when the open failed.
        deviceId = id;
    }

    // Connects CAN like the server: CAN_ID_BOTH at 500000, LOOPBACK on and
    // two pass-everything filters (11-bit and 29-bit).
    unsigned long connectCan(unsigned long baud = 500000)
    {
        unsigned long channel = 0;
        EXPECT_EQ(PassThruConnect(*deviceId, CAN, CAN_ID_BOTH, baud, &channel), STATUS_NOERROR) << lastError();
        // Loopback makes the channel hand back its own frames, which is why tests see an echo for
        // each write unless they switch it off.
        setConfig(channel, LOOPBACK, 1);
        for (unsigned long flags : {0UL, static_cast<unsigned long>(CAN_29BIT_ID)}) {
            PASSTHRU_MSG mask{};
            mask.ProtocolID = CAN;
            mask.TxFlags = flags;
            // Four zero mask bytes ignore the whole identifier, and as no data byte is covered,
            // frames without data pass too. A filter applies to one identifier length, hence the
            // two rounds.
            mask.DataSize = 4;
            PASSTHRU_MSG pattern = mask;
            unsigned long filter = 0;
            EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
        }
        return channel;
    }

    long setConfig(unsigned long channel, unsigned long parameter, unsigned long value)
    {
        SCONFIG config{parameter, value};
        SCONFIG_LIST list{1, &config};
        return PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
    }

    // Returns nothing on any error, so comparing the result with a number also fails when the
    // parameter could not be read.
    std::optional<unsigned long> getConfig(unsigned long channel, unsigned long parameter)
    {
        SCONFIG config{parameter, 0};
        SCONFIG_LIST list{1, &config};
        if (PassThruIoctl(channel, GET_CONFIG, &list, nullptr) != STATUS_NOERROR) {
            return std::nullopt;
        }
        return config.Value;
    }

    // Checks nothing itself, so that tests can send invalid identifiers and see the device's own
    // answer. The data must fit behind the four identifier bytes.
    long writeFrame(unsigned long channel, uint32_t id, const Bytes& data, bool extended = false)
    {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = CAN;
        msg.TxFlags = extended ? CAN_29BIT_ID : 0;
        msg.DataSize = 4 + data.size();
        // The identifier goes first, high byte first: 0x18DA10F1 becomes 18 DA 10 F1.
        msg.Data[0] = static_cast<unsigned char>(id >> 24);
        msg.Data[1] = static_cast<unsigned char>(id >> 16);
        msg.Data[2] = static_cast<unsigned char>(id >> 8);
        msg.Data[3] = static_cast<unsigned char>(id);
        std::copy(data.begin(), data.end(), msg.Data + 4);
        unsigned long n = 1;
        return PassThruWriteMsgs(channel, &msg, &n, 0);
    }

    std::optional<Frame> readFrame(unsigned long channel)
    {
        PASSTHRU_MSG msg{};
        unsigned long n = 1;
        // Polls without waiting. Every error looks like "no frame", so a test that cares about the
        // code calls PassThruReadMsgs itself.
        if (PassThruReadMsgs(channel, &msg, &n, 0) != STATUS_NOERROR || n != 1) {
            return std::nullopt;
        }
        Frame f;
        f.id = uint32_t{msg.Data[0]} << 24 | uint32_t{msg.Data[1]} << 16 | uint32_t{msg.Data[2]} << 8 | msg.Data[3];
        f.rxStatus = msg.RxStatus;
        f.timestamp = msg.Timestamp;
        f.data.assign(msg.Data + 4, msg.Data + msg.DataSize);
        return f;
    }

    // Reads everything available after moving the clock by `us`.
    std::vector<Frame> readAll(unsigned long channel, uint64_t us = 0)
    {
        // The clock moves once, before the first read, so all frames due by then are collected and
        // later ones stay.
        clock.advanceUs(us);
        std::vector<Frame> frames;
        while (auto f = readFrame(channel)) {
            frames.push_back(*f);
        }
        return frames;
    }

    static std::string lastError()
    {
        char text[80] = {};
        PassThruGetLastError(text);
        return text;
    }

    // Starts at 1000 and not 0, so expected timestamps are 1000 plus the elapsed microseconds.
    ManualClock clock{1000};
    std::optional<unsigned long> deviceId;
};

inline Bytes bytes(std::initializer_list<int> list)
{
    Bytes out;
    for (int b : list) {
        // Takes ints so that literals such as 0xAA need no cast; only the low eight bits are kept.
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

inline Bytes hex(const std::string& text)
{
    Bytes out;
    EXPECT_TRUE(parseHex(text, out)) << text;
    return out;
}

}  // namespace zv::sim::test
