// The timing bytes of the parameter exchange of the connection-oriented CAN
// transports (TP2.0, TP1.6, KW1281 on TP1.6): bits 7-6 a scale (x1, x10,
// x100, x1000), bits 5-0 a count, in units of 100 microseconds.
#pragma once

#include <cstdint>

uint8_t TP_ubEncodeTime(uint32_t time);
uint32_t TP_ulDecodeTime(uint8_t value);
