// The bus monitor under the links 382 to 385 (LINK_TYPE 4): the links 382
// and 383 record the CAN frames that the controller layer receives and
// confirms on the controllers of their mask, the links 384 and 385 the
// events that the K-line base reports. Records collect in a fixed 32 KB
// area per channel and leave in batches (by size, by period, at stop) as
// results with the URID FFFFFFFE. Everything runs on the engine's thread.
#pragma once

#include <cstdint>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/timer.h"

struct PROT_CHANNEL;

constexpr uint32_t MON_RECORD_AREA = 32768;
constexpr uint32_t MON_STATUS_RECORD = 19;
constexpr uint32_t MON_STATUS_SIZE = 2 * MON_STATUS_RECORD;
constexpr uint32_t MON_CAN_HEADER = 12;
constexpr uint32_t MON_RESET_FLUSH_SIZE = 512;

// Record flags of a CAN record.
constexpr uint8_t MON_REC_FD = 0x01;
constexpr uint8_t MON_REC_BRS = 0x02;
constexpr uint8_t MON_REC_ESI = 0x04;
constexpr uint8_t MON_REC_RECEIVED = 0x10;
constexpr uint8_t MON_REC_29BIT = 0x20;
constexpr uint8_t MON_REC_MARK = 0x40;

struct MON_BUFFER {
  char name[32];
  PROT_CHANNEL* channel;
  uint32_t running;
  uint16_t bufferedLength;
  uint8_t records[MON_RECORD_AREA];
  uint8_t status[MON_STATUS_SIZE];
  uint16_t writeOffset;
  uint32_t flushSize;
  uint32_t flushPeriod;  // 100-microsecond units; 0 no periodic flush
  TIMER flushTimer;
  uint8_t controllerMask;
  uint32_t idList[CP_MON_ID_LIST_SIZE];
  uint8_t idCount;
  uint32_t idMask;
  uint32_t idPattern;
  uint32_t firstRecordTime;
  // Counted per controller since the last start, for the status block.
  uint32_t recorded[2];
  uint32_t dropped[2];
};

int32_t MON_iCreate(PROT_CHANNEL* channel);
void MON_vInit(PROT_CHANNEL* channel);
void MON_vSetComParams(const comparam_M418* set, PROT_CHANNEL* channel);
void MON_vStart(PROT_CHANNEL* channel);
void MON_vStop(PROT_CHANNEL* channel);
// Record bytes of the batch that is due (0 when none), with the time of
// its first record.
uint16_t MON_uwGetData(PROT_CHANNEL* channel, uint32_t* firstRecordTime);
uint8_t MON_ubGetStatus(PROT_CHANNEL* channel, uint32_t* value);
uint8_t MON_ubPutCanRecord(PROT_CHANNEL* channel, uint32_t identifier, const uint8_t* data, uint8_t length,
                           uint8_t direction, uint8_t controller, uint8_t flags, uint32_t timestamp);
void MON_vPutKlineRecord(uint32_t timestamp, uint32_t type, uint32_t value);
bool MON_bFilter(PROT_CHANNEL* channel, uint32_t identifier);
// The channel's block, or nullptr.
MON_BUFFER* MON_pBuffer(PROT_CHANNEL* channel);
// Forgets the channel: detaches it from the controllers and the K-line.
void MON_vDestroy(PROT_CHANNEL* channel);

// Installs the monitor's operation table, its data source for the result
// writer and the record hook of the K-line base.
void MON_vInstall();
