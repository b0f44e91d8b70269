/*
 * Carries KWP2000 requests from the engine's channels to the ISO 14230 data link and turns the
 * link's events back into results or errors. KWP2000_Request clears old results and sends;
 * KWP2000_vTask drains the event queue through KWP2000_InputCb, which places an answer in a
 * channel's block, where KWP2000_DataInd fetches it. Blocks of one controller share its parameter
 * set, key bytes, stored request and owning link. A channel needs KWP2000_Create and then
 * KWP2000_initKline before it can exchange data. With concatenation on, frames gather in a block
 * until a quiet window or an error releases them.
 */
#include "protocol_server/protocols/kwp2000_kline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_response.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/protocols/kline_owner.h"

namespace {

KWP2000_CONTROLLER g_kwp[KBASE_CONTROLLER_COUNT];
// -1 means closed. KWP2000_initKline stores the controller's index here, and a negative value
// makes KWP2000_SetComParams refuse a set.
int32_t g_lineState[KBASE_CONTROLLER_COUNT] = {-1, -1};
// Counts blocks across the controllers and wraps from 255 to 0, so a sequence number is not unique
// for good.
uint8_t g_sequence = 0;

// Stands in as the response's identifier when no block's addresses matched the frame.
constexpr uint32_t kUridNone = 0xFFFFFFFEu;
constexpr uint8_t kPhysical = 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;  // a P2max without limit
// The pass compares its ends as signed: a window lies within this (us).
constexpr uint64_t kLongestWindowUs = 0x7FFFFFFFu;

// The link type's built-in P2max (100 us): the time a wait that must end
// is given where the client's P2max has no limit.
uint32_t builtInP2Max() {
  // The defaults are loaded on the first call and kept, so later calls cost nothing.
  static const uint32_t value = [] {
    comparam_A163 a{};
    comparam_vLoadDefaults(comparam_setA163, reinterpret_cast<uint8_t*>(&a));
    return static_cast<uint32_t>(a.CP_P2Max);
  }();
  return value;
}

// The link's P2max, where it has no limit the built-in one (100 us).
uint32_t boundedP2Max(FW_LINK* link) {
  const uint32_t p2 = PDU_ulGetApplTimeout(link);
  return p2 == kNoLimit ? builtInP2Max() : p2;
}

#define KLOG(...) LOG_Printf(LOG_ubLogSwitch, __VA_ARGS__)

// `what` follows the controller's name, as in "Result.Data:".
void hexDump(const KWP2000_CONTROLLER* c, const char* what, const uint8_t* data, uint32_t length) {
  char title[64];
  std::snprintf(title, sizeof title, "%s: %s", c->name, what);
  LOG_HexDump(title, data, length);
}

// The channels of the link that holds the line, newest first: a link that
// was refused the line has channels on the controller too.
std::vector<KWP2000_BLOCK*> owned(const KWP2000_CONTROLLER* c) {
  std::vector<KWP2000_BLOCK*> out;
  // Without an owner the list is empty. Code that takes front() or back() therefore relies on an
  // earlier check: KWP2000_InputCb returns on an empty list before it routes anything.
  for (KWP2000_BLOCK* b : c->channels)
    if (c->owner != nullptr && b->ch != nullptr && b->ch->link == c->owner) out.push_back(b);
  return out;
}

bool anyResultReady(const KWP2000_CONTROLLER* c) {
  for (const KWP2000_BLOCK* b : owned(c))
    if (b->resultReady != 0) return true;
  return false;
}

// Ends the loop in KWP2000_vTask: while a result or error waits to be fetched, further events stay
// queued and cannot overwrite it.
bool resultOrErrorPending(const KWP2000_CONTROLLER* c) {
  for (const KWP2000_BLOCK* b : owned(c))
    if (b->resultReady != 0 || b->error != 0) return true;
  return false;
}

// Releases what concatenation has held back. It runs before an error is set too, so frames already
// collected are handed on ahead of that error; blocks without data stay as they are.
void markAllWithData(KWP2000_CONTROLLER* c) {
  for (KWP2000_BLOCK* b : owned(c))
    if (b->responseLength > 0) b->resultReady = 1;
}

void applyBaudrate(KWP2000_CONTROLLER* c, uint32_t baud) {
  if (baud == 0) return;
  // The bus parameters are read back first, so that just the rate changes and the other settings
  // stay. A rate of 0 leaves the line alone.
  KLINE_BUS_PARAMS bus{};
  kbase_vGetBusParams(static_cast<uint8_t>(c->index), &bus);
  bus.baudrate = baud;
  KLine_setBusParams(static_cast<uint8_t>(c->index), &bus);
}

void applyChangeSpeed(KWP2000_BLOCK* b, const uint8_t* data, uint32_t length) {
  if (b->ch == nullptr || b->ch->link == nullptr) return;
  const comparam_ChangeSpeed* cs = PDU_HandleChangeSpeedMessage(b->ch->link, data, length);
  if (cs != nullptr) applyBaudrate(b->controller, cs->CP_ChangeSpeedRate);
}

// Step 7 on: the payload becomes (or joins) the channel's result.
void storeResult(KWP2000_BLOCK* b, const ISO14230_EVENT& e, const uint8_t* payload, uint32_t length,
                 const uint8_t* header, uint8_t headerLength, const uint8_t* trailer) {
  KWP2000_CONTROLLER* c = b->controller;
  // Joining applies to client requests with concatenation enabled. The event of a started
  // communication is stored as a single, finished result even then.
  const bool concat =
      c->clientRequest != 0 && c->cp.CP_EnableConcatenation != 0 && e.type == ISO14230_EVENT_TYPE_RESULT;
  KLOG("%s: KWP2000_HandleResponse%s", c->name, concat ? " with concatenation" : "");
  if (concat && b->responseLength > 0) {
    hexDump(c, "n'th frame:", payload, length);
    // A further frame must repeat the first byte of the stored answer; that byte is dropped and
    // the rest appended. Stored 61 01 AA followed by 61 02 BB gives 61 01 AA 02 BB, length 3 + 3 -
    // 1 = 5. A frame that is empty, starts differently or would fill the buffer to its size is not
    // joined. The length test also keeps length - 1 from wrapping.
    if (length > 0 && payload[0] == b->response[0] && b->responseLength + length - 1 < KWP2000_RESPONSE_SIZE) {
      std::memcpy(b->response + b->responseLength, payload + 1, length - 1);
      b->responseLength = static_cast<uint16_t>(b->responseLength + length - 1);
    }
    return;
  }
  hexDump(c, "1'st frame:", payload, length);
  length = std::min<uint32_t>(length, KWP2000_RESPONSE_SIZE);
  std::memcpy(b->response, payload, length);
  b->responseLength = static_cast<uint16_t>(length);
  b->value = 0;
  b->headerLength = std::min<uint8_t>(headerLength, 4);
  if (header != nullptr) std::memcpy(b->header, header, b->headerLength);
  b->checksum = trailer != nullptr ? *trailer : 0;
  // A single answer can be fetched at once. A joined one is not marked ready yet: the request's
  // timer is cleared, and from here the window in concatWait, or an error, ends the collection.
  if (!concat) {
    b->resultReady = 1;
  } else if (b->ch != nullptr && b->ch->link != nullptr) {
    TIMER_vClear(&b->ch->link->ruw_ApplTimer);
  }
}

void handleResponse(const ISO14230_EVENT& e, uint32_t urid, KWP2000_BLOCK* b) {
  KWP2000_CONTROLLER* c = b->controller;
  KLOG("%s: KWP2000_HandleResponse: URID=0x%lx", c->name, static_cast<unsigned long>(urid));
  b->responseUrid = urid;
  const uint8_t* d = e.data.data();
  const uint32_t n = static_cast<uint32_t>(e.data.size());
  if (e.type == ISO14230_EVENT_TYPE_COMMSTARTED) {
    // The two key bytes choose how later frames are read: decoded values 1032 and 2580 select the
    // fixed form with three header bytes, others the form led by a format byte. With another
    // length, the values that KWP2000_Request reset at StartComm stay.
    if (n == 2) {
      c->keyBytes[0] = d[0];
      c->keyBytes[1] = d[1];
      const int32_t k = iso14230_DecodeKeyBytes(d);
      c->iso9141Form = (k == 1032 || k == 2580) ? 1 : 0;
    }
    PDU_HandleExpectedResponses(b->ch, urid, d, n, &b->acceptance);
    storeResult(b, e, d, n, nullptr, 0, nullptr);
    return;
  }
  uint32_t header = 0;
  uint32_t payload = 0;
  if (c->iso9141Form != 0) {
    // A message that does not even hold its header and checksum is no
    // response of this form.
    if (n < 4) {
      KLOG("%s: KWP2000_HandleResponse: Rejected, DataLen(%d) < HeaderLen(%d)", c->name, int(n), 4);
      return;
    }
    // Three header bytes and one trailing byte are fixed here, so the payload is the rest: a frame
    // of 8 bytes has 4 payload bytes at d[3] to d[6] and its trailer at d[7].
    header = 3;
    payload = n - 4;
  } else {
    if (n == 0) {
      KLOG("%s: KWP2000_HandleResponse: Rejected, DataLen(%d) < HeaderLen(%d)", c->name, 0, 1);
      return;
    }
    const uint8_t f = d[0];
    if ((f & 0xC0) == 0x40) {
      KLOG("%s: KWP2000_HandleResponse: Rejected, Exception Mode (CARB) ", c->name);
      return;
    }
    // The top two bits tell whether address bytes follow, the low six hold the length. 0x83 gives
    // header 3 and payload 3; 0x02 gives header 1 and payload 2. Top bits 01 were turned away
    // above.
    header = (f & 0xC0) == 0 ? 1 : 3;
    payload = f & 0x3F;
    // A length of 0 in the format byte means that a separate length byte follows the header. With
    // 0x80 and d[3] = 5, the header grows to 4 and the payload is 5. The test on n keeps that byte
    // inside the frame.
    if (payload == 0) {
      if (n <= header) {
        KLOG("%s: KWP2000_HandleResponse: Rejected, DataLen(%d) < HeaderLen(%d)", c->name, int(n), int(header + 1));
        return;
      }
      payload = d[header];
      header += 1;
    }
    // Guards the reads below: header and payload must lie wholly inside the frame. Bytes beyond
    // them are allowed, and the first of these is taken as the trailer.
    if (n < header + payload) {
      KLOG("%s: KWP2000_HandleResponse: Rejected, DataLen(%d) < HeaderLen(%d) + PayloadLen(%d)", c->name, int(n),
           int(header), int(payload));
      return;
    }
  }
  const uint8_t* p = d + header;
  const uint8_t* trailer = n > header + payload ? d + header + payload : nullptr;
  // No ComPrimitive runs and an ended one is still owed its answer: this
  // is that answer (or its response pending), for the engine's wait;
  // nothing in it takes effect.
  if (b->ch != nullptr && PDU_bAnswerOwed(b->ch->link)) {
    KLOG("%s: KWP2000_HandleResponse: answer owed to an ended ComPrimitive", c->name);
    PDU_HandleExpectedResponses(b->ch, urid, p, payload, &b->acceptance);
    return;
  }
  applyChangeSpeed(b, p, payload);
  // In this initialisation the key bytes arrive inside the StartComm answer, as C1 and two bytes.
  // Bad ones set an error and store no result. Good ones are kept both here and in the data link,
  // so that the two layers hold the same pair.
  if (c->cp.CP_InitializationSettings == 2 && c->storedType == PDU_COPT_STARTCOMM && c->iso9141Form == 0 &&
      payload == 3 && p[0] == 0xC1) {
    const uint8_t keys[2] = {p[1], p[2]};
    if (!iso14230_IsKwp2000Keyword(iso14230_DecodeKeyBytes(keys))) {
      KLOG("%s: Rejected, bad key bytes: 0x%02x 0x%02x", c->name, keys[0], keys[1]);
      b->error = KWP2000_ERR_KEY_BYTES;
      return;
    }
    c->keyBytes[0] = keys[0];
    c->keyBytes[1] = keys[1];
    KLINE_CONTROLLER* dl = iso14230_GetChannel(c->index);
    if (dl != nullptr) {
      dl->keyBytes[0] = keys[0];
      dl->keyBytes[1] = keys[1];
    }
  }
  // A "response pending" that the link's handling takes is no answer, also
  // to an expected response that accepts anything: the wait goes on (P2*)
  // and the real answer ends the request, never the request after it.
  if (PDU_bIsResponsePending(b->ch, p, payload) && PDU_HandleTPNegativeResponse(b->ch, p, payload, 1) != 0) {
    KLOG("%s: PDU_HandleTPNegativeResponse handled generic NRC response", c->name);
    return;
  }
  const uint8_t match = PDU_HandleExpectedResponses(b->ch, urid, p, payload, &b->acceptance);
  if (match == PDU_MATCH_NONE) {
    if (PDU_HandleTPNegativeResponse(b->ch, p, payload, 1) != 0)
      KLOG("%s: PDU_HandleTPNegativeResponse handled generic NRC response", c->name);
    else
      KLOG("%s: PDU_HandleExpectedResponses supressed response data", c->name);
    return;
  }
  // A speed change announced by the request itself is applied only now, after the matching answer
  // has been received at the old rate.
  if (match == PDU_MATCH_TYPE0 && !c->storedData.empty()) {
    applyChangeSpeed(b, c->storedData.data(), static_cast<uint32_t>(c->storedData.size()));
  }
  // A matched frame may still be a negative response that the link's handling takes. It is then
  // not stored, and the request goes on without a result from this frame.
  if (match == PDU_MATCH_OTHER && PDU_HandleTPNegativeResponse(b->ch, p, payload, 0) != 0) {
    KLOG("%s: PDU_HandleTPNegativeResponse handled response data", c->name);
    return;
  }
  storeResult(b, e, p, payload, d, static_cast<uint8_t>(header), trailer);
}

void routeResponse(KWP2000_CONTROLLER* c, const ISO14230_EVENT& e) {
  const uint8_t* d = e.data.data();
  const size_t n = e.data.size();
  hexDump(c, "Result.Data:", d, static_cast<uint32_t>(n));
  // Addresses can be compared only if the frame carries them: at least three bytes, and either the
  // fixed form or a format byte with its top bit set. Other frames go straight to the newest
  // channel below.
  if (e.type == ISO14230_EVENT_TYPE_RESULT && n >= 3 && (c->iso9141Form != 0 || (d[0] & 0x80) != 0)) {
    // The fixed form compares its whole first byte. Otherwise the length bits are masked off, so
    // 0x83 and 0x85 both compare as 0x80.
    const uint8_t addressing = c->iso9141Form != 0 ? d[0] : static_cast<uint8_t>(d[0] & 0xC0);
    const uint8_t target = d[1];
    const uint8_t source = d[2];
    const bool physical = c->cp.CP_RequestAddrMode == kPhysical;
    for (KWP2000_BLOCK* b : owned(c)) {
      if (KWP2000_bAddressMatch(addressing, b, source, target)) {
        handleResponse(e, b->urid, b);
        return;
      }
      // With physical addressing and CP_AcceptAnySource 0, an answer to a SendRecv from a foreign
      // source ends as an error on this block. Frames collected so far are released first.
      if (physical && source != b->e && c->cp.CP_AcceptAnySource == 0 && c->storedType == PDU_COPT_SENDRECV) {
        markAllWithData(c);
        b->error = KWP2000_ERR_OTHER_SOURCE;
        PDU_vLayerEvent(b->ch, PDU_EVENT_UNPLACED);
        return;
      }
    }
  }
  const std::vector<KWP2000_BLOCK*> list = owned(c);
  KWP2000_BLOCK* first = list.front();
  // A started communication is reported under the identifier of the oldest channel, although its
  // data lands in the block of the newest.
  if (e.type == ISO14230_EVENT_TYPE_COMMSTARTED)
    handleResponse(e, list.back()->urid, first);
  else
    handleResponse(e, kUridNone, first);
}

// State 1 is a running window, 2 an ended one, 0 none. Time is compared as an unsigned difference,
// which holds when the clock wraps: start FFFFFFF0 and now 10 (hex) give 32 us. The window ends
// once more than its length has passed, hence the + 1: with 5000 us and 2000 gone, the next pass
// is due in 3001. State 2 is handled in the same call.
void concatWait(KWP2000_CONTROLLER* c) {
  if (c->concatState == 1) {
    const uint32_t now = TIMER_clock.now;
    const uint32_t window = c->concatDeadline - c->concatStart;
    if (now - c->concatStart > window) {
      c->concatState = 2;
    } else {
      // A window without limit (P2max FFFFFFFF) lies beyond what the pass
      // compares as signed: the rest is bounded, never wrapped into the past.
      TIMER_vNotePassDue(std::min<uint32_t>(window - (now - c->concatStart) + 1, 0x7FFFFFFFu));
    }
  }
  if (c->concatState == 2) {
    c->concatState = 0;
    markAllWithData(c);
  }
}

}  // namespace

void KWP2000_vInit() {
  iso14230_vInit();
  for (uint32_t i = 0; i < KBASE_CONTROLLER_COUNT; ++i) {
    KWP2000_CONTROLLER& c = g_kwp[i];
    // Empties the list but frees no block. Blocks belong to their channels and are deleted in
    // KWP2000_vDestroy, which copes with one that is no longer listed.
    c.channels.clear();
    c.storedData.clear();
    std::memset(&c.cp, 0, sizeof c.cp);
    c.index = i;
    std::snprintf(c.name, sizeof c.name, "kwp2000_KLine_%u", static_cast<unsigned>(i));
    g_lineState[i] = -1;
    c.lineState = &g_lineState[i];
    c.concatState = 0;
    c.concatDeadline = c.concatStart = 0;
    c.keyBytes[0] = c.keyBytes[1] = 0;
    c.clientRequest = c.startIndicated = 0;
    c.iso9141Form = 0;
    c.storedType = 0;
    c.owner = nullptr;
  }
}

void KWP2000_vExit() {
  for (KWP2000_CONTROLLER& c : g_kwp) {
    c.storedData.clear();
    c.storedData.shrink_to_fit();
    iso14230_vFlushEvents(iso14230_GetChannel(c.index));
  }
}

KWP2000_CONTROLLER* KWP2000_pController(uint32_t index) {
  return index < KBASE_CONTROLLER_COUNT ? &g_kwp[index] : nullptr;
}

KWP2000_BLOCK* KWP2000_pBlock(PROT_CHANNEL* ch) {
  return ch != nullptr ? static_cast<KWP2000_BLOCK*>(ch->controlBlock) : nullptr;
}

// A channel that already has a block keeps it, and 0 is returned. On -1 the channel is left
// without a block, which the other entry points take as nothing to do.
int32_t KWP2000_Create(PROT_CHANNEL* ch) {
  if (ch->controlBlock != nullptr) return 0;
  if (ch->controllerNumber >= KBASE_CONTROLLER_COUNT) {
    std::printf("KWP2000_Create: channel->controlerNumber out of range: %d\n", ch->controllerNumber);
    std::fflush(stdout);
    return -1;
  }
  auto* b = new (std::nothrow) KWP2000_BLOCK{};
  if (b == nullptr) return -1;
  b->ch = ch;
  b->controller = &g_kwp[ch->controllerNumber];
  b->sequence = g_sequence++;
  ch->controlBlock = b;
  // Inserting at the front is what makes the list run newest first, as owned() and its callers
  // expect.
  b->controller->channels.insert(b->controller->channels.begin(), b);
  return 0;
}

void KWP2000_vDestroy(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return;
  auto& list = b->controller->channels;
  auto it = std::find(list.begin(), list.end(), b);
  if (it == list.end()) {
    std::fprintf(stderr, "KWP2000_DelChannel: protChannel 0x%p not registered at controller 0x%p\n",
                 static_cast<void*>(ch), static_cast<void*>(b->controller));
  } else {
    list.erase(it);
  }
  // The block is freed even if it was not in the list. Clearing the pointer makes a second call
  // harmless.
  delete b;
  ch->controlBlock = nullptr;
}

int32_t KWP2000_SetComParams(PROT_CHANNEL* ch, const comparam_K88* set) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  // While the line is closed the set is not kept for later: the caller gets 0 and has to send it
  // again after opening.
  if (b == nullptr || set == nullptr || *b->controller->lineState < 0) return 0;
  KWP2000_CONTROLLER* c = b->controller;
  // The set exists twice, here for routing and joining and in the data link for its own work. Both
  // copies must be replaced together, and before the data link is told to apply them.
  c->cp = *set;
  KLINE_CONTROLLER* dl = iso14230_GetChannel(c->index);
  dl->cp = *set;
  iso14230_vSetComParams(dl);
  return 1;
}

void KWP2000_SetURID(const uint8_t* entry, PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr || entry == nullptr) return;
  // The identifier is stored high byte first: 12 34 56 78 becomes 0x12345678. The entry must hold
  // 8 bytes.
  b->urid = (uint32_t{entry[0]} << 24) | (uint32_t{entry[1]} << 16) | (uint32_t{entry[2]} << 8) | entry[3];
  b->e = entry[4];
  b->m1 = entry[5];
  b->t = entry[6];
  b->m2 = entry[7];
}

bool KWP2000_initKline(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return false;
  KWP2000_CONTROLLER* c = b->controller;
  KLOG("%s: KWP2000_initKline", c->name);
  c->concatState = 0;
  // The K-line base serves controller 0 only, and one link at a time.
  if (c->index != 0 || !KLINE_bClaim(ch->link)) {
    KLOG("%s: KWP2000_initKline:open(%s) failed: %d", c->name, c->index != 0 ? "no such K-line" : "K-line in use", -1);
    return false;
  }
  // The line is claimed before it is opened, so a failed open has to release the claim; otherwise
  // the line would stay taken by a link that cannot use it.
  const int32_t r = kbase_open();
  if (r != 0) {
    KLOG("%s: KWP2000_initKline:open(%s) failed: %d", c->name, "ISO9141", static_cast<int>(r));
    KLINE_vRelease(ch->link);
    return false;
  }
  c->owner = ch->link;
  KLINE_CONTROLLER* dl = iso14230_GetChannel(c->index);
  // Events left from an earlier use are dropped before the line counts as open, so that the new
  // owner does not receive them.
  dl->state = ISO14230_STOPPED;
  iso14230_vFlushEvents(dl);
  *c->lineState = static_cast<int32_t>(c->index);
  // Until the client sends a set the link's defaults apply.
  if (ch->link != nullptr && ch->link->transport != nullptr) {
    c->cp = ch->link->transport->k88;
    dl->cp = c->cp;
  }
  kbase_vSetByteCallbacks(iso14230_vRxByte, iso14230_vLineEvent);
  const KLINE_BUS_PARAMS bus{10400, 6, 1};
  KLine_setBusParams(static_cast<uint8_t>(c->index), &bus);
  // The inter-byte time-out (P1max) of the defaults, also for a client that
  // never sends a set.
  iso14230_vCalcByteTimeout(dl);
  return true;
}

bool KWP2000_deinitKline(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return false;
  KWP2000_CONTROLLER* c = b->controller;
  KLOG("KWP2000_deinitKline");
  KLOG("%s: KWP2000_deinitKline", c->name);
  // Only the link that holds the line closes it; a channel of another link still gets true. The
  // byte callbacks go first, so no byte reaches the data link while it closes.
  if (*c->lineState >= 0 && c->owner == ch->link) {
    kbase_vSetByteCallbacks(nullptr, nullptr);
    iso14230_vClose(iso14230_GetChannel(c->index));
    *c->lineState = -1;
    c->owner = nullptr;
    KLINE_vRelease(ch->link);
  }
  c->concatState = 0;
  return true;
}

bool KWP2000_Request(PROT_CHANNEL* ch, uint8_t type, const uint8_t* data, uint32_t length, uint8_t clientRequest) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return false;
  KWP2000_CONTROLLER* c = b->controller;
  KLOG("%s: KWP2000_Request type=%s", c->name, PDU_GetCopTypeName(type));
  if (data != nullptr && length > 0) hexDump(c, "KWP2000_Request:", data, std::min<uint32_t>(length, 255));
  c->concatState = 0;
  c->clientRequest = clientRequest;
  c->startIndicated = 0;
  // The blocks of all channels on this controller are cleared, not just this one's, so that an old
  // answer or error cannot pass for the outcome of the new request.
  for (KWP2000_BLOCK* other : c->channels) {
    other->responseLength = 0;
    other->error = 0;
    other->resultReady = 0;
    other->acceptance = 0;
  }
  // The data link carries at most 255 bytes: a longer request is refused,
  // never sent cut short.
  if (length > 255) {
    b->error = KWP2000_ERR_REQUEST;
    return false;
  }
  if (type == PDU_COPT_STARTCOMM) {
    c->keyBytes[0] = c->keyBytes[1] = 0;
    c->iso9141Form = 0;
    // The five-baud start carries no data. Setting the length to 0 here also leaves the stored
    // request empty further down.
    if (c->cp.CP_InitializationSettings == 1 && length > 0) {
      KLOG("%s: KWP2000_Request: sending data with STARTCOMM 5 baud init not supported", c->name);
      length = 0;
    }
  }
  // Type and data are kept before sending because the handling of the answer reads them: for the
  // key byte check, the foreign source check, a speed change and the set-up's time limit.
  c->storedType = type;
  if (length > 0 && data != nullptr)
    c->storedData.assign(data, data + length);
  else
    c->storedData.clear();
  const int32_t r = iso14230_Request(type, iso14230_GetChannel(c->index), static_cast<uint8_t>(length),
                                     length > 0 ? data : nullptr);
  // A refused request is reported twice: by the return value here and as an error that
  // KWP2000_DataInd later fetches.
  if (r != 0) {
    b->error = KWP2000_ERR_REQUEST;
    return false;
  }
  return true;
}

bool KWP2000_bResultPending(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  // Answers for the whole owning link: a result in another of its channels counts as well.
  return b != nullptr && anyResultReady(b->controller);
}

void KWP2000_vDropOwner(PROT_CHANNEL* ch) {
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  // A channel of a link that does not hold the line must not disturb the exchange of the one that
  // does.
  if (b == nullptr || ch->link == nullptr || b->controller->owner != ch->link) return;
  KWP2000_CONTROLLER* c = b->controller;
  c->concatState = 0;
  for (KWP2000_BLOCK* other : c->channels) {
    other->responseLength = 0;
    other->error = 0;
    other->resultReady = 0;
  }
  // Its results and errors still queued are dropped; the line's own events
  // stay, and no wait of its blocks the next ComPrimitive's time-out.
  KLINE_CONTROLLER* dl = iso14230_GetChannel(c->index);
  std::erase_if(dl->events, [](const ISO14230_EVENT& e) {
    return e.type == ISO14230_EVENT_TYPE_RESULT || e.type == ISO14230_EVENT_TYPE_ERROR;
  });
  PDU_vUnblockApplTimer(ch);
  // A frame of its request still held behind the line never went out:
  // nothing is owed to it.
  if (!iso14230_bRequestEnded(dl)) PDU_vForgetOwedAnswer(ch->link);
}

// Length above 0 is a result, -1 an error, 0 nothing to fetch or an empty result. Fetching clears
// the mark, so an outcome is seen once. An error is held back while a block of the owning link
// still has a result. The bytes stay in the block's response buffer; just its length is reset.
void KWP2000_DataInd(PROT_CHANNEL* ch, int32_t* length, int32_t* value, uint16_t* error) {
  *length = 0;
  *error = 0;
  *value = -1;
  KWP2000_BLOCK* b = KWP2000_pBlock(ch);
  if (b == nullptr) return;
  KWP2000_CONTROLLER* c = b->controller;
  if (b->resultReady != 0) {
    hexDump(c, "KWP2000_DataInd:", b->response, b->responseLength);
    *length = b->responseLength;
    *value = static_cast<int32_t>(b->value);
    b->responseLength = 0;
    b->resultReady = 0;
  } else if (b->error != 0 && !anyResultReady(c)) {
    KLOG("%s: KWP2000_DataInd: Error=%d", c->name, b->error);
    *length = -1;
    *error = b->error;
    b->error = 0;
  }
}

bool KWP2000_bAddressMatch(uint8_t a, const KWP2000_BLOCK* b, uint8_t s, uint8_t t) {
  const KWP2000_CONTROLLER* c = b->controller;
  // The target is compared with t only if the addressing equals m1 and m1 differs from m2;
  // otherwise it must be the tester's own address. With m1 C0 and m2 80 (hex), a C0 frame is
  // checked against t and an 80 frame against CP_TesterSourceAddress.
  const uint8_t expected = (a == b->m1 && a != b->m2) ? b->t : c->cp.CP_TesterSourceAddress;
  if (t != expected) return false;
  return s == b->e || (c->cp.CP_RequestAddrMode == kPhysical && c->cp.CP_AcceptAnySource == 1);
}

void KWP2000_InputCb(KWP2000_CONTROLLER* c) {
  KLINE_CONTROLLER* dl = iso14230_GetChannel(c->index);
  if (dl->events.empty()) return;
  // The event is taken out before the owner is looked up. Without an owner it is simply dropped,
  // so the loop in KWP2000_vTask still comes to its end.
  ISO14230_EVENT e = std::move(dl->events.front());
  dl->events.pop_front();
  KLOG("%s: KWP2000_InputCb %s", c->name, ISO14230_GetEventTypeName(e.type));
  const std::vector<KWP2000_BLOCK*> list = owned(c);
  if (list.empty()) return;
  KWP2000_BLOCK* first = list.front();
  switch (e.type) {
    case ISO14230_EVENT_TYPE_RESULT:
    case ISO14230_EVENT_TYPE_COMMSTARTED:
      routeResponse(c, e);
      break;
    case ISO14230_EVENT_TYPE_ERROR:
      KLOG("%s: KWP2000_InputCb ExtraErrorCode=%d", c->name, e.error);
      if (PDU_bAnswerOwed(first->ch->link)) {
        // A broken frame while an ended ComPrimitive's answer is awaited is
        // nobody's error: the wait goes on.
        KLOG("%s: KWP2000_InputCb error dropped: an answer is owed", c->name);
        break;
      }
      if (PDU_bInP3PauseBeforeRequest(first->ch->link)) {
        // The line broke before the next request went out (a broken tail
        // behind the last answer): no error of that request, which goes.
        KLOG("%s: KWP2000_InputCb error dropped: before the request", c->name);
        break;
      }
      markAllWithData(c);
      first->error = e.error;
      PDU_vLayerEvent(first->ch, PDU_EVENT_UNPLACED);
      break;
    case ISO14230_EVENT_TYPE_IDLE:
      PDU_vUnblockApplTimer(first->ch);
      if (c->cp.CP_EnableConcatenation != 0) {
        // The collection waits P2max for a further frame: a collection
        // whose frames have come ends, also where P2max has no limit.
        c->concatState = 1;
        c->concatStart = TIMER_clock.now;
        // P2max counts 100 us steps, so 250 gives a window of 25000 us. The product is formed in
        // 64 bits because it can exceed 32, and is then capped. The deadline itself may wrap;
        // concatWait uses just its distance from the start.
        const uint64_t window = std::min<uint64_t>(100ull * boundedP2Max(first->ch->link), kLongestWindowUs);
        c->concatDeadline = c->concatStart + static_cast<uint32_t>(window);
      }
      break;
    case ISO14230_EVENT_TYPE_TXDONE:
      PDU_vLayerEvent(first->ch, PDU_EVENT_CONFIRMED);
      PDU_HandleTPDataCon(first->ch, first->value);
      // A set-up never waits without bound: the answer to the StartComm's
      // frame is awaited at most the built-in P2max where P2max has none.
      if (c->storedType == PDU_COPT_STARTCOMM && PDU_ulGetApplTimeout(first->ch->link) == kNoLimit &&
          first->ch->link->MsgSent == MSG_REQUEST) {
        TIMER_vStart(&first->ch->link->ruw_ApplTimer, builtInP2Max());
      }
      break;
    // Only the confirmation is passed on. Unlike the case above, no PDU_HandleTPDataCon follows
    // and no time limit for a set-up is started.
    case ISO14230_EVENT_TYPE_ENDED_TXDONE:
      PDU_vLayerEvent(first->ch, PDU_EVENT_CONFIRMED);
      break;
    case ISO14230_EVENT_TYPE_START_OF_MSG:
      // The request's timer must not run out in the middle of an arriving frame; the idle event
      // releases it again. With concatenation the running window stops as well, and just the first
      // frame of a collection is indicated as a start.
      PDU_vBlockApplTimer(first->ch);
      if (c->startIndicated == 0) PDU_vStartMsgIndication(first->ch, 0, 0);
      if (c->cp.CP_EnableConcatenation != 0) {
        c->concatState = 0;
        c->startIndicated = 1;
      }
      break;
    default:
      KLOG("%s: KWP2000_InputCb unsupported event code %d\n", c->name, static_cast<int>(e.type));
      break;
  }
}

void KWP2000_vTask() {
  KWP2000_CONTROLLER* c = &g_kwp[0];
  // Controller 0 suffices, as KWP2000_initKline refuses others. An expired window is closed before
  // events are taken: its result then stops the loop below, and a late frame waits in the queue
  // instead of joining a finished answer.
  concatWait(c);
  KLINE_CONTROLLER* dl = iso14230_GetChannel(0);
  while (!dl->events.empty() && !resultOrErrorPending(c)) KWP2000_InputCb(c);
}
