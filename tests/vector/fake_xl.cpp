/*
 * Implements the XL driver calls over one global object, g_xl, which holds both the script and the
 * record of what was called. A test fills g_xl, drives the device code, then reads back the sent
 * records, the settings and the call names in order. Transmits take their status from a queue and
 * receives pop one event per call, so a script is used up as it plays. The state lasts until g_xl
 * is assigned anew.
 */
#include "tests/vector/fake_xl.h"

FakeXl g_xl;

int FakeXl::count(const std::string& name) const {
  int n = 0;
  for (const std::string& c : calls) n += c == name;
  return n;
}

// The channel's index picks its mask bit: the third channel added gets 1 << 2 = 4. A channel
// without CAN takes an index and a bit too. The caller must not add more channels than the
// configuration's array holds.
void FakeXl::addChannel(uint32_t serial, bool can) {
  XLchannelConfig& ch = config.channel[config.channelCount];
  ch.serialNumber = serial;
  ch.channelMask = XLaccess{1} << config.channelCount;
  ch.channelBusCapabilities = can ? XL_BUS_CAPABILITY_CAN : 0;
  ++config.channelCount;
}

namespace {

// Uses up one scripted status; once the script is empty, every transmit succeeds.
XLstatus nextTransmitResult() {
  XLstatus status = XL_SUCCESS;
  if (!g_xl.transmitResults.empty()) {
    status = g_xl.transmitResults.front();
    g_xl.transmitResults.pop_front();
  }
  if (status == XL_SUCCESS) ++g_xl.taken;
  return status;
}

}  // namespace

extern "C" {
XLstatus xlOpenDriver(void) { return XL_SUCCESS; }
XLstatus xlCloseDriver(void) { return XL_SUCCESS; }
XLstatus xlGetDriverConfig(XLdriverConfig* config) {
  *config = g_xl.config;
  return XL_SUCCESS;
}
XLstatus xlOpenPort(XLportHandle* portHandle, const char*, XLaccess, XLaccess*, uint32_t, uint32_t version, uint32_t) {
  // Noted before the refusal below, so a failed attempt with version 4 shows in the list as well.
  g_xl.openVersions.push_back(version);
  if (version == XL_INTERFACE_VERSION_4 && g_xl.noV4) return XL_STATUS_NO_INTERFACE_V4;
  *portHandle = 3;
  return XL_SUCCESS;
}
XLstatus xlClosePort(XLportHandle) { return XL_SUCCESS; }
XLstatus xlCanSetReceiveMode(XLportHandle, uint8_t, uint8_t) { return XL_SUCCESS; }
XLstatus xlActivateChannel(XLportHandle, XLaccess, uint32_t, uint32_t) {
  g_xl.calls.push_back("activate");
  return XL_SUCCESS;
}
XLstatus xlDeactivateChannel(XLportHandle, XLaccess) {
  g_xl.calls.push_back("deactivate");
  return XL_SUCCESS;
}
XLstatus xlCanTransmit(XLportHandle, XLaccess, uint32_t*, XLevent* messages) {
  g_xl.calls.push_back("transmit");
  // The record is kept whatever the status, so a refused frame offered again appears once per
  // attempt; g_xl.taken counts the accepted ones.
  g_xl.classicSent.push_back(messages[0]);
  return nextTransmitResult();
}
XLstatus xlCanTransmitEx(XLportHandle, XLaccess, uint32_t, uint32_t* sent, XLcanTxEvent* messages) {
  g_xl.calls.push_back("transmitEx");
  g_xl.fdSent.push_back(messages[0]);
  const XLstatus status = nextTransmitResult();
  *sent = status == XL_SUCCESS ? 1 : 0;
  return status;
}
XLstatus xlReceive(XLportHandle, uint32_t* count, XLevent* events) {
  // An empty script reads as an empty queue, which ends a reader's loop normally.
  if (g_xl.classicEvents.empty()) return XL_STATUS_QUEUE_EMPTY;
  events[0] = g_xl.classicEvents.front();
  g_xl.classicEvents.pop_front();
  *count = 1;
  return XL_SUCCESS;
}
XLstatus xlCanReceive(XLportHandle, XLcanRxEvent* event) {
  if (g_xl.fdEvents.empty()) return XL_STATUS_QUEUE_EMPTY;
  *event = g_xl.fdEvents.front();
  g_xl.fdEvents.pop_front();
  return XL_SUCCESS;
}
XLstatus xlCanSetChannelBitrate(XLportHandle, XLaccess, uint32_t bitRate) {
  g_xl.calls.push_back("bitrate");
  g_xl.bitrates.push_back(bitRate);
  return XL_SUCCESS;
}
XLstatus xlCanFdSetConfiguration(XLportHandle, XLaccess, const XLcanFdConf* config) {
  g_xl.calls.push_back("fdconf");
  g_xl.fdConfs.push_back(*config);
  return XL_SUCCESS;
}
XLstatus xlCanFlushTransmitQueue(XLportHandle, XLaccess) {
  g_xl.calls.push_back("flush");
  return XL_SUCCESS;
}
const char* xlGetErrorString(XLstatus) { return "status"; }
XLstatus xlSetNotification(XLportHandle, XLhandle* handle, int) {
  g_xl.calls.push_back("xlSetNotification");
  // A refusal leaves the caller's handle unwritten.
  if (g_xl.notification < 0) return XL_STATUS_NOT_SUPPORTED;
  *handle = g_xl.notification;
  return XL_SUCCESS;
}
}
