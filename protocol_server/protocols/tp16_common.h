// What the TP1.6 layer and the KW1281-on-TP1.6 layer do alike: the key-byte
// classes of the emulated 5-baud initialisation, the KWP2000 header length
// and the choice of identifiers under comfort diagnosis.
#pragma once

#include <cstdint>

#include "protocol_server/protocols/tp_connection.h"

struct PROT_CHANNEL;

// 3 for 0x9494 (and 0x0808, which the callers test first), 2 for a KWP2000
// key word 0x8F57..0x8FEF, 1 otherwise (KW1281).
uint8_t TP16_KeyByteClass(uint16_t keyWord);
// The class of the key word as both layers take it (0x0808 is class 3).
uint8_t TP16_ubKeyWordClass(uint8_t keyByte1, uint8_t keyByte2);

// Bytes of the KWP2000 header that format byte `format` announces.
uint32_t GetKW2000HeaderLength(uint8_t format);

constexpr uint32_t TP16_ID_NONE = TPC_NO_ID;
constexpr uint32_t TP16_URID_UNSET = 0xFFFFFFFEu;

// The identifiers of one connection.
struct TP16_IDS {
  uint32_t reqSetup;
  uint32_t respSetup;
  uint32_t reqCon;
  uint32_t respCon;
};

enum TP16_COMFORT_RESULT : uint8_t {
  TP16_COMFORT_OK = 0,
  TP16_COMFORT_NO_ID = 1,     // address outside the class, or no free identifier
  TP16_COMFORT_BAD_CLASS = 2, // a bus class other than 0, 1 and 2
};

// Comfort diagnosis: the set-up identifiers and the locked transmit
// identifier of bus class `busClass` for destination `dest` and tester
// `tester`. The transmit identifier is locked on `ch`'s controller into
// ids->reqCon.
uint8_t TP16_ubComfortIds(PROT_CHANNEL* ch, uint8_t busClass, uint8_t dest, uint8_t tester,
                          TP16_IDS* ids);
// The base of the connection's receive identifier for bus class `busClass`,
// 0 for an unknown class.
uint32_t TP16_ulComfortRespBase(uint8_t busClass);

// The tester-present timer of the channel's link restarts on every frame
// when its application set asks for that.
void TP16_vTrafficRestartsTesterPresent(PROT_CHANNEL* ch, uint8_t sendType);
