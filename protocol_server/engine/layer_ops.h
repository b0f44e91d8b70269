// The operation set that every protocol layer offers to the engine, one
// table per LINK_TYPE. A layer installs its table at start-up
// (PDU_vSetLayerOps); an operation left empty means "the engine does
// nothing for this type", and a type without a table has channels without a
// control block.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

// The engine step's request and fetch records (pdu_step_ops.h).
struct PDU_REQUEST;
struct PDU_FETCH;

// Result header fields that only the protocol layer knows (result message,
// type 3): bytes 7-10, 11-14, 24-30 and where the data are.
struct PDU_RESULT_FIELDS {
  uint32_t uniqueResponseId;
  uint32_t acceptanceId;
  uint8_t protocolCount;   // byte 24
  uint8_t protocol[4];     // bytes 25-28
  uint8_t hasExtraByte;    // byte 29
  uint8_t extraByte;       // byte 30
  const uint8_t* data;     // the result bytes
  uint32_t length;
  bool suppress;           // true: no message, counts as sent
};

struct PDU_LAYER_OPS {
  // Engine start and end for layers with state of their own (the K-line
  // layers); run once by PDU_vInit and PDU_vExit.
  void (*startup)(void);
  void (*shutdown)(void);
  // createChannel: allocate the layer's block into ch->controlBlock; 0, or
  // negative when it cannot be created.
  int32_t (*create)(PROT_CHANNEL* ch);
  // initChannel: reset the layer's part of the channel.
  void (*init)(PROT_CHANNEL* ch);
  // destroyChannel: release what the layer holds for the channel. The
  // engine frees a block still present afterwards with `freeBlock`, or with
  // free() when that is empty (blocks are then allocated with malloc/calloc).
  void (*destroy)(PROT_CHANNEL* ch);
  void (*freeBlock)(void* block);
  // PDU_SetComParams: take the link's sets. 1 taken, 0 refused (the engine
  // answers 350), PDU_LAYER_KW1281_START for the KW1281 start request.
  int32_t (*setComParams)(PROT_CHANNEL* ch, FW_LINK* link);
  // PDU_SetURID_TABLE: take one URID entry (ISO 15765-2, KWP2000 on K-line)
  // or the whole table (other types).
  void (*setURID)(PROT_CHANNEL* ch, const uint8_t* entry, uint32_t length);
  // Report the URID entry into `out` (room bytes); bytes written.
  uint32_t (*getURID)(PROT_CHANNEL* ch, uint8_t* out, uint32_t room);
  // The unique response id the layer took with its URID entry;
  // 0xFFFFFFFE when it has none.
  uint32_t (*uniqueResponseId)(PROT_CHANNEL* ch);
  // PDU_vOpen / PDU_vClose: register or remove the receive identifiers.
  void (*insertRxIds)(PROT_CHANNEL* ch);
  void (*removeRxIds)(PROT_CHANNEL* ch);
  // K-line layers: open and close of the layer on the default channel.
  void (*open)(PROT_CHANNEL* ch);
  void (*close)(PROT_CHANNEL* ch);

  // Used by the engine step and the ComPrimitive handling.
  void (*reset)(PROT_CHANNEL* ch);
  void (*connect)(PROT_CHANNEL* ch);
  void (*disconnect)(PROT_CHANNEL* ch);
  void (*task)(PROT_CHANNEL* ch);
  void (*setInProcess)(PROT_CHANNEL* ch);
  // PDU_PutUserMsg_COP with SEND_MSG: the result fields of the channel's
  // waiting result; false when there is none to deliver. Without it a
  // result of this type cannot be delivered and stays pending.
  bool (*resultFields)(PROT_CHANNEL* ch, PDU_RESULT_FIELDS* fields);
  // Engine step (pdu_step_ops.h): hand a ComPrimitive's request over
  // (PDU_REQUEST_RESULT), fetch the channel's result, and read or set one of
  // the few flags of the layer's block that the step uses (PDU_LAYER_CONTROL).
  uint8_t (*request)(PROT_CHANNEL* ch, const PDU_REQUEST* request);
  void (*fetch)(PROT_CHANNEL* ch, PDU_FETCH* out);
  uint32_t (*control)(PROT_CHANNEL* ch, uint8_t what, uint32_t arg);
};

constexpr int32_t PDU_LAYER_KW1281_START = -123456;

// Installs (or with nullptr removes) the table of one LINK_TYPE.
void PDU_vSetLayerOps(LINK_TYPE type, const PDU_LAYER_OPS* ops);

// The installed table, or nullptr.
const PDU_LAYER_OPS* PDU_pLayerOps(LINK_TYPE type);
