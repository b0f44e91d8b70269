/*
 * Opens the XL driver, picks a CAN channel, opens a port on it and later closes both again.
 * XL_ubOpenDevice runs these steps in order and leaves their results in XL_uwDriverStatus and
 * XL_aDevice[0], from which XL_vCloseDevice decides what there is to close. A step that fails
 * before the port is tried prints a console line and returns through openFailed, which keeps the
 * reason for XL_pszOpenFailure.
 */
#include "protocol_server/vector/xl_device.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "protocol_server/engine/timer.h"

XL_DEVICE XL_aDevice[2];
uint16_t XL_uwDriverStatus = XL_DRIVER_NOT_OPENED;
uint32_t XL_ulRunFlag = 1;

namespace {

constexpr uint32_t kRxQueueSize = 0x80000;
constexpr uint8_t kOpenFailed = 4;
std::string g_openFailure;

uint8_t openFailed(std::string reason) {
  g_openFailure = std::move(reason);
  return kOpenFailed;
}

// Console lines go to a pipe when a service manager or a test runs the
// server: each one is flushed at once.
void consoleLine() { std::fflush(stdout); }

// The decimal serial number of the argument, 0 without one; false for a
// text that is no decimal number, so that a typo cannot open another device.
bool parseSerial(const char* text, uint32_t* serial) {
  *serial = 0;
  if (text == nullptr) return true;
  // strtoull would skip leading blanks and accept a sign, so "-1" would become a huge number;
  // asking for a digit first rules that out and refuses an empty text too.
  if (*text < '0' || *text > '9') return false;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would look like a bad number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *serial = static_cast<uint32_t>(value);
  return true;
}

XLaccess findChannel(const XLdriverConfig& config, uint32_t serial) {
  // The count comes from the driver; the cap keeps the loop inside the channel array.
  const uint32_t count = config.channelCount < XL_CONFIG_MAX_CHANNELS ? config.channelCount : XL_CONFIG_MAX_CHANNELS;
  for (uint32_t i = 0; i < count; ++i) {
    const XLchannelConfig& channel = config.channel[i];
    if ((channel.channelBusCapabilities & XL_BUS_CAPABILITY_CAN) == 0) continue;
    // Serial 0 means that none was asked for, so the first CAN-capable channel in driver order
    // wins.
    if (serial != 0 && channel.serialNumber != serial) continue;
    return channel.channelMask;
  }
  return 0;
}

void printConfigFailure(XLstatus status) {
  std::printf("can_ifc xlGetDriverConfig failed:%d channelmask:%d\n", status,
              static_cast<int>(static_cast<uint32_t>(XL_aDevice[0].accessMask)));
  consoleLine();
}

}  // namespace

// TIMER_ulUpdateNow stores its reading in TIMER_clock.now; putting the old value back lets a
// caller read the time without moving the engine's clock.
uint32_t TIMER_ulGetNow(void) {
  const uint32_t kept = TIMER_clock.now;
  const uint32_t now = TIMER_ulUpdateNow();
  TIMER_clock.now = kept;
  return now;
}

const char* XL_pszOpenFailure(void) { return g_openFailure.c_str(); }

bool XL_bRunning(void) { return XL_ulRunFlag != 0; }

uint8_t XL_ubOpenDevice(const char* serialNumber) {
  uint32_t serial = 0;
  if (!parseSerial(serialNumber, &serial)) {
    std::printf("can_ifc serial number \"%s\" is no decimal number\n", serialNumber);
    consoleLine();
    return openFailed("serial number \"" + std::string(serialNumber) +
                      "\" is no decimal number; usage: linkserv_vector [SERIAL-NUMBER]");
  }
  g_openFailure.clear();
  // Both entries are reset before the first driver call, so after an early return no handle or
  // mask of an earlier opening remains.
  for (XL_DEVICE& device : XL_aDevice) {
    device = XL_DEVICE{XL_INVALID_PORTHANDLE, 0, XL_CHANNEL_INACTIVE, XL_INTERFACE_VERSION_3};
  }
  XL_uwDriverStatus = static_cast<uint16_t>(xlOpenDriver());
  if (XL_uwDriverStatus != 0) {
    std::printf("can_ifc xlOpenDriver failed:%d\n", XL_uwDriverStatus);
    consoleLine();
    return openFailed("the XL driver cannot be opened: xlOpenDriver status " + std::to_string(XL_uwDriverStatus) +
                      " (" + xlGetErrorString(static_cast<XLstatus>(XL_uwDriverStatus)) + ")");
  }
  // From here on the driver is open and its status is 0, so XL_vCloseDevice still closes it after
  // one of the failures below.
  static XLdriverConfig config;
  XLstatus status = xlGetDriverConfig(&config);
  if (status != XL_SUCCESS) {
    printConfigFailure(status);
    return openFailed("the XL driver configuration cannot be read: xlGetDriverConfig status " +
                      std::to_string(status) + " (" + xlGetErrorString(status) + ")");
  }
  XL_DEVICE& device = XL_aDevice[0];
  device.accessMask = findChannel(config, serial);
  if (device.accessMask == 0) {
    // The query itself succeeded here, so the console line shows status 0 with channel mask 0.
    printConfigFailure(XL_SUCCESS);
    return openFailed(serial != 0 ? "no Vector device with serial number " + std::to_string(serial) +
                                        " has a CAN channel"
                                  : std::string("no Vector device has a CAN channel"));
  }
  // xlOpenPort reads the wanted permission from this variable and writes the granted one back,
  // which is why it is set again before the second attempt.
  XLaccess permission = device.accessMask;
  status = xlOpenPort(&device.portHandle, "linkserv_vector", device.accessMask, &permission, kRxQueueSize,
                      XL_INTERFACE_VERSION_4, XL_BUS_TYPE_CAN);
  device.interfaceVersion = XL_INTERFACE_VERSION_4;
  // Only this status leads to the version 3 attempt; any other failure would not be cured by an
  // older interface. interfaceVersion follows the attempt made last.
  if (status == XL_STATUS_NO_INTERFACE_V4) {
    permission = device.accessMask;
    status = xlOpenPort(&device.portHandle, "linkserv_vector", device.accessMask, &permission, kRxQueueSize,
                        XL_INTERFACE_VERSION_3, XL_BUS_TYPE_CAN);
    device.interfaceVersion = XL_INTERFACE_VERSION_3;
  }
  std::printf("- OpenPort         : CM=0x%" PRIx64 ", PH=0x%02X, PM=0x%" PRIx64 ", %s\n", device.accessMask,
              static_cast<unsigned>(device.portHandle), permission, xlGetErrorString(status));
  consoleLine();
  if (status == XL_SUCCESS) {
    xlCanSetReceiveMode(device.portHandle, 48, 48);
  }
  return 0;
}

void XL_vCloseDevice(void) {
  // Covers a failed xlOpenDriver as well as a device never opened, since XL_DRIVER_NOT_OPENED is
  // not 0 either.
  if (XL_uwDriverStatus != 0) return;
  const XL_DEVICE& device = XL_aDevice[0];
  if (device.portHandle != XL_INVALID_PORTHANDLE) {
    const XLstatus status = xlClosePort(device.portHandle);
    if (status != XL_SUCCESS) {
      std::printf("xlClosePort porthandle:%d failed:%d\n", device.portHandle, status);
      consoleLine();
    }
  }
  // The driver is closed after the port, and even when closing the port failed.
  const XLstatus status = xlCloseDriver();
  if (status != XL_SUCCESS) {
    std::printf("xlCloseDriver failed:%d\n", status);
    consoleLine();
  }
}
