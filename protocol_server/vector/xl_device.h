// The Vector device of linkserv_vector: opening and closing the XL driver
// and the port of the first CAN channel, and the device fields of the two
// CAN controllers. Controller 0 ("Can1") gets the channel; controller 1
// ("Can2") never has one in this build.
#pragma once

#include <cstdint>

#include "platform/vxl/xl_api.h"

constexpr uint16_t XL_DRIVER_NOT_OPENED = 201;
constexpr uint16_t XL_CHANNEL_INACTIVE = 131;

struct XL_DEVICE {
  XLportHandle portHandle;    // XL_INVALID_PORTHANDLE when no port is open
  XLaccess accessMask;        // 0 when the controller has no channel
  uint16_t activationStatus;  // 0 active; XL_CHANNEL_INACTIVE before the first activation and after deactivation
  uint32_t interfaceVersion;  // 4 (CAN FD) or 3
};

extern XL_DEVICE XL_aDevice[2];
// Result of xlOpenDriver; XL_DRIVER_NOT_OPENED until the device is opened.
extern uint16_t XL_uwDriverStatus;
// 1 while the device is there; the device half sets it to 0 when the device
// is lost, which ends the serving loop.
extern uint32_t XL_ulRunFlag;

// Opens the driver and the port of the first CAN channel (of the device with
// that decimal serial number, when one is given). 0, or 4 when there is no
// driver, no driver configuration or no such channel. A port that cannot be
// opened is only reported on the console.
uint8_t XL_ubOpenDevice(const char* serialNumber);
// Why the last XL_ubOpenDevice failed, in words; empty after a success.
const char* XL_pszOpenFailure(void);
void XL_vCloseDevice(void);
bool XL_bRunning(void);

// Engine microseconds now, without refreshing the engine's `now`.
uint32_t TIMER_ulGetNow(void);
