/*
 * Records bus traffic into one fixed area per channel and hands it out in batches. MON_vStart
 * hooks the channel to its CAN controllers or makes it the one K-line monitor; from then on each
 * event is appended at writeOffset as a big-endian record, CAN frames only after the identifier
 * filter. MON_uwGetData decides when a batch is due and rewinds the area without erasing it, so
 * the batch must be read before the next record is stored. MON_vStop unhooks the channel but
 * leaves the collected records for one last batch.
 */
#include "protocol_server/protocols/monitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"

#if ZV_WITH_KLINE
#include "protocol_server/controller/kline_base.h"
#endif

namespace {

// The block that takes K-line records; none while no K-line monitor runs.
MON_BUFFER* g_klineMonitor = nullptr;

// First byte of a K-line record, in the place where a CAN record carries its controller number.
constexpr uint8_t MON_KLINE_RECORD = 2;

bool isCanMonitorLink(const PROT_CHANNEL* ch) { return ch->linkNumber == 382 || ch->linkNumber == 383; }
bool isKlineMonitorLink(const PROT_CHANNEL* ch) { return ch->linkNumber == 384 || ch->linkNumber == 385; }

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Translates the controller layer's frame flags into the record's own bits: a received 29-bit FD
// frame without other flags gives 0x10 | 0x20 | 0x01 = 0x31.
uint8_t recordFlags(uint8_t frameFlags, uint8_t direction) {
  uint8_t f = direction == CAN_DIR_RECEIVED ? MON_REC_RECEIVED : 0;
  if ((frameFlags & CAN_FLAG_29BIT) != 0) f |= MON_REC_29BIT;
  if ((frameFlags & CAN_FLAG_MARK) != 0) f |= MON_REC_MARK;
  if ((frameFlags & CAN_FLAG_FD) != 0) f |= MON_REC_FD;
  if ((frameFlags & CAN_FLAG_BRS) != 0) f |= MON_REC_BRS;
  if ((frameFlags & CAN_FLAG_ESI) != 0) f |= MON_REC_ESI;
  return f;
}

// The controller layer's hook: the controller names the monitor channel.
uint8_t canRecordHook(uint32_t identifier, const uint8_t* data, uint8_t length, uint8_t direction,
                      uint8_t controller, uint8_t flags, uint32_t timestamp) {
  // The number is used as an array index below, so it is checked first.
  if (controller >= CAN_CONTROLLER_COUNT) return 0;
  return MON_ubPutCanRecord(can_aController[controller].monitor, identifier, data, length, direction,
                            controller, flags, timestamp);
}

void restartFlushTimer(MON_BUFFER* m) {
  if (m->flushPeriod != 0)
    TIMER_vStart(&m->flushTimer, m->flushPeriod);
  else
    TIMER_vClear(&m->flushTimer);
}

// Attaches the controllers named by the mask, detaches those it no longer
// names; a monitor started earlier on a named controller loses it.
void attachControllers(MON_BUFFER* m) {
  PROT_CHANNEL* ch = m->channel;
  for (uint8_t i = 0; i < CAN_CONTROLLER_COUNT; ++i) {
    // With mask 0x02, controller 1 gets this channel, and controller 0 is released only if this
    // channel was the one recording it. Another monitor's controller outside the mask stays
    // untouched.
    if ((m->controllerMask & (1u << i)) != 0)
      can_vSetMonitor(i, ch, canRecordHook);
    else if (can_aController[i].monitor == ch)
      can_vSetMonitor(i, nullptr, nullptr);
  }
}

void detachEverywhere(MON_BUFFER* m) {
  for (uint8_t i = 0; i < CAN_CONTROLLER_COUNT; ++i)
    if (can_aController[i].monitor == m->channel) can_vSetMonitor(i, nullptr, nullptr);
  // The K-line pointer must not outlive the monitor, or the next K-line event would be written
  // into a block that may be gone.
  if (g_klineMonitor == m) g_klineMonitor = nullptr;
}

}  // namespace

MON_BUFFER* MON_pBuffer(PROT_CHANNEL* channel) {
  return channel != nullptr ? static_cast<MON_BUFFER*>(channel->controlBlock) : nullptr;
}

// A second call keeps the existing block and its settings. Returns -1 only when the memory for the
// block cannot be had.
int32_t MON_iCreate(PROT_CHANNEL* channel) {
  if (MON_pBuffer(channel) != nullptr) return 0;
  auto* m = new (std::nothrow) MON_BUFFER();
  if (m == nullptr) return -1;
  m->channel = channel;
  channel->controlBlock = m;
  TIMER_vClear(&m->flushTimer);
  MON_vInit(channel);
  return 0;
}

void MON_vInit(PROT_CHANNEL* channel) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return;
  std::snprintf(m->name, sizeof m->name, "mon_%d", channel->index);
  m->running = 0;
  m->writeOffset = 0;
  m->bufferedLength = 0;
  TIMER_vClear(&m->flushTimer);
  m->flushPeriod = 0;
  m->flushSize = MON_RESET_FLUSH_SIZE;
  m->controllerMask = 0;
  // Mask and pattern 0 with an empty list let every identifier pass, so an unconfigured monitor
  // records everything.
  m->idMask = 0;
  m->idPattern = 0;
  m->idCount = 0;
  m->firstRecordTime = 0;
}

// Works on a running monitor too: controllers are attached or released by the new mask and the
// flush period starts again. For a stopped monitor the values wait until MON_vStart uses them.
void MON_vSetComParams(const comparam_M418* set, PROT_CHANNEL* channel) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr || set == nullptr) return;
  m->flushPeriod = set->CP_MonFlushPeriod;
  m->flushSize = set->CP_MonFlushSize;
  m->controllerMask = set->CP_MonControllerMask;
  m->idMask = set->CP_MonIdMask;
  m->idPattern = set->CP_MonIdPattern;
  // The list holds 100 identifiers whatever count the set names.
  m->idCount = static_cast<uint8_t>(std::min<uint32_t>(set->CP_MonIdCount, CP_MON_ID_LIST_SIZE));
  std::memcpy(m->idList, set->CP_MonIdList, sizeof(uint32_t) * m->idCount);
  if (m->running == 0) return;
  // K-line monitors take no CAN frames, whatever their mask says.
  if (isCanMonitorLink(channel)) attachControllers(m);
  restartFlushTimer(m);
}

void MON_vStart(PROT_CHANNEL* channel) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return;
  // A start discards what an earlier run left in the area and sets the counters for the status
  // block back to zero.
  m->writeOffset = 0;
  m->bufferedLength = 0;
  m->running = 1;
  m->recorded[0] = m->recorded[1] = 0;
  m->dropped[0] = m->dropped[1] = 0;
  restartFlushTimer(m);
  if (isKlineMonitorLink(channel))
    g_klineMonitor = m;
  else if (isCanMonitorLink(channel))
    attachControllers(m);
}

void MON_vStop(PROT_CHANNEL* channel) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return;
  m->running = 0;
  TIMER_vClear(&m->flushTimer);
  // Only what refers to this monitor is let go: a stop of one monitor link
  // never ends the recording of another.
  detachEverywhere(m);
}

// Lets go of the controllers and the K-line but does not free the block, which stays in the
// channel's controlBlock.
void MON_vDestroy(PROT_CHANNEL* channel) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return;
  m->running = 0;
  detachEverywhere(m);
}

// An identifier must match the pattern under the mask and, if the list is not empty, also be in
// the list. Mask 0x7F0 with pattern 0x7E0 passes 0x7E0 to 0x7EF. A pattern bit outside the mask
// makes the comparison fail for every identifier.
bool MON_bFilter(PROT_CHANNEL* channel, uint32_t identifier) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return false;
  if ((identifier & m->idMask) != m->idPattern) return false;
  if (m->idCount == 0) return true;
  const uint32_t n = std::min<uint32_t>(m->idCount, CP_MON_ID_LIST_SIZE);
  return std::find(m->idList, m->idList + n, identifier) != m->idList + n;
}

uint8_t MON_ubPutCanRecord(PROT_CHANNEL* channel, uint32_t identifier, const uint8_t* data, uint8_t length,
                           uint8_t direction, uint8_t controller, uint8_t flags, uint32_t timestamp) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return 0;
  // Cut to 29 or 11 bits before filtering, so filter and record see the same bare identifier.
  const uint32_t id = identifier & ((flags & CAN_FLAG_29BIT) != 0 ? 0x1FFFFFFFu : 0x7FFu);
  if (!MON_bFilter(channel, id)) return 0;
  const uint32_t n = std::min<uint32_t>(length, CAN_MAX_DATA);
  // The counters have two elements; the mask keeps the index inside them.
  const uint32_t c = controller & 1u;
  // A record is stored whole or not at all. At writeOffset 32750 a frame of 8 bytes would end at
  // 32770, beyond 32768, so it is counted as dropped.
  if (uint32_t{m->writeOffset} + n + MON_CAN_HEADER > MON_RECORD_AREA) {
    m->dropped[c] += 1;
    return 0;
  }
  if (m->bufferedLength == 0) m->firstRecordTime = timestamp;
  uint8_t* r = m->records + m->writeOffset;
  // Layout: controller, identifier (4 bytes), a zero, time stamp (4), data length, flags, then the
  // data from byte 12 on.
  r[0] = controller;
  putU32(r + 1, id);
  r[5] = 0;
  putU32(r + 6, timestamp);
  r[10] = static_cast<uint8_t>(n);
  r[11] = recordFlags(flags, direction);
  if (n > 0) std::memcpy(r + MON_CAN_HEADER, data, n);
  m->writeOffset = static_cast<uint16_t>(m->writeOffset + n + MON_CAN_HEADER);
  m->bufferedLength = m->writeOffset;
  m->recorded[c] += 1;
  return 1;
}

void MON_vPutKlineRecord(uint32_t timestamp, uint32_t type, uint32_t value) {
  MON_BUFFER* m = g_klineMonitor;
  if (m == nullptr) return;
  // These two types carry a 32-bit value and take 11 bytes; the others keep only the low byte of
  // the value and take 8.
  const uint32_t size = (type == 0x40 || type == 0x100) ? 11 : 8;
  if (uint32_t{m->writeOffset} + size + MON_CAN_HEADER > MON_RECORD_AREA) {
    m->dropped[0] += 1;
    return;
  }
  if (m->bufferedLength == 0) m->firstRecordTime = timestamp;
  uint8_t* r = m->records + m->writeOffset;
  r[0] = MON_KLINE_RECORD;
  r[1] = static_cast<uint8_t>(type >> 8);
  r[2] = static_cast<uint8_t>(type);
  putU32(r + 3, timestamp);
  if (size == 11)
    putU32(r + 7, value);
  else
    r[7] = static_cast<uint8_t>(value);
  m->writeOffset = static_cast<uint16_t>(m->writeOffset + size);
  m->bufferedLength = m->writeOffset;
  m->recorded[0] += 1;
}

// A batch is due when it reaches the flush size, when the period has run out, or when the monitor
// has stopped with records left. With flush size 512 and records of 20 bytes, 25 records (500)
// wait and the 26th makes a batch of 520.
uint16_t MON_uwGetData(PROT_CHANNEL* channel, uint32_t* firstRecordTime) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return 0;
  // Flush size 0 switches this trigger off; without that test, even an empty buffer would count as
  // full.
  const bool bySize = m->flushSize != 0 && m->bufferedLength >= m->flushSize;
  const bool byTimer = !bySize && m->bufferedLength > 0 && TIMER_bIsExpired(&m->flushTimer);
  const bool byStop = m->bufferedLength > 0 && m->running == 0;
  if (!bySize && !byTimer && !byStop) return 0;
  *firstRecordTime = m->firstRecordTime;
  const uint16_t n = m->bufferedLength;
  m->bufferedLength = 0;
  m->writeOffset = 0;
  // A batch taken for its size leaves a running timer alone, so the
  // period keeps its rhythm.
  if (TIMER_bIsExpired(&m->flushTimer)) restartFlushTimer(m);
  return n;
}

uint8_t MON_ubGetStatus(PROT_CHANNEL* channel, uint32_t* value) {
  MON_BUFFER* m = MON_pBuffer(channel);
  if (m == nullptr) return 0;
  *value = 0;
  for (uint8_t i = 0; i < CAN_CONTROLLER_COUNT; ++i) {
    // Each controller fills 19 bytes. The status area and the counters have room for two, so
    // CAN_CONTROLLER_COUNT must not exceed 2.
    uint8_t* s = m->status + MON_STATUS_RECORD * i;
    const CAN_CONTROLLER& c = can_aController[i];
    s[0] = i;
    s[1] = c.deviceChannel != CAN_NO_DEVICE_CHANNEL ? 1 : 0;  // connected to the device
    putU32(s + 2, c.currentBaudrate);
    s[6] = c.monitor == channel ? 1 : 0;  // this monitor records the controller
    putU32(s + 7, m->recorded[i]);
    putU32(s + 11, m->dropped[i]);        // records that did not fit
    putU32(s + 15, can_ulOutstanding(&c));
  }
  return MON_STATUS_SIZE;
}
