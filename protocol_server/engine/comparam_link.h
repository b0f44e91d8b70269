// What each link type carries in ComParams: its sets, read-back lengths and
// default URID entry. Shared by the ComParam modules.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"

struct CP_LINK_PROFILE {
  const comparam_Set* app;      // first part of the combined set; none for monitor and KW1281 on K-line
  const comparam_Set* tp;       // transport set (or the single block)
  bool appHasDefaults;          // false: the application set keeps its values across link reset
  uint16_t altlReadLength;      // ALTL read-back length
  uint16_t plLength;            // physical-layer read-back length
  uint8_t uridEntryLength;      // URID entry behind the ALTL read-back; 0 none
  const uint8_t* defaultUrid;   // default URID table; none when absent
  uint8_t defaultUridLength;
};

const CP_LINK_PROFILE& CP_rProfile(LINK_TYPE type);
