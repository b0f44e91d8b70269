/*
 * Holds a constant table that tells the ComParam code what a link type works with: the sets that
 * form its combined block, its read-back lengths and its default URID entry. CP_rProfile uses the
 * link type as the row index, so the rows must stay in LINK_TYPE order. Callers receive a
 * reference into the table, valid for the whole run.
 */
#include "protocol_server/engine/comparam_link.h"

namespace {

// The sizes of these arrays are repeated by hand in the last column of kProfiles, so both must
// change together.
const uint8_t kUridIso[22] = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x07, 0xE0, 0x00,
                              0x05, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kUridTp20[22] = {0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x07, 0x40, 0x00,
                               0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x01};
const uint8_t kUridTp16[24] = {0xFF, 0xFF, 0xFF, 0xFE, 0x10, 0x80, 0x01, 0x00,
                               0x00, 0x00, 0x07, 0x40, 0x00, 0x00, 0x02, 0x00,
                               0x00, 0x00, 0x07, 0x41, 0x00, 0x00, 0x02, 0x01};
const uint8_t kUridRaw[16] = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x05, 0x00, 0x00,
                              0x07, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kUridKwp[8] = {0xFF, 0xFF, 0xFF, 0xFE, 0x10, 0xC0, 0xF1, 0x80};

// Indexed by LINK_TYPE.
const CP_LINK_PROFILE kProfiles[LINK_TYPE_COUNT] = {
    /* 0 KWP2000 on K-line */ {&comparam_setA163, &comparam_setK88, true, 251, 7, 0, kUridKwp, 8},
    /* 1 ISO 15765-2 */ {&comparam_setA163, &comparam_setI49, true, 212, 68, 0, kUridIso, 22},
    /* 2 TP2.0 */ {&comparam_setA101, &comparam_setT72, true, 196, 68, 22, kUridTp20, 22},
    /* 3 raw CAN */ {&comparam_setR45, &comparam_setR8, true, 53, 68, 0, kUridRaw, 16},
    /* 4 bus monitor */ {nullptr, &comparam_setM418, true, 418, 0, 0, nullptr, 0},
    /* 5 TP1.6 */ {&comparam_setA101, &comparam_setP89, true, 215, 68, 24, kUridTp16, 24},
    /* 6 KW1281 on K-line */ {nullptr, &comparam_setW102, true, 0, 0, 0, nullptr, 0},
    /* 7 KW1281 on TP1.6 */ {&comparam_setK63, &comparam_setQ82, false, 168, 68, 22, nullptr, 0},
};

}  // namespace

const CP_LINK_PROFILE& CP_rProfile(LINK_TYPE type) {
  const int i = static_cast<int>(type);
  // An out-of-range type gets the monitor row, which has no application set and no URID entry, so
  // callers always receive a usable profile.
  return kProfiles[(i >= 0 && i < LINK_TYPE_COUNT) ? i : LINK_TYPE_MONITOR];
}
