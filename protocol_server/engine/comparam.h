// ComParam byte sets of the links: the records behind FW_LINK::transport and
// FW_LINK::application with their defaults, the conversion of the client's
// sets into them and back, single-parameter writes, the physical-layer sets
// and the ComParam command (client message type 5).
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/user_msg.h"

// ComParam command sub-types (byte 7 of message type 5).
enum VCI_TYP_PARAM : uint8_t {
  VCI_TYP_PARAM_ALTL = 0,
  VCI_TYP_PARAM_PL = 1,
  VCI_TYP_PARAM_URID = 2,
  VCI_TYP_PARAM_SINGLE = 3,
  VCI_TYP_PARAM_ALTL_R = 4,
  VCI_TYP_PARAM_PL_R = 5,
};

// Engine start: point the link's set pointers (and backups) at its storage
// and clear the KW1281 read-back flag.
void CP_vAssignStorage(FW_LINK* link);

// Link reset: copy the built-in defaults of the link's type into its sets
// and their backups (the KW1281-on-TP1.6 application set keeps its values).
void CP_vLoadDefaults(FW_LINK* link);

// The built-in default URID table of the link's type (nullptr and 0 when
// the type has none).
const uint8_t* CP_pubDefaultUridTable(LINK_TYPE type, uint32_t* length);

// Checks and converts a combined set (application part, then transport
// part, or the single block of the type) into the link's records; 0 or 302
// (nothing stored). takeTesterPresent: 1 for the ComParam command, 0 for a
// ComPrimitive's own set.
uint16_t PDU_SetComParamsALTL(FW_LINK* link, uint32_t dataSize, const uint8_t* data,
                              uint8_t takeTesterPresent);

// Sets one field by parameter identifier: data [0] identifier, [1] value
// length L, value from [2] (big-endian); dataSize bytes are readable. 0 or 350.
uint16_t PDU_SetSingleComParam(const uint8_t* data, uint32_t dataSize, FW_LINK* link);

// Applies a physical-layer set (sub-type 1); 0, 302 or 350.
uint16_t PDU_SetComParamsPL(FW_LINK* link, uint32_t dataSize, const uint8_t* data);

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
// queue: acknowledgement 201, the sub-type, then the error acknowledgement
// and the final acknowledgement, or the read-back. The caller takes the
// message off the queue and releases it.
void PDU_vHandleComParamCmd(FW_LINK* link, USER_MSG* msg);

// CP_CyclicRespTimeout of the link's application set (types 0, 1, 2, 3 and
// 5); 0 for the other types.
uint32_t CP_ulCyclicRespTimeout(FW_LINK* link);

// The link's raw-sequence flag, taken from CP_RawSequenceMode (raw CAN).
uint8_t CP_ubRawSequenceMode(const FW_LINK* link);

// The KW1281 read-back flag: set by an ALTL read-back on the KW1281-on-K-line
// link, consumed by its next W102 set.
bool CP_bKw1281ReadBackFlag(void);

// What the physical-layer sets are handed to. The controller layer, the
// K-line base and the KW1281 layer install their functions; a missing one
// is served by a stand-in that keeps the last accepted set per controller
// (CAN: the record starts with the default bus parameters) and reads it
// back. `can` records are the 68-byte host-order form of the CAN set (the
// layout of CAN_BUS_PARAMS); `kline` records the 7-byte K-line set with
// its baud rate in host order.
struct CP_PHYS_OPS {
  // can_bSetBusParams for the channel's controller; false refuses (350).
  bool (*canSetBusParams)(PROT_CHANNEL* ch, const uint8_t* can);
  // The requested bus parameters of the channel's controller.
  bool (*canGetBusParams)(PROT_CHANNEL* ch, uint8_t* can);
  // KLine_setBusParams / kbase_vGetBusParams for K-line controller 0 or 1.
  bool (*klineSetBusParams)(uint8_t controller, const uint8_t* kline);
  bool (*klineGetBusParams)(uint8_t controller, uint8_t* kline);
  // KW1281_SetBusParams.
  bool (*kw1281SetBusParams)(const uint8_t* kline);
};
void CP_vSetPhysOps(const CP_PHYS_OPS* ops);
const CP_PHYS_OPS* CP_pPhysOps(void);

// The TP2.0 fields that an ALTL read-back refreshes from the default
// channel's live connection (T72 offsets 1, 58 and 59); installed by the
// TP2.0 layer, false when the channel has no control block.
using CP_TP20_LIVE_FIELDS = bool (*)(PROT_CHANNEL* ch, uint8_t* applicationType,
                                     uint8_t* infoReceive, uint8_t* infoTransmit);
void CP_vSetTp20LiveFields(CP_TP20_LIVE_FIELDS source);
