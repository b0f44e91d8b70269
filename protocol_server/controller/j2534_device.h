// The J2534 device opened by linkserv_j2534 at start-up, and its battery
// voltage.
#pragma once

#include <cstdint>

// Identifier of the open device; J2534_NO_DEVICE while none is open.
constexpr unsigned long J2534_NO_DEVICE = 0xFFFFFFFFul;
extern unsigned long J2534_ulDeviceId;

// Opens the device of the bound library; the PassThruOpen status.
long J2534_lOpenDevice(void);

// Closes the device, forgets its identifier and releases the library.
void J2534_vCloseDevice(void);

// Battery voltage in millivolts, read at most every 200 ms; 0 when it
// cannot be read (the next call then reads again).
uint32_t J2534_ulReadVBatt(void);
