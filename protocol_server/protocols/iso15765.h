// The ISO 15765-2 transport under the logical links 0 to 199 (LINK_TYPE 1):
// segmentation, flow control and reassembly of messages up to 66000 bytes
// on CAN. Each protocol channel of such a link owns one TP_BLOCK. The engine
// hands it one request at a time, steps it and fetches its outcome; the CAN
// controller layer delivers the channel's frames and confirmations.
//
// All durations are in units of 100 microseconds of the engine clock.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/timer.h"

struct PROT_CHANNEL;

constexpr uint32_t TP_BUFFER_SIZE = 66000;
constexpr uint32_t TP_MAX_CLASSIC_LENGTH = 4095;  // above this only the escape form

// Application states.
enum TP_APP_STATE : uint32_t { TP_APP_IDLE = 0, TP_APP_RESULT = 1, TP_APP_BUSY = 3, TP_APP_ERROR = 4 };

// TP states.
enum TP_STATE : uint32_t {
  TP_STATE_IDLE = 0,
  TP_STATE_SEND_SF = 1,
  TP_STATE_SEND_FF = 2,
  TP_STATE_SEND_CF = 3,
  TP_STATE_SEND_FC = 4,
  TP_STATE_CON = 5,  // waiting for the confirmation of a sent frame
  TP_STATE_IND = 6,  // a request waiting for a flow control, or a response for a consecutive frame
};

// Error codes, reported by the fetch.
enum TP_ERROR : uint16_t {
  TP_ERR_CON_TIMEOUT = 0,     // N_As / N_Ar
  TP_ERR_IND_TIMEOUT = 1,     // N_Bs / N_Cr
  TP_ERR_STATE = 2,           // invalid TP state
  TP_ERR_EMPTY_REQUEST = 3,   // a request without data cannot be sent
  TP_ERR_WAIT_LIMIT = 4,      // too many WAIT flow controls in a row
  TP_ERR_OVERFLOW = 5,        // the ECU answered with an overflow flow control
  TP_ERR_PCI = 6,             // PCI type 0x40 or above received
  TP_ERR_SEQUENCE = 7,        // consecutive frame with the wrong SN
  TP_ERR_LENGTH = 8,          // request too long for its form (escape not allowed, > 66000, no PCI)
  TP_ERR_NONE = 0xFFFF,
};

// Addressing format bits.
constexpr uint8_t TP_FMT_FLOW_CONTROL = 0x01;
constexpr uint8_t TP_FMT_29BIT = 0x02;
constexpr uint8_t TP_FMT_PCI = 0x04;
constexpr uint8_t TP_FMT_EXTENDED = 0x08;

constexpr uint32_t TP_ID_UNSET = 0xFFFFFFFFu;
constexpr uint32_t TP_URID_UNSET = 0xFFFFFFFEu;

struct TP_BLOCK {
  uint8_t rxBuffer[TP_BUFFER_SIZE];  // the result, read by the engine from the start
  uint8_t txBuffer[TP_BUFFER_SIZE];
  uint32_t appState;
  uint32_t tpState;
  comparam_I49 cp;
  uint32_t resultLength;   // expected total while receiving
  uint32_t requestLength;
  uint8_t txSn;            // SN of the request's last consecutive frame
  uint8_t rxSn;            // SN of the response's last consecutive frame
  uint8_t rxFrameLength;   // the response's first frame; 0 while a request is sent
  uint32_t separation;     // between consecutive frames while sending
  uint8_t blockCounter;
  uint8_t frame[64];
  uint8_t framePciIndex;   // where the PCI of the queued frame is
  TIMER timer;
  uint32_t received;
  uint32_t sent;
  uint32_t requestId;
  uint32_t responseId;
  uint32_t unsegId;
  uint8_t requestFormat;
  uint8_t responseFormat;
  uint8_t unsegFormat;
  uint8_t requestAddr;
  uint8_t responseAddr;
  uint8_t unsegAddr;
  uint8_t flowControlNeeded;
  uint32_t urid;
  uint32_t acceptance;
  uint32_t resultTimestamp;
  uint32_t resultId;
  uint16_t waitCount;
  uint16_t error;
  // The device's stamp of the echo of the request's last frame, and the
  // engine time it was read at: a response frame stamped before it was on
  // the bus before the request and answers something else.
  bool requestEndKnown;
  uint32_t requestEndDeviceTime;
  uint32_t requestEndReadTime;
};

int32_t TP_iCreate(PROT_CHANNEL* channel);
void TP_vInitCom(PROT_CHANNEL* channel);
void TP_ResetCom(PROT_CHANNEL* channel);
void TP_vSetComParams(PROT_CHANNEL* channel, const comparam_I49* params);
// `entry` is a 22-byte ISO 15765 URID entry.
void TP_SetURID(PROT_CHANNEL* channel, const uint8_t* entry);
void TP_vInsertRxIds(PROT_CHANNEL* channel);
void TP_vRemoveRxIds(PROT_CHANNEL* channel);
uint8_t TP_ubDataReq(PROT_CHANNEL* channel, uint8_t requestMode, uint32_t length, const uint8_t* data,
                     uint8_t unused);
void TP_vTask(PROT_CHANNEL* channel, uint8_t forced);
uint8_t TP_ubAppInd(PROT_CHANNEL* channel, uint32_t* timestamp, uint32_t* identifier, uint32_t* length);
// `timestamp` is the engine time a frame was read at, `deviceTime` the
// device's own stamp of it (CAN_FRAME).
void TP_vCanDataCon(PROT_CHANNEL* channel, const uint8_t* data, uint32_t timestamp, uint32_t deviceTime);
void TP_vCanDataInd(PROT_CHANNEL* channel, uint8_t length, uint32_t identifier, uint8_t flags,
                    uint32_t timestamp, const uint8_t* data, uint32_t deviceTime);
uint8_t TP_ubSendSingleFrame(const uint8_t* data, uint8_t length, PROT_CHANNEL* channel);

void TP_vSetState(TP_BLOCK* block, uint32_t state, uint32_t duration);
uint8_t TP_ubPadFrame(PROT_CHANNEL* channel, uint8_t* frame, uint8_t length);
void TP_vSendFrame(PROT_CHANNEL* channel, uint8_t length);
uint8_t CAN_ubDlcToLength(uint8_t code);

// The block of a channel, or nullptr.
TP_BLOCK* TP_pBlock(PROT_CHANNEL* channel);
// True while the layer takes in an answer whose first frame has come.
bool TP_bAnswerUnderWay(const TP_BLOCK* block);
// Puts the layer into its busy state so that further responses are taken.
void TP_vSetInProcess(PROT_CHANNEL* channel);
// Installs the layer's operation tables in the engine and its handlers in
// the controller layer.
void TP_vInstall();
