// ComParam byte sets: the records behind FW_LINK::transport and
// FW_LINK::application, their defaults and the ComParam command (client
// message type 5).
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/user_msg.h"

// Engine start: point the link's set pointers (and backups) at its storage.
void CP_vAssignStorage(FW_LINK* link);

// Link reset: copy the built-in defaults of the link's type into its sets
// and their backups.
void CP_vLoadDefaults(FW_LINK* link);

// The built-in default URID table of the link's type (nullptr and 0 when
// the type has none).
const uint8_t* CP_pubDefaultUridTable(LINK_TYPE type, uint32_t* length);

// Read-back lengths and contents (type 5, sub-types 4 and 5): the ALTL
// and physical-layer lengths of the link's type, and the writers of the
// sets in wire form into `dest` (`length` bytes); 0, or 302 when `length`
// does not cover the sets.
uint16_t PDU_uwGetAltlParamLength(FW_LINK* link);
uint16_t PDU_uwGetPlParamLength(FW_LINK* link);
uint16_t copyComParamsALTLFromInternalStructureToUserMsg(uint8_t* dest, FW_LINK* link,
                                                         uint32_t length, PROT_CHANNEL* channel);
uint16_t copyComParamsPLFromInternalStructureToUserMsg(uint8_t* dest, FW_LINK* link,
                                                       uint32_t length);

// Runs a ComParam command (message type 5) that the link has taken from its
// queue; it answers through the link's default channel and the writers.
void PDU_vHandleComParamCmd(FW_LINK* link, USER_MSG* msg);

// CP_CyclicRespTimeout of the link's application set (A163 offset 99 for
// types 0 and 1, A101 offset 44 for 2 and 5, R45 offset 0 for 3); 0 for
// the other types.
uint32_t CP_ulCyclicRespTimeout(FW_LINK* link);
