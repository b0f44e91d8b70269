// The simulated XL library's receive notification: its descriptor is
// readable exactly while the port's queue holds an event or the next
// simulated event is due, whatever the speed of the machine.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "sim/vxl/xl_driver.h"
#include "tests/support/test_support.h"

namespace {

using zv::sim::CanFrame;
using zv::sim::vxl::XlDriver;
using zv::sim::vxl::XlPort;
using zv::sim::vxl::XlRxItem;

// A time-out of 0 only looks at the present state. The POLLIN test keeps an error or hang-up alone
// from counting as readable.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

class SimXlNotificationTest : public ::testing::Test {
 protected:
  // The scenario file and the environment variable have to be in place before the driver is
  // created. The temporary stream closes at the end of its statement, so the file is complete by
  // then.
  void SetUp() override {
    const auto path = zv::test::freshDir("xl_scenario") / "scenario.json";
    std::ofstream(path) << R"({"bus": {"bitrate": 500000, "timing": "timed"}, "ecus": []})";
    ::setenv("ZELVORN_SIM_SCENARIO", path.c_str(), 1);
    // Values inherited from the caller's environment must not reach the test.
    for (const char* name : {"ZELVORN_SIM_PCAP", "ZELVORN_SIM_BUS"}) ::unsetenv(name);
    std::string error;
    ASSERT_EQ(XlDriver::create(driver, error), XL_SUCCESS) << error;
    XLdriverConfig config{};
    ASSERT_EQ(driver->driverConfig(&config), XL_SUCCESS);
    // The tests use the first channel the driver reports.
    mask = config.channel[0].channelMask;
    XLaccess permission = mask;
    ASSERT_EQ(driver->openPort(&port, mask, &permission, XL_INTERFACE_VERSION_4, XL_BUS_TYPE_CAN), XL_SUCCESS);
    ASSERT_EQ(driver->activate(port, mask, XL_BUS_TYPE_CAN), XL_SUCCESS);
  }
  void TearDown() override {
    // The driver goes before the variable that named its scenario.
    driver.reset();
    ::unsetenv("ZELVORN_SIM_SCENARIO");
  }
  std::unique_ptr<XlDriver> driver;
  XLportHandle port = XL_INVALID_PORTHANDLE;
  XLaccess mask = 0;
};

TEST_F(SimXlNotificationTest, ReadableWhenTheFrameHasCompletedAndClearedByTheReceiveThatEmptiesTheQueue) {
  int fd = -1;
  ASSERT_EQ(driver->setNotification(port, 1, &fd), XL_SUCCESS);
  ASSERT_GE(fd, 0);
  // Called again before each look at the descriptor, because the queue and the next due event have
  // changed in between.
  driver->armNotifications();
  EXPECT_FALSE(readable(fd, 0));  // nothing queued, nothing on its way
  CanFrame frame;
  frame.id = 0x123;
  frame.length = 8;
  ASSERT_EQ(driver->transmit(port, mask, XL_INTERFACE_VERSION_4, frame), XL_SUCCESS);
  driver->armNotifications();
  // However late the wake-up, the echo is there once the descriptor says so.
  ASSERT_TRUE(readable(fd, 10000));
  // The descriptor may be readable because the echo is due, not yet queued; advancing first lets
  // receive() find it.
  driver->advance();
  XlRxItem item;
  XlPort* owner = nullptr;
  ASSERT_EQ(driver->receive(port, XL_INTERFACE_VERSION_4, item, &owner), XL_SUCCESS);
  EXPECT_EQ(item.kind, XlRxItem::Kind::Echo);
  driver->armNotifications();
  EXPECT_FALSE(readable(fd, 0));
  // Shows that the descriptor went quiet because the queue is empty.
  EXPECT_EQ(driver->receive(port, XL_INTERFACE_VERSION_4, item, &owner), XL_STATUS_QUEUE_EMPTY);
}

TEST_F(SimXlNotificationTest, RefusesAnUnknownPortAndAQueueLevelBelowOne) {
  int fd = -1;
  // Only one port was opened, so the next handle belongs to none.
  EXPECT_EQ(driver->setNotification(port + 1, 1, &fd), XL_STATUS_INVALID_PORT);
  EXPECT_EQ(driver->setNotification(port, 0, &fd), XL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(driver->setNotification(port, 1, nullptr), XL_STATUS_INVALID_ARGUMENT);
}

}  // namespace
