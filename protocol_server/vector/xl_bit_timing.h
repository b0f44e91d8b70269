// CAN bit timing for the Vector device's 80 MHz CAN clock, and the CAN FD
// data length codes of frame lengths.
#pragma once

#include <cstdint>

using XL_TIMING_CHECK = bool (*)(uint32_t tseg1, uint32_t tseg2, uint32_t sjw);

// TSEG1 counts the synchronisation segment here.
bool XL_bCheckNominalTiming(uint32_t tseg1, uint32_t tseg2, uint32_t sjw);
bool XL_bCheckDataTiming(uint32_t tseg1, uint32_t tseg2, uint32_t sjw);

// The smallest prescaler whose time quanta split a bit of `bitRate` into
// TSEG1 (sample point, percent of the bit) and TSEG2 with a jump width of
// `sjwPercent` that `check` accepts; all four results are 0 when there is
// none (also for a bit rate of 0).
void XL_vCalcBitTiming(uint32_t bitRate, uint32_t samplePoint, uint32_t sjwPercent, XL_TIMING_CHECK check,
                       uint32_t* prescaler, uint32_t* tseg1, uint32_t* tseg2, uint32_t* sjw);

// 12->9, 16->10, 20->11, 24->12, 32->13, 48->14, 64->15; other lengths unchanged.
uint8_t CAN_ubLengthToDlc(uint8_t length);
