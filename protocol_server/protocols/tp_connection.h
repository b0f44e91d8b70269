// Helpers shared by the connection-oriented CAN transports (TP2.0, TP1.6,
// KW1281 on TP1.6): the timing-byte codec of their parameter exchange, the
// two-byte form of an 11-bit identifier in set-up frames, identifier locks
// on the channel's controller, and frame queueing with the channel type
// that routes the confirmation back to the layer. Each layer keeps its own
// rules (states, codes, texts) in its own module.
#pragma once

#include <cstdint>

struct PROT_CHANNEL;

constexpr uint32_t TPC_NO_ID = 0xFFFFFFFFu;  // "none" for identifiers and locks

// Timing byte: bits 7-6 the scale (x1, x10, x100, x1000), bits 5-0 the count,
// in units of 100 microseconds. Times above 63000 encode as 0xFF.
uint8_t TP_ubEncodeTime(uint32_t time);
uint32_t TP_ulDecodeTime(uint8_t byte);

// An 11-bit identifier in two frame bytes: the low byte, then bits 8-10 in
// the low three bits of the next byte; 0x10 in that byte marks it invalid.
constexpr uint8_t TPC_ID_INVALID = 0x10;
uint32_t TPC_ulIdFromBytes(uint8_t low, uint8_t high);
void TPC_vIdToBytes(uint32_t identifier, uint8_t* out);

// Big-endian fields of URID entries.
uint32_t TPC_ulReadBE32(const uint8_t* bytes);
void TPC_vWriteBE32(uint8_t* bytes, uint32_t value);

// The lock bus (controller index) of the channel's controller; 0xFF when the
// channel has none.
uint8_t TPC_ubLockBus(const PROT_CHANNEL* channel);

// Locks the first candidate that is free on the channel's controller into
// *locked. False (and *locked untouched) when none is free or the channel
// has no lock bus.
bool TPC_bLockFirstFree(const PROT_CHANNEL* channel, const uint32_t* candidates, uint32_t count,
                        uint32_t* locked);
// Locks one identifier into *locked; false when another channel holds it.
bool TPC_bLock(const PROT_CHANNEL* channel, uint32_t identifier, uint32_t* locked);
// Releases *locked (when it holds one) and sets it to TPC_NO_ID.
void TPC_vUnlock(const PROT_CHANNEL* channel, uint32_t* locked);

// Queues one classic frame (at most 8 bytes) on the channel's controller with
// `channelType` as the confirmation route; true when queued.
bool TPC_bQueueFrame(PROT_CHANNEL* channel, uint32_t channelType, uint32_t identifier, bool extended,
                     const uint8_t* data, uint8_t length);

// Bus time of a classic frame with n data bytes at `baud` in microseconds,
// counted as 44 overhead bits plus 8 per byte; 0 when the baud rate is not
// known yet.
uint32_t TPC_ulFrameTimeUs(uint32_t n, uint32_t baud);
