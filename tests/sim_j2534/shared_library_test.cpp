// The built libzelvorn_j2534sim.so as a PassThru client loads it: all 14
// functions exported, and unloading with the device still open (no
// PassThruClose) leaves nothing behind and completes the capture file.
#include "platform/dynamic_library.h"
#include "platform/j2534/j2534.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

const char* const kFunctions[] = {
    "PassThruOpen", "PassThruClose", "PassThruConnect", "PassThruDisconnect", "PassThruReadMsgs",
    "PassThruWriteMsgs", "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg", "PassThruStartMsgFilter",
    "PassThruStopMsgFilter", "PassThruSetProgrammingVoltage", "PassThruReadVersion", "PassThruGetLastError",
    "PassThruIoctl"};

std::string libraryPath()
{
    return std::filesystem::absolute(zv::test::library("libzelvorn_j2534sim.so")).string();
}

TEST(SimLibrary, ExportsTheFourteenFunctions)
{
    zv::platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.open(libraryPath())) << lib.lastError();
    for (const char* name : kFunctions) {
        EXPECT_NE(lib.symbol(name), nullptr) << name;
    }
    EXPECT_EQ(lib.symbol("_ZN2zv3sim10VirtualBus8runUntilEm"), nullptr);  // internals stay hidden
}

TEST(SimLibrary, SurvivesUnloadWithTheDeviceOpen)
{
    const auto dir = zv::test::freshDir("unload");
    const auto pcap = dir / "bus.pcap";
    ::setenv("ZELVORN_SIM_PCAP", pcap.c_str(), 1);
    for (int round = 0; round < 2; ++round) {
        zv::platform::DynamicLibrary lib;
        ASSERT_TRUE(lib.open(libraryPath())) << lib.lastError();
        auto open = reinterpret_cast<PTOPEN>(lib.symbol("PassThruOpen"));
        auto connect = reinterpret_cast<PTCONNECT>(lib.symbol("PassThruConnect"));
        auto write = reinterpret_cast<PTWRITEMSGS>(lib.symbol("PassThruWriteMsgs"));
        unsigned long device = 0;
        unsigned long channel = 0;
        ASSERT_EQ(open(nullptr, &device), STATUS_NOERROR);
        ASSERT_EQ(connect(device, CAN, CAN_ID_BOTH, 500000, &channel), STATUS_NOERROR);
        PASSTHRU_MSG msg{};
        msg.ProtocolID = CAN;
        msg.DataSize = 7;
        const unsigned char frame[] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00};
        std::copy(std::begin(frame), std::end(frame), msg.Data);
        unsigned long n = 1;
        ASSERT_EQ(write(channel, &msg, &n, 0), STATUS_NOERROR);
        lib.close();  // no PassThruClose
    }
    // Opened again after the reload: the state went with the first unload.
    // The capture holds its header at least; the frame was still on the wire.
    EXPECT_GE(std::filesystem::file_size(pcap), 24u);
}

}  // namespace
