#include "protocol_server/vector/xl_bit_timing.h"

namespace {

constexpr uint64_t kCanClockHz = 80000000;
// The largest prescaler the search tries. Below about 620 bit/s no timing
// fits, and the bound keeps a tiny rate from running the search for
// millions of steps on the server's only thread.
constexpr uint64_t kMaxPrescaler = 1024;

// value * percent / 100, rounded up from a remainder of 50.
uint64_t percentOf(uint64_t value, uint64_t percent) {
  const uint64_t product = value * percent;
  return product / 100 + (product % 100 >= 50 ? 1 : 0);
}

}  // namespace

bool XL_bCheckNominalTiming(uint32_t tseg1, uint32_t tseg2, uint32_t sjw) {
  return tseg1 >= 2 && tseg1 <= 63 && tseg2 >= 2 && tseg2 <= 63 && sjw >= 1 && sjw <= 15 && tseg2 >= sjw &&
         tseg1 + tseg2 + sjw + 1 >= 6;
}

bool XL_bCheckDataTiming(uint32_t tseg1, uint32_t tseg2, uint32_t sjw) {
  return tseg1 >= 3 && tseg1 <= 63 && tseg2 >= 2 && tseg2 <= 63 && sjw >= 1 && sjw <= 15 && tseg2 >= sjw &&
         tseg1 + tseg2 + sjw + 1 >= 5;
}

void XL_vCalcBitTiming(uint32_t bitRate, uint32_t samplePoint, uint32_t sjwPercent, XL_TIMING_CHECK check,
                       uint32_t* prescaler, uint32_t* tseg1, uint32_t* tseg2, uint32_t* sjw) {
  *prescaler = 0;
  *tseg1 = 0;
  *tseg2 = 0;
  *sjw = 0;
  if (bitRate == 0) return;
  uint64_t quanta = kCanClockHz / bitRate;
  if (kCanClockHz % bitRate > bitRate / 2) ++quanta;
  const uint64_t a = percentOf(quanta, samplePoint);
  const uint64_t s = percentOf(quanta, sjwPercent);
  if (a > quanta || s > quanta) return;  // percentages above 100
  const uint64_t b = quanta - a;
  for (uint64_t i = 1; i <= a && i <= kMaxPrescaler; ++i) {
    if (a % i != 0 || b % i != 0 || s % i != 0) continue;
    const auto t1 = static_cast<uint32_t>(a / i);
    const auto t2 = static_cast<uint32_t>(b / i);
    const auto j = static_cast<uint32_t>(s / i);
    if (check(t1, t2, j)) {
      *prescaler = static_cast<uint32_t>(i);
      *tseg1 = t1;
      *tseg2 = t2;
      *sjw = j;
      return;
    }
  }
}

uint8_t CAN_ubLengthToDlc(uint8_t length) {
  switch (length) {
    case 12: return 9;
    case 16: return 10;
    case 20: return 11;
    case 24: return 12;
    case 32: return 13;
    case 48: return 14;
    case 64: return 15;
    default: return length;
  }
}
