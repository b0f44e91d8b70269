#include "protocol_server/protocols/iso14230.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

KLINE_CONTROLLER g_controllers[KBASE_CONTROLLER_COUNT];

constexpr uint8_t kFunctional = 2;  // CP_RequestAddrMode
constexpr uint8_t kObdVariant = 2;  // CP_KLineProtocolVariant
constexpr int32_t kKeywordObd = 2025;
constexpr int32_t kKeyword9141a = 1032;  // 08 08
constexpr int32_t kKeyword9141b = 2580;  // 94 94
// The layer's timers count whole milliseconds and may fall due up to one
// early: a bound on the line's time is given this much more (100 us).
constexpr uint32_t kTimerSlack = 30;
// A device may hand a byte over this long after its line stamp, and in
// batches (100 us): a wait for the next byte allows it, so that a byte in
// time is in before the wait ends; whether a pause ended the frame is told
// by the stamps alone.
constexpr uint32_t kHandOverLag = 100;
// The ECU ends its session when the line has been quiet for P3max (5 s,
// built in; no ComParam sets it). A wait on the line ends within half of
// it, counted from the line's last byte, so that the request that waited
// ends and the next frame (the next request or the engine's tester
// present) still goes out inside the session.
constexpr int64_t kSessionP3MaxMs = 5000;
constexpr int64_t kLongestLineWaitMs = kSessionP3MaxMs / 2;

// A time summed from ComParams (100 us) does not wrap: beyond 32 bits it
// stays at the longest one.
uint32_t saturated(uint64_t t) { return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t); }

void queue(KLINE_CONTROLLER* c, uint32_t type, uint16_t error = 0, const uint8_t* data = nullptr,
           uint32_t length = 0) {
  ISO14230_EVENT e{type, error, {}};
  if (data != nullptr && length > 0) e.data.assign(data, data + length);
  c->events.push_back(std::move(e));
}

void queueError(KLINE_CONTROLLER* c, uint16_t code) { queue(c, ISO14230_EVENT_TYPE_ERROR, code); }

// A frame whose ComPrimitive ended while it went out (requestType 0) has
// nobody to confirm it to or to fail: the next request's ComPrimitive must
// not take its echo as its own.
void echoError(KLINE_CONTROLLER* c) {
  if (c->requestType != 0) queueError(c, ISO14230_ERR_ECHO);
}

void goIdle(KLINE_CONTROLLER* c) {
  if (c->state == ISO14230_IDLE) return;
  c->state = ISO14230_IDLE;
  queue(c, ISO14230_EVENT_TYPE_IDLE);
}

void cancelTimer() { kbase_vSetTimer(ISO14230_TIMER, 0, nullptr, 0); }

bool functional(const KLINE_CONTROLLER* c) { return c->cp.CP_RequestAddrMode == kFunctional; }

// The character time in microseconds at the line's current rate; 0 when the
// rate is unknown.
uint32_t charUs(const KLINE_CONTROLLER* c) {
  KLINE_BUS_PARAMS bus{};
  kbase_vGetBusParams(static_cast<uint8_t>(c->index), &bus);
  const uint32_t baud = kbase.baudrate;
  if (baud == 0) return 0;
  return static_cast<uint32_t>(1000000ull * iso14230_BitsPerCharacter(bus.lineSetting) / baud);
}

// The same in 100 us units.
uint32_t charTime(const KLINE_CONTROLLER* c) { return charUs(c) / 100; }

void echoTimeout(uint8_t index, uint32_t);

// The longest a frame can take on the line: every byte of the receive
// buffer with the ECU's longest gap, and the quiet time that ends it.
uint32_t frameTime(const KLINE_CONTROLLER* c) {
  return saturated(uint64_t{ISO14230_RX_SIZE + 1} * (uint64_t{charTime(c)} + c->cp.CP_P1Max));
}

// The longest the layer waits on the line from now: until half the
// session's P3max after the line's last byte (none when that has passed).
uint32_t sessionWait(const KLINE_CONTROLLER* c) {
  const int64_t left = c->lastTrafficMs + kLongestLineWaitMs - kbase_llNowMs();
  return left > 0 ? static_cast<uint32_t>(left * 10) : 0;
}

// A wait on the line, ended where the session needs it.
uint32_t bounded(const KLINE_CONTROLLER* c, uint32_t t) { return std::min(t, sessionWait(c)); }

void noteTraffic(KLINE_CONTROLLER* c) { c->lastTrafficMs = kbase_llNowMs(); }

// The longest the rest of the frame being received can take on the line,
// and the quiet time that ends it: from its length where its header gave
// one, else a frame's longest time.
uint32_t restTime(const KLINE_CONTROLLER* c) {
  if (c->expected <= 0 || static_cast<uint32_t>(c->expected) <= c->rxCount) return bounded(c, frameTime(c));
  const uint64_t rest = uint64_t{static_cast<uint32_t>(c->expected) - c->rxCount} *
                        (uint64_t{charTime(c)} + c->cp.CP_P1Max);
  return bounded(c, saturated(rest + c->byteTimeout + kTimerSlack + kHandOverLag));
}

// A lost echo must not keep the link in "sending" for good: the whole frame
// is due within its line time plus P1max.
uint32_t echoTime(const KLINE_CONTROLLER* c) {
  const uint32_t remaining = c->txLength > c->echoIndex ? c->txLength - c->echoIndex : 0;
  return saturated(uint64_t{remaining} * (uint64_t{charTime(c)} + c->cp.CP_P4Min) + c->cp.CP_P1Max + 10);
}

void armEchoTimer(KLINE_CONTROLLER* c) {
  kbase_vSetTimer(ISO14230_TIMER, echoTime(c), echoTimeout, c->txLength);
}

// Our frame may go on the line only after a frame that began before it,
// whose bytes the device hands over at its end: the echo may take that
// frame's longest time on top of its own.
void armEchoTimerBehindFrame(KLINE_CONTROLLER* c) {
  kbase_vSetTimer(ISO14230_TIMER, bounded(c, frameTime(c)) + echoTime(c), echoTimeout, c->txLength);
}

// How long the line must be quiet for the frame being received to be over:
// the inter-byte time-out, or after a wrong echo the time the rest of our
// own frame may take.
uint32_t quietTime(const KLINE_CONTROLLER* c) {
  return bounded(c, c->echoRest > c->byteTimeout ? c->echoRest : c->byteTimeout);
}

int32_t send(KLINE_CONTROLLER* c) {
  c->echoIndex = 0;
  noteTraffic(c);
  if (kbase_Write(c->tx, c->txLength) != 0) {
    queueError(c, ISO14230_ERR_ECHO);
    goIdle(c);
    return 0;
  }
  c->state = ISO14230_SENDING;
  armEchoTimer(c);
  return 0;
}

void sendOrConfirm(KLINE_CONTROLLER* c) {
  if (c->txLength > 0) {
    send(c);
    return;
  }
  queue(c, ISO14230_EVENT_TYPE_TXDONE);
  goIdle(c);
}

// Our frame is out (or its echo was lost): a request queued behind it is
// framed now.
void releaseQueued(KLINE_CONTROLLER* c) {
  if (c->queuedData.empty()) return;
  const std::vector<uint8_t> data = std::move(c->queuedData);
  c->queuedData.clear();
  if (iso14230_Request(c->queuedType, c, static_cast<uint8_t>(data.size()), data.data()) != 0) {
    queueError(c, ISO14230_ERR_ECHO);
  }
}

void echoTimeout(uint8_t index, uint32_t) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr || c->state != ISO14230_SENDING) return;
  echoError(c);
  c->txLength = 0;
  c->echoIndex = 0;
  goIdle(c);
  releaseQueued(c);
}

// The frame being received has ended (complete, broken or timed out): a
// stale one reports nothing. The line is quiet or a new frame begins.
void closeFrame(KLINE_CONTROLLER* c, uint16_t error) {
  if (error != 0 && !c->stale) queueError(c, error);
  c->stale = false;
  c->requestType = 0;
  c->rxCount = 0;
  c->overflow = false;
  goIdle(c);
}

// The frame being received has ended and the line is quiet: a held
// request goes.
void frameOver(KLINE_CONTROLLER* c, uint16_t error) {
  closeFrame(c, error);
  if (c->held) {
    c->held = false;
    c->requestType = c->heldType;
    send(c);
  }
}

// The line has been quiet after a whole frame: the request held behind it
// goes.
void lineQuietForHeld(uint8_t index, uint32_t) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c != nullptr && c->state == ISO14230_IDLE && c->held) frameOver(c, 0);
}

void beginFrame(KLINE_CONTROLLER* c) {
  c->silent = false;
  c->echoRest = 0;
  c->rxCount = 0;
  c->overflow = false;
  c->expected = 0;
  std::memset(c->rx, 0, sizeof c->rx);
  c->state = ISO14230_RECEIVING;
}

// The header of the ISO 9141-2 form, as far as its bytes have come.
bool obdHeader(const uint8_t* f, uint32_t n) {
  static const uint8_t kFunctionalHeader[3] = {0x68, 0x6A, 0xF1};
  static const uint8_t kPhysicalHeader[2] = {0x48, 0x6B};
  const uint32_t functionalCount = n < 3 ? n : 3;
  const uint32_t physicalCount = n < 2 ? n : 2;
  return std::memcmp(f, kFunctionalHeader, functionalCount) == 0 ||
         std::memcmp(f, kPhysicalHeader, physicalCount) == 0;
}

// The checksum, and the header of the ISO 9141-2 form.
bool frameValid(const KLINE_CONTROLLER* c, const uint8_t* f, uint32_t n) {
  if (n == 0) return false;
  uint8_t sum = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  bool ok = sum == f[n - 1];
  if (ok && c->iso9141Form != 0 && n > 3) ok = obdHeader(f, n);
  return ok;
}

uint8_t headerFormat(const KLINE_CONTROLLER* c);

// A format byte without address bytes of the form the link's own frames
// have (when it has none): the ECU answers in it.
bool ownFormWithoutAddress(const KLINE_CONTROLLER* c, uint8_t f) {
  if ((f & 0xC0) != 0) return false;
  switch (headerFormat(c)) {
    case 1: return (f & 0x3F) != 0;
    case 2: return true;
    case 3: return f == 0;
    default: return false;
  }
}

// A header, as far as it has come, that shows a frame of the ECU to the
// tester: the ISO 9141-2 form's, one with the tester's address, or one of
// the link's own form without address bytes. A frame that breaks off with
// any other header ends no request: a stray byte looks the same.
bool toTester(const KLINE_CONTROLLER* c, const uint8_t* f, uint32_t n) {
  if (c->iso9141Form != 0) return obdHeader(f, n);
  if ((f[0] & 0x80) != 0) return n >= 2 && f[1] == c->cp.CP_TesterSourceAddress;
  return ownFormWithoutAddress(c, f[0]);
}

// A whole frame that answers our request: one of the ISO 9141-2 form, one
// with the tester's address, or one without address bytes (it began after
// our request, inside its answer window).
bool answersUs(const KLINE_CONTROLLER* c, const uint8_t* f, uint32_t n) {
  if (c->stale || !frameValid(c, f, n)) return false;
  if (c->iso9141Form != 0 || (f[0] & 0x80) == 0) return true;
  return n >= 2 && f[1] == c->cp.CP_TesterSourceAddress;
}

void armByteTimer(KLINE_CONTROLLER* c);

// A frame that failed at its header's length (its checksum wrong, or not
// the header of its form) tells nothing of where the next one begins: its
// header may not have been one. What follows it is dropped up to the next
// pause longer than P1max, whatever it looks like.
void dropUntilQuiet(KLINE_CONTROLLER* c) {
  c->stale = true;
  c->expected = -1;
  armByteTimer(c);
}

// The frame's bytes are all in (its length reached, or, where its length
// cannot be known, the line fell quiet): it is the result when it answers
// us; anything else is dropped whole, never searched for a frame inside.
// Only after a whole, valid frame may the next begin right after it.
void frameWhole(KLINE_CONTROLLER* c) {
  if (!frameValid(c, c->rx, c->rxCount)) {
    dropUntilQuiet(c);
    return;
  }
  if (answersUs(c, c->rx, c->rxCount)) queue(c, ISO14230_EVENT_TYPE_RESULT, 0, c->rx, c->rxCount);
  if (!c->held) {
    frameOver(c, 0);  // a byte straight after it begins the next frame
    return;
  }
  // Another frame may follow straight after it: a request held behind the
  // line goes once the line has been quiet for the inter-byte time (a
  // device that does not mark its echoes could not tell that frame's bytes
  // from the echo).
  closeFrame(c, 0);
  kbase_vSetTimer(ISO14230_TIMER, bounded(c, saturated(uint64_t{c->byteTimeout} + kTimerSlack)), lineQuietForHeld, 0);
}

// A frame that broke off is a cut answer only where its header showed it
// to be one to the tester: one that never did (a stray byte, a header
// whose address byte never came) ends no request, which waits on for its
// answer within its own time.
uint16_t cutToTester(const KLINE_CONTROLLER* c) {
  if (!toTester(c, c->rx, c->rxCount)) return 0;
  return c->expected == 0 ? ISO14230_ERR_LENGTH_TIMEOUT : ISO14230_ERR_BYTE_TIMEOUT;
}

// The frame under way has ended at a pause on the line: whole where its
// length could not be known, else cut (or more than the buffer holds).
uint16_t endAtPause(KLINE_CONTROLLER* c) {
  if (c->overflow) return ISO14230_ERR_OVERFLOW;
  if (c->expected < 0) {
    if (answersUs(c, c->rx, c->rxCount)) queue(c, ISO14230_EVENT_TYPE_RESULT, 0, c->rx, c->rxCount);
    return 0;
  }
  return cutToTester(c);
}

// Whether the byte (or start of message) stamped `stamp` on the line came
// after a pause longer than P1max behind the last byte of the frame under
// way: the device's stamps mark each byte's end, so the pause is their
// distance less a character. The rest of a broken echo is no ECU frame and
// is not delimited so.
bool pausedBefore(const KLINE_CONTROLLER* c, uint32_t stamp) {
  if (c->state != ISO14230_RECEIVING || c->rxCount == 0 || c->echoRest != 0) return false;
  return uint64_t{stamp - c->lastStamp} > uint64_t{charUs(c)} + uint64_t{c->cp.CP_P1Max} * 100u;
}

// A pause on the line has ended the frame under way and a new one begins
// with what came after it. A request held behind the line stays held: the
// line is busy again, and the new frame began before it too.
void newFrameAfterPause(KLINE_CONTROLLER* c) {
  closeFrame(c, endAtPause(c));
  beginFrame(c);
  if (c->held) c->stale = true;
}

// The frame a start of message began has brought no byte within the
// inter-byte time-out: it is over, and a request waiting goes now, behind
// whatever may still be on the line.
void endSilentFrame(KLINE_CONTROLLER* c) {
  cancelTimer();
  frameOver(c, 0);
  if (c->state == ISO14230_SENDING) armEchoTimerBehindFrame(c);
}

// The inter-byte time-out after a start of message without a byte: a
// request waiting goes; without one the frame may still be under way (the
// device hands its bytes over at its end, and an ECU may space them up to
// P1max apart): it is given the longest frame's time at P1max pauses.
void announcedTimeout(uint8_t index, uint32_t) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr || c->state != ISO14230_RECEIVING || c->rxCount != 0) return;
  if (c->held && kbase_bEchoesMarked()) {
    endSilentFrame(c);
    return;
  }
  c->silent = true;
  kbase_vSetTimer(ISO14230_TIMER, bounded(c, frameTime(c)), iso14230_vRxTimeout, 0);
}

void armAnnouncedTimer(KLINE_CONTROLLER* c) {
  c->silent = false;
  kbase_vSetTimer(ISO14230_TIMER, bounded(c, saturated(uint64_t{c->byteTimeout} + kTimerSlack)), announcedTimeout, 0);
}

// The time-out only bounds the wait for the next byte: whether a pause
// ended the frame is told by the bytes' stamps, so it must not fall due
// before a byte in time has been handed over.
void armByteTimer(KLINE_CONTROLLER* c) {
  const uint32_t wait = saturated(uint64_t{c->byteTimeout} + kTimerSlack + kHandOverLag);
  kbase_vSetTimer(ISO14230_TIMER, bounded(c, wait), iso14230_vRxTimeout, c->rxCount);
}

void echoByte(KLINE_CONTROLLER* c, uint8_t byte) {
  noteTraffic(c);
  if (c->echoIndex < c->txLength && byte == c->tx[c->echoIndex]) kbase_vEchoTold();
  if (c->echoIndex >= c->txLength || byte != c->tx[c->echoIndex]) {
    echoError(c);
    // The rest of our own frame (and whatever met it on the line) is still
    // to come: it is dropped up to the next quiet line, never taken for an
    // ECU's frame. The device may hand that rest back only at its end, so
    // the line counts as quiet only once it has had the time.
    const uint32_t rest = echoTime(c);
    c->txLength = 0;
    c->echoIndex = 0;
    beginFrame(c);
    c->stale = true;
    c->expected = -1;
    c->echoRest = rest;
    kbase_vSetTimer(ISO14230_TIMER, quietTime(c), iso14230_vRxTimeout, 0);
    return;
  }
  c->echoIndex += 1;
  if (c->echoIndex < c->txLength) {
    armEchoTimer(c);
    return;
  }
  // The echo of a frame whose request has ended confirms nothing of the
  // next request's: it only starts the wait for the answer still owed.
  queue(c, c->requestType != 0 ? ISO14230_EVENT_TYPE_TXDONE : ISO14230_EVENT_TYPE_ENDED_TXDONE);
  c->txLength = 0;
  c->echoIndex = 0;
  goIdle(c);
  releaseQueued(c);
}

void receiveByte(KLINE_CONTROLLER* c, uint8_t byte) {
  c->lastStamp = kbase_ulLineStamp();
  noteTraffic(c);
  if (c->rxCount < ISO14230_RX_SIZE) {
    c->rx[c->rxCount++] = byte;
  } else {
    c->overflow = true;
  }
  if (c->expected == 0) c->expected = iso14230_GetMsgLength(c, c->rx, c->rxCount);
  if (c->expected > 0 && c->rxCount >= static_cast<uint32_t>(c->expected)) {
    frameWhole(c);
    return;
  }
  armByteTimer(c);
}

uint8_t headerFormat(const KLINE_CONTROLLER* c) {
  if (c->cp.CP_HeaderFormatKW != 0) return c->cp.CP_HeaderFormatKW;
  if (c->cp.CP_InitializationSettings == 2 && c->requestType == ISO14230_REQ_START_COMM) return 4;
  if (c->keyBytes[0] == 0 && c->keyBytes[1] == 0) return 0;
  const int32_t keyword =
      c->cp.CP_KLineProtocolVariant == kObdVariant ? kKeywordObd : iso14230_DecodeKeyBytes(c->keyBytes);
  if (keyword < 0) return 0;
  switch (keyword & 0x0F) {
    case 0: case 11: case 15: return 5;
    case 5: return 1;
    case 6: return 3;
    case 7: return 2;
    case 9: case 13: return 4;
    case 10: case 14: return 6;
    default: return 0;
  }
}

}  // namespace

void iso14230_vInit() {
  for (uint32_t i = 0; i < KBASE_CONTROLLER_COUNT; ++i) {
    KLINE_CONTROLLER& c = g_controllers[i];
    c.events.clear();
    std::memset(c.tx, 0, sizeof c.tx);
    std::memset(c.rx, 0, sizeof c.rx);
    std::memset(&c.cp, 0, sizeof c.cp);
    c.index = i;
    std::snprintf(c.name, sizeof c.name, "iso14230_%u", static_cast<unsigned>(i));
    c.state = ISO14230_STOPPED;
    c.requestType = 0;
    c.echoIndex = c.txLength = c.rxCount = 0;
    c.expected = 0;
    c.overflow = false;
    c.byteTimeout = 0;
    c.keyBytes[0] = c.keyBytes[1] = 0;
    c.iso9141Form = 0;
    c.stale = c.held = c.silent = false;
    c.heldType = 0;
    c.echoRest = 0;
    c.lastStamp = 0;
    c.lastTrafficMs = 0;
    c.queuedData.clear();
    c.queuedType = 0;
  }
}

KLINE_CONTROLLER* iso14230_GetChannel(uint32_t index) {
  return index < KBASE_CONTROLLER_COUNT ? &g_controllers[index] : nullptr;
}

void iso14230_vFlushEvents(KLINE_CONTROLLER* c) {
  if (c != nullptr) c->events.clear();
}

uint32_t iso14230_BitsPerCharacter(uint16_t f) {
  return 9u + (f % 3 != 0 ? 1u : 0u) + (f / 3u) % 2u + f / 6u;
}

int32_t iso14230_DecodeKeyBytes(const uint8_t* keys) {
  if (__builtin_parity(keys[0]) == 0 || __builtin_parity(keys[1]) == 0) return -1;
  return (keys[1] & 0x7F) * 128 + (keys[0] & 0x7F);
}

bool iso14230_IsKwp2000Keyword(int32_t k) {
  if (k < 2000 || k > 2031) return false;
  if ((k >= 2001 && k <= 2004) || (k >= 2016 && k <= 2020)) return false;
  return k != 2008 && k != 2012 && k != 2024 && k != 2028;
}

bool iso14230_bCheckKeyBytes(const KLINE_CONTROLLER* c, const uint8_t* keys) {
  const int32_t k = iso14230_DecodeKeyBytes(keys);
  if (c->cp.CP_KLineProtocolVariant != kObdVariant) return iso14230_IsKwp2000Keyword(k);
  return k == kKeyword9141a || k == kKeywordObd || k == 2027 || k == 2029 || k == 2031 || k == kKeyword9141b;
}

int32_t iso14230_GetPidDataLength(uint8_t p) {
  switch (p) {
    case 0x00: case 0x01: case 0x20: case 0x40: case 0x41: case 0x4F: case 0x50: case 0x60:
    case 0x80: case 0xA0: case 0xC0: case 0xE0:
      return 4;
    case 0x04: case 0x05: case 0x0A: case 0x0B: case 0x12: case 0x13: case 0x33: case 0x51: case 0x52:
      return 1;
    case 0x02: case 0x03: case 0x0C: case 0x10: case 0x11: case 0x31: case 0x32: case 0x4D: case 0x4E:
    case 0x53: case 0x54:
      return 2;
    default:
      break;
  }
  if ((p >= 0x24 && p <= 0x2B) || (p >= 0x34 && p <= 0x3B)) return 4;
  if ((p >= 0x0D && p <= 0x0F) || (p >= 0x1C && p <= 0x1F) || (p >= 0x2C && p <= 0x30) ||
      (p >= 0x45 && p <= 0x4C))
    return 1;
  if ((p >= 0x14 && p <= 0x1B) || (p >= 0x21 && p <= 0x23) || (p >= 0x3C && p <= 0x3F) ||
      (p >= 0x42 && p <= 0x44))
    return 2;
  return -1;
}

int32_t iso14230_GetObdMsgLength(const uint8_t* payload, uint32_t count) {
  if (count < 1) return 0;
  const uint8_t s = payload[0];
  switch (s) {
    case 0x01: case 0x06: case 0x09: return 2;
    case 0x02: case 0x05: return 3;
    case 0x03: case 0x04: case 0x07: case 0x44: return 1;
    case 0x08: case 0x43: case 0x46: case 0x47: case 0x48: return 7;
    case 0x41: case 0x42: case 0x45: case 0x49: break;
    default: return -1;
  }
  if (count < 2) return 0;
  const uint8_t p = payload[1];
  if (s == 0x45) return p % 0x20 == 0 ? 7 : (p >= 1 && p <= 3) ? 4 : 6;
  if (s == 0x49) return (p % 0x20 == 0 || (p & 1) != 0) ? 7 : 3;
  const int32_t d = iso14230_GetPidDataLength(p);
  if (d < 0) return -1;
  return (s == 0x41 ? 2 : 3) + d;
}

int32_t iso14230_GetMsgLength(const KLINE_CONTROLLER* c, const uint8_t* b, uint32_t count) {
  if (c->iso9141Form != 0) {
    if (count < 3) return 0;
    const bool header = (b[0] == 0x68 && b[1] == 0x6A && b[2] == 0xF1) || (b[0] == 0x48 && b[1] == 0x6B);
    if (!header) return -1;
    // "Not yet" and "unknown" must stay what they are: only a known
    // payload length gains the header and the checksum.
    const int32_t payload = iso14230_GetObdMsgLength(b + 3, count - 3);
    return payload > 0 ? payload + 4 : payload;
  }
  if (count < 1) return 0;
  const uint8_t f = b[0];
  if ((f & 0x3F) != 0) return (f & 0x3F) + ((f & 0xC0) != 0 ? 4 : 2);
  if ((f & 0xC0) != 0) return count < 4 ? 0 : b[3] + 5;
  return count < 2 ? 0 : b[1] + 3;
}

int32_t iso14230_BuildFrame(KLINE_CONTROLLER* c, const uint8_t* data, uint32_t n) {
  if (n > 255) return -14;
  uint32_t length = n;
  if (c->cp.CP_FillerByteHandling == 1 && n < c->cp.CP_FillerByteLength) length = c->cp.CP_FillerByteLength;
  const bool func = functional(c);
  const uint8_t target = func ? c->cp.CP_FuncReqTargetAddr : c->cp.CP_PhysReqTargetAddr;
  const uint8_t source = c->cp.CP_TesterSourceAddress;
  uint32_t pos = 0;
  if (c->iso9141Form != 0) {
    c->tx[pos++] = func ? c->cp.CP_IsoFuncHeaderByte : c->cp.CP_IsoPhysHeaderByte;
    c->tx[pos++] = target;
    c->tx[pos++] = source;
  } else {
    const uint8_t h = headerFormat(c);
    const uint8_t a = func ? 0xC0 : 0x80;
    const uint8_t l = static_cast<uint8_t>(length);
    int32_t f = -1;  // -1: no header
    switch (h) {
      case 0: case 5: f = length <= 63 ? (a | l) : a; break;
      case 1: if (length > 63) return -14; f = l; break;
      case 2: f = length <= 63 ? l : 0; break;
      case 3: f = 0; break;
      case 4: if (length > 63) return -14; f = a | l; break;
      case 6: f = a; break;
      case 7: return -5;
      case 8: break;
      default: return -22;
    }
    if (f >= 0) {
      c->tx[pos++] = static_cast<uint8_t>(f);
      if ((f & 0x80) != 0) {
        c->tx[pos++] = target;
        c->tx[pos++] = source;
      }
      if ((f & 0x3F) == 0) c->tx[pos++] = l;
    }
  }
  if (n > 0) std::memcpy(c->tx + pos, data, n);
  pos += n;
  for (uint32_t i = n; i < length; ++i) c->tx[pos++] = c->cp.CP_FillerByte;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < pos; ++i) sum = static_cast<uint8_t>(sum + c->tx[i]);
  c->tx[pos++] = sum;
  c->txLength = pos;
  return static_cast<int32_t>(pos);
}

int32_t iso14230_Request(int32_t type, KLINE_CONTROLLER* c, uint8_t length, const uint8_t* data) {
  if (c == nullptr) return -22;
  // A frame that a start of message began and that has brought no byte
  // within the inter-byte time-out holds no request back.
  // Only where the mark tells the echo from the ECU's bytes: on any other
  // device the frame's bytes may still come before our echo, and ours
  // waits until they are in or the frame's longest time is over.
  const bool behindSilentFrame =
      c->state == ISO14230_RECEIVING && c->silent && c->rxCount == 0 && !c->held && kbase_bEchoesMarked();
  if (behindSilentFrame) endSilentFrame(c);
  if (c->state == ISO14230_RECEIVING && type != ISO14230_REQ_START_COMM && length > 0 && data != nullptr && !c->held) {
    // A frame is on the line: ours waits until it is over. The frame began
    // before this request, so it is no answer to it.
    const int32_t r = iso14230_BuildFrame(c, data, length);
    if (r < 0) return r;
    c->stale = true;
    c->held = true;
    c->heldType = type;
    return 0;
  }
  const bool dataRequest = type != ISO14230_REQ_START_COMM && length > 0 && data != nullptr && !c->held;
  if (dataRequest && c->state == ISO14230_SENDING && c->queuedData.empty()) {
    // The frame of a request that has ended still goes out: ours follows
    // once its echo is in.
    c->queuedData.assign(data, data + length);
    c->queuedType = type;
    return 0;
  }
  if (!(c->state == ISO14230_IDLE || (c->state == ISO14230_STOPPED && type == ISO14230_REQ_START_COMM))) return -16;
  c->requestType = type;
  if (length > 0 && data != nullptr) {
    const int32_t r = iso14230_BuildFrame(c, data, length);
    if (r < 0) return r;
  } else {
    c->txLength = 0;
  }
  if (type == ISO14230_REQ_START_COMM) {
    c->keyBytes[0] = c->keyBytes[1] = 0;
    c->iso9141Form = 0;
    switch (c->cp.CP_InitializationSettings) {
      case 1: {
        c->state = ISO14230_INITIALISING;
        const uint8_t address = c->cp.CP_RequestAddrMode == 1 ? c->cp.CP_5BaudAddressPhys : c->cp.CP_5BaudAddressFunc;
        const int32_t r = kbase_5BaudAndSync(c->cp.CP_5BaudMode, iso14230_vInitDone, address);
        if (r != 0) queueError(c, ISO14230_ERR_INIT);
        return r;
      }
      case 2:
        c->state = ISO14230_INITIALISING;
        kbase_RequestFastInit(iso14230_vFastInitDone);
        return 0;
      case 3:
        kbase_vSaveRestoreBaudrate(0);
        goIdle(c);
        sendOrConfirm(c);
        return 0;
      default:
        return -22;
    }
  }
  if (c->txLength > 0) {
    const int32_t sent = send(c);
    if (behindSilentFrame && c->state == ISO14230_SENDING) armEchoTimerBehindFrame(c);
    return sent;
  }
  if (type == ISO14230_REQ_STOP_COMM && c->state == ISO14230_IDLE) {
    // The engine waits for the confirmation of every request it handed
    // over; a stop without a frame is confirmed at once.
    c->state = ISO14230_STOPPED;
    queue(c, ISO14230_EVENT_TYPE_TXDONE);
    return 0;
  }
  return -22;
}

bool iso14230_bRequestEnded(KLINE_CONTROLLER* c) {
  if (c == nullptr) return false;
  c->queuedData.clear();  // queued for the ComPrimitive that ended
  if (c->held) {
    c->held = false;
    c->txLength = 0;
    return false;
  }
  if (c->state == ISO14230_SENDING) c->requestType = 0;  // its echo confirms nothing now
  return true;
}

void iso14230_vCalcByteTimeout(KLINE_CONTROLLER* c) {
  const uint32_t baud = kbase_GetBaudrate();
  if (baud == 0) return;  // no rate known: keep the previous time-out
  KLINE_BUS_PARAMS bus{};
  kbase_vGetBusParams(static_cast<uint8_t>(c->index), &bus);
  const uint64_t charUs = 1000000ull * iso14230_BitsPerCharacter(bus.lineSetting) / baud;
  c->byteTimeout = saturated(charUs / 100 + c->cp.CP_P1Max);
}

void iso14230_vSetComParams(KLINE_CONTROLLER* c) {
  if (c == nullptr) return;
  kbase_vSetP4Min(c->cp.CP_P4Min);
  kbase_SetInitParams(c->cp.CP_TIdle / 10, c->cp.CP_TInil / 10, c->cp.CP_TWup / 10, c->cp.CP_W1 / 10,
                      c->cp.CP_W2 / 10, c->cp.CP_W3 / 10, c->cp.CP_W4 / 10);
  iso14230_vCalcByteTimeout(c);
}

void iso14230_vClose(KLINE_CONTROLLER* c) {
  cancelTimer();
  kbase_close();
  if (c == nullptr) return;
  c->state = ISO14230_STOPPED;
  c->txLength = c->echoIndex = c->rxCount = 0;
  c->stale = c->held = c->silent = false;
  c->queuedData.clear();
  iso14230_vFlushEvents(c);
}

void iso14230_vRxByte(uint8_t index, uint8_t byte) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr) return;
  cancelTimer();
  switch (c->state) {
    case ISO14230_SENDING:
      // Only a device that marks its echoes tells them from ECU bytes by the
      // mark; on any other the bytes are compared.
      if (kbase_bEchoesMarked() && kbase_bReceivedByte()) {
        // An ECU frame that began before ours comes before our echo: it
        // answers none of our requests, and our frame waits behind it.
        armEchoTimer(c);
        return;
      }
      echoByte(c, byte);
      return;
    case ISO14230_IDLE:
      beginFrame(c);
      if (c->held) c->stale = true;  // it began before the held request went out
      receiveByte(c, byte);
      return;
    case ISO14230_RECEIVING:
      if (pausedBefore(c, kbase_ulLineStamp())) newFrameAfterPause(c);
      receiveByte(c, byte);
      if (c->state == ISO14230_RECEIVING && c->echoRest > c->byteTimeout) {
        kbase_vSetTimer(ISO14230_TIMER, quietTime(c), iso14230_vRxTimeout, c->rxCount);
      }
      return;
    default:
      return;
  }
}

void iso14230_vRxTimeout(uint8_t index, uint32_t count) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr || c->state != ISO14230_RECEIVING || count != c->rxCount) return;
  // A start of message that brought nothing in a frame's longest time was
  // no frame: nobody's error.
  frameOver(c, c->rxCount == 0 ? 0 : endAtPause(c));
}

void iso14230_vInitDone(uint8_t index, int32_t result) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr || c->state != ISO14230_INITIALISING) return;
  if (result >= 1 && result <= 3) {
    const bool obd = c->cp.CP_KLineProtocolVariant == kObdVariant;
    if (obd) {
      KLINE_BUS_PARAMS bus{};
      kbase_vGetBusParams(static_cast<uint8_t>(c->index), &bus);
      if (bus.baudrate != 0) kbase_SetBaudrate(bus.baudrate);
    }
    const uint8_t keys[2] = {kbase.keyBytes[0], kbase.keyBytes[1]};
    if (!iso14230_bCheckKeyBytes(c, keys)) {
      queueError(c, ISO14230_ERR_KEY_BYTES);
      c->state = ISO14230_STOPPED;
      return;
    }
    c->keyBytes[0] = keys[0];
    c->keyBytes[1] = keys[1];
    queue(c, ISO14230_EVENT_TYPE_COMMSTARTED, 0, keys, 2);
    iso14230_vCalcByteTimeout(c);
    const int32_t keyword = iso14230_DecodeKeyBytes(keys);
    if (obd && (keyword == kKeyword9141a || keyword == kKeyword9141b)) c->iso9141Form = 1;
    sendOrConfirm(c);
    return;
  }
  uint16_t code = ISO14230_ERR_INIT;
  if (result == 4) code = ISO14230_ERR_INIT_4;
  else if (result == 5 || result == 6) code = ISO14230_ERR_INIT_5_6;
  else if (result == 7 || result == 9) code = ISO14230_ERR_INIT_7_9;
  c->state = ISO14230_STOPPED;
  queueError(c, code);
}

void iso14230_vFastInitDone(uint8_t index, int32_t) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr || c->state != ISO14230_INITIALISING) return;
  sendOrConfirm(c);
}

void iso14230_vLineEvent(uint8_t index, int32_t code) {
  KLINE_CONTROLLER* c = iso14230_GetChannel(index);
  if (c == nullptr) return;
  if (code == KBASE_EVENT_START_OF_MESSAGE) {
    // The line is busy from the frame's first byte on, though the device
    // hands the bytes over only at its end. A request waits for them only
    // for the inter-byte time-out: a start of message that brings no byte
    // holds it no longer, and the device puts it on the line after
    // whatever is still on it.
    if (c->state == ISO14230_IDLE) {
      beginFrame(c);
      if (c->held) c->stale = true;
      armAnnouncedTimer(c);
    } else if (c->state == ISO14230_RECEIVING && c->rxCount == 0) {
      armAnnouncedTimer(c);  // the frame announced before brought nothing
    } else if (c->state == ISO14230_RECEIVING && pausedBefore(c, kbase_ulLineStamp())) {
      newFrameAfterPause(c);
      armAnnouncedTimer(c);
    } else if (c->state == ISO14230_RECEIVING) {
      // More bytes of the frame may be on the line within the inter-byte
      // time; the device hands them over only when they end.
      kbase_vSetTimer(ISO14230_TIMER, restTime(c), iso14230_vRxTimeout, c->rxCount);
    } else if (c->state == ISO14230_SENDING) {
      // A frame that began before ours: no answer starts here, and our
      // frame goes on the line after it.
      if (c->echoIndex == 0) armEchoTimerBehindFrame(c);
      return;
    }
    queue(c, ISO14230_EVENT_TYPE_START_OF_MSG);
  } else if (c->state > ISO14230_INITIALISING) {
    cancelTimer();
    queueError(c, ISO14230_ERR_INIT);
    goIdle(c);
  }
}

const char* ISO14230_GetEventTypeName(uint32_t type) {
  switch (type) {
    case ISO14230_EVENT_TYPE_NONE: return "ISO14230_EVENT_TYPE_NONE";
    case ISO14230_EVENT_TYPE_RESULT: return "ISO14230_EVENT_TYPE_RESULT";
    case ISO14230_EVENT_TYPE_ERROR: return "ISO14230_EVENT_TYPE_ERROR";
    case ISO14230_EVENT_TYPE_IDLE: return "ISO14230_EVENT_TYPE_IDLE";
    case ISO14230_EVENT_TYPE_TXDONE: return "ISO14230_EVENT_TYPE_TXDONE";
    case ISO14230_EVENT_TYPE_START_OF_MSG: return "ISO14230_EVENT_TYPE_START_OF_MSG";
    case ISO14230_EVENT_TYPE_COMMSTARTED: return "ISO14230_EVENT_TYPE_COMMSTARTED";
    case ISO14230_EVENT_TYPE_ENDED_TXDONE: return "ISO14230_EVENT_TYPE_ENDED_TXDONE";
    default: return "unknown";
  }
}
