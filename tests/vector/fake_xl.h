// A scripted XL library for the Vector device half, linked in place of
// libvxlapi.so: the driver configuration, the records the device half
// transmits, the events it will read and the status of each transmit are
// set and read back through g_xl. Shared by the unit tests and the fuzz
// target over the record decoding.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/vxl/xl_api.h"

struct FakeXl {
  XLdriverConfig config{};
  bool noV4 = false;
  std::vector<std::string> calls;
  std::vector<uint32_t> openVersions;
  std::vector<XLevent> classicSent;
  std::vector<XLcanTxEvent> fdSent;
  std::vector<XLcanFdConf> fdConfs;
  std::vector<uint32_t> bitrates;
  std::deque<XLcanRxEvent> fdEvents;
  std::deque<XLevent> classicEvents;
  std::deque<XLstatus> transmitResults;  // empty: XL_SUCCESS
  int taken = 0;                         // transmits answered XL_SUCCESS
  XLhandle notification = -1;            // what xlSetNotification hands out; -1: not supported

  int count(const std::string& name) const;
  void addChannel(uint32_t serial, bool can);
};

extern FakeXl g_xl;
