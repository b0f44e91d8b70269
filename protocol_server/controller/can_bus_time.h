// The least time CAN frames can occupy the bus at a controller's applied
// bit rates: a bound for how long a layer that only waits for frames may
// leave the device unread.
#pragma once

#include <cstdint>

struct PROT_CHANNEL;

// Microseconds that `frames` data frames of `dataBytes` bytes each take at
// the least on the bus of the channel's controller (11-bit identifiers, no
// stuff bits, interframe space included); CAN FD frames (`fd`) take their
// data phase at the applied data rate. 0 when the rates are not known.
uint32_t can_ulLeastFramesUs(const PROT_CHANNEL* channel, uint32_t frames, uint8_t dataBytes, bool fd);
