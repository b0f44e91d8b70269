// The raw CAN layer under the links 322 to 381 (LINK_TYPE 3): a request is
// one CAN frame, every accepted received frame one 77-byte record of the
// result. Normal mode takes identifiers and formats from the link's URID
// entry; raw mode takes each request's identifier from its first four
// bytes and receives through the link's filters. A link in sequence mode
// hands its request to the sequence player (raw_sequence.h) instead.
//
// Durations are in units of 100 microseconds of the engine clock; the
// player counts milliseconds.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/protocols/raw_sequence.h"

struct PROT_CHANNEL;

constexpr uint32_t RAW_STORE_SIZE = 4096;
constexpr uint32_t RAW_RECORD_BYTES = 77;
constexpr uint32_t RAW_TX_BUFFER_SIZE = PDU_RAW_TX_BUFFER;
constexpr uint32_t RAW_ID_NONE = 0xFFFFFFFFu;
constexpr uint32_t RAW_URID_NONE = 0xFFFFFFFEu;
constexpr uint32_t RAW_URID_ENTRY_LENGTH = 16;

enum RAW_APP_STATE : uint32_t { RAW_APP_IDLE = 0, RAW_APP_RESULT = 1, RAW_APP_BUSY = 3, RAW_APP_ERROR = 4 };
enum RAW_TX_STATE : uint32_t {
  RAW_TX_IDLE = 0,
  RAW_TX_CONFIRM = 1,       // the request frame waits for its confirmation
  RAW_TX_SEQUENCE = 3,      // a sequence waits for its next step
  RAW_TX_SEQ_CONFIRM = 4,   // a sequence frame waits for its confirmation
};

// Format bits of the URID entry that this layer uses.
constexpr uint8_t RAW_FMT_29BIT = 0x02;
constexpr uint8_t RAW_FMT_EXTENDED = 0x08;

struct RAW_BLOCK {
  uint32_t appState;
  uint32_t txState;
  TIMER timer;
  comparam_R8 cp;
  uint16_t requestLength;
  uint16_t resultLength;
  uint8_t store[RAW_STORE_SIZE];
  uint8_t txBuffer[RAW_TX_BUFFER_SIZE];
  uint32_t requestId;
  uint32_t responseId;
  uint8_t requestFormat;
  uint8_t responseFormat;
  uint8_t requestAddr;
  uint8_t responseAddr;
  uint32_t urid;
  uint32_t resultTimestamp;
  uint32_t acceptanceID;
  // A request that had nothing to send: confirmed at the next step, so that
  // its ComPrimitive ends instead of waiting for a frame that never goes.
  uint8_t confirmDue;
  RAWSEQ_PLAYER player;
};

int32_t RAW_iCreate(PROT_CHANNEL* channel);
void RAW_vInitCom(PROT_CHANNEL* channel);
void RAW_vSetComParams(PROT_CHANNEL* channel, const comparam_R8* params);
void RAW_SetURID(const uint8_t* entry, PROT_CHANNEL* channel);
void RAW_vInsertRxIds(PROT_CHANNEL* channel);
void RAW_vRemoveRxIds(PROT_CHANNEL* channel);
uint8_t RAW_ubDataReq(uint32_t length, PROT_CHANNEL* channel, const uint8_t* data, uint8_t flags);
uint8_t RAW_ubStartSequence(uint32_t length, PROT_CHANNEL* channel, const uint8_t* data);
void RAW_vTask(PROT_CHANNEL* channel);
uint32_t RAW_ubAppInd(uint32_t* timestamp, uint32_t* length, PROT_CHANNEL* channel);
void RAW_ResetCom(PROT_CHANNEL* channel);
void RAW_vCanDataInd(PROT_CHANNEL* channel, uint32_t identifier, const uint8_t* data, uint8_t length,
                     bool is29Bit, uint32_t timestamp);
void RAW_vCanDataCon(PROT_CHANNEL* channel, uint32_t timestamp);
uint8_t RAW_ubPadFrame(PROT_CHANNEL* channel, uint8_t* frame, uint8_t length);

// The channel's block, or nullptr.
RAW_BLOCK* RAW_pBlock(PROT_CHANNEL* channel);
// The longest request a raw CAN ComPrimitive may carry: the transmit buffer,
// plus the identifier in raw mode.
uint32_t RAW_ulMaxRequest(bool rawMode);
// Installs the layer's operation table and its CAN handlers.
void RAW_vInstall();
