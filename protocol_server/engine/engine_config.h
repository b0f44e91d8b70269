// Build flavour of the engine. Both servers compile the same sources; the
// build sets ZV_WITH_KLINE and ZV_WITH_CANFD to 0 or 1 per library:
//   linkserv_j2534:  K-line layers on,  CAN FD off
//   linkserv_vector: K-line layers off, CAN FD on
#pragma once

#ifndef ZV_WITH_KLINE
#error "ZV_WITH_KLINE must be defined by the build (0 or 1)"
#endif
#ifndef ZV_WITH_CANFD
#error "ZV_WITH_CANFD must be defined by the build (0 or 1)"
#endif

constexpr bool kEngineHasKLine = ZV_WITH_KLINE != 0;
constexpr bool kEngineHasCanFd = ZV_WITH_CANFD != 0;
