// The generic half of the CAN controller layer: reference counting, the
// transmit ring and its confirmation, receive routing, bus-parameter
// book-keeping and the identifier locks. The device half (activation, the
// controller task and the application of bus parameters) is in can_j2534.cpp.
#include "protocol_server/controller/can_controller.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/timer.h"

// Shared state of the whole layer. A channel's controllerNumber is the index into this table, with
// CAN_BOTH_CONTROLLERS as the one special value.
CAN_CONTROLLER can_aController[CAN_CONTROLLER_COUNT];

namespace {

constexpr uint8_t kLockBuses = 3;
// 64 words of 32 bits give one bit to each of the 2048 identifiers from 0 to 0x7FF.
constexpr uint32_t kLockWords = 64;
uint32_t lockBitmap[kLockBuses][kLockWords];

constexpr uint32_t kHandlerTypes = 16;
// Both tables are indexed by channel type. A null entry means that no layer has registered for
// that type, and the frame or confirmation is dropped for it.
CAN_IND_HANDLER indHandler[kHandlerTypes];
CAN_CON_HANDLER conHandler[kHandlerTypes];

// More receivers of one frame than this cannot arise from the link table
// (a few entries per open link); beyond it the rest are dropped with a log.
constexpr int kMaxTargets = 256;

uint32_t nextIndex(uint32_t index) { return (index + 1) % CAN_RING_SIZE; }

// Puts the first byte highest whatever the byte order of the host: 00 00 07 E8 becomes 0x7E8.
uint32_t readBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// An 11-bit and a 29-bit frame with equal numbers and data are different
// frames on the bus, so the identifier's format is part of the comparison.
bool sameFrame(const CAN_FRAME& a, const CAN_FRAME& b) {
  // The XOR leaves a bit set only where the two flag words differ, so masking it with the 29-bit
  // flag ignores differences in the other flags, such as the mark. The lengths are compared before
  // the data, which keeps memcmp to bytes that both frames have.
  return a.identifier == b.identifier && ((a.flags ^ b.flags) & CAN_FLAG_29BIT) == 0 && a.length == b.length &&
         std::memcmp(a.data, b.data, a.length) == 0;
}

// The handler types the controller passes frames to: ISO 15765, TP2.0, raw
// CAN, TP1.6, KW1281 on TP1.6. Monitor and K-line channels get nothing.
bool dispatchable(uint32_t type) { return type == 1 || type == 2 || type == 3 || type == 5 || type == 7; }

// Reads one 36-byte entry: the length word at offset 8 in host byte order, the identifier mask at
// 12, the data mask at 16, the identifier pattern at 24 and the data pattern at 28. memcpy is used
// for the length because the entry need not be aligned.
void convertFilter(const uint8_t* entry, CAN_FILTER* filter) {
  uint32_t lengthWord;
  std::memcpy(&lengthWord, entry + 8, sizeof lengthWord);
  // The length word counts the four identifier bytes too: 6 gives two data bytes, 12 gives eight.
  // Anything below 4 becomes 0, where a plain unsigned subtraction would wrap to a huge number.
  uint32_t length = lengthWord < 4 ? 0 : lengthWord - 4;
  // A filter message carries at most 8 data bytes behind its identifier.
  filter->length = length > 8 ? 8 : length;
  filter->idMask = readBigEndian32(entry + 12);
  std::memcpy(filter->dataMask, entry + 16, 8);
  filter->idPattern = readBigEndian32(entry + 24);
  std::memcpy(filter->dataPattern, entry + 28, 8);
}

// A node without filters takes every frame. Otherwise at least one pass filter must match and no
// block filter may, so a node with block filters alone takes nothing, and a block match outweighs
// a pass match.
bool nodeTakes(const CAN_FILTER_NODE* node, const CAN_FRAME* frame) {
  if (node->passCount == 0 && node->blockCount == 0) return true;
  bool passed = false;
  for (uint32_t i = 0; i < node->passCount && !passed; ++i) passed = can_bFilterMatch(&node->pass[i], frame);
  if (!passed) return false;
  for (uint32_t i = 0; i < node->blockCount; ++i) {
    if (can_bFilterMatch(&node->block[i], frame)) return false;
  }
  return true;
}

void recordOnMonitor(const CAN_CONTROLLER* controller, const CAN_FRAME* frame, uint8_t direction) {
  if (controller->monitor != nullptr && controller->monitorRecord != nullptr) {
    controller->monitorRecord(frame->identifier, frame->data, frame->length, direction, controller->index,
                              frame->flags, frame->timestamp);
  }
}

// Frees the lists before it clears the rest, so it works on a controller that has been in use as
// well as on a fresh one. It sets the reference count to 0 without calling can_Activate.
void resetController(CAN_CONTROLLER* controller, uint8_t index) {
  controller->name = index == 0 ? "Can1" : "Can2";
  controller->index = index;
  while (controller->rxIds != nullptr) {
    CAN_RXID_NODE* node = controller->rxIds;
    controller->rxIds = node->next;
    delete node;
  }
  while (controller->filters != nullptr) {
    // A filter node and its filters share one raw allocation made in can_bRegisterFilters, so it
    // goes back through operator delete and not through a delete expression.
    CAN_FILTER_NODE* node = controller->filters;
    controller->filters = node->next;
    ::operator delete(node);
  }
  controller->monitor = nullptr;
  controller->monitorRecord = nullptr;
  controller->baudDetectOwner = nullptr;
  controller->currentBaudrate = 0;
  can_vResetRing(controller);
  controller->stopRetry = 0;
  controller->refCount = 0;
  controller->deviceChannel = CAN_NO_DEVICE_CHANNEL;
  std::memset(&controller->requested, 0, sizeof controller->requested);
  std::memset(&controller->applied, 0, sizeof controller->applied);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------

void can_vDefaultBusParams(CAN_BUS_PARAMS* params) {
  // Clearing first leaves the flags, the candidate list and the CAN FD data rate at zero; with a
  // requested data rate of zero can_ubDataReq does not set the bit-rate switch flag.
  std::memset(params, 0, sizeof *params);
  params->baudrate = CAN_CONNECT_BAUDRATE;
  params->samplePoint = 80;
  params->sjw = 15;
  params->fdSamplePoint = 80;
  params->fdSjw = 15;
}

// Brings the layer to its starting state and returns 0. The reset of each controller comes before
// setBusParams because it clears both parameter sets. A later call also drops references,
// registered identifiers, filters and locks that are still held.
uint8_t can_vInitBusParams() {
  CAN_BUS_PARAMS defaults;
  can_vDefaultBusParams(&defaults);
  for (uint8_t i = 0; i < CAN_CONTROLLER_COUNT; ++i) {
    resetController(&can_aController[i], i);
    setBusParams(&can_aController[i], &defaults);
  }
  std::memset(lockBitmap, 0, sizeof lockBitmap);
  return 0;
}

// The first reference activates the controller and later ones are only counted. The count goes up
// after can_Activate, which therefore still finds it at 0. The result tells only whether the index
// was in range.
bool can_bInitInternal(uint8_t index) {
  if (index > 1) {
    LOG_Printf(LOG_ubLogSwitch, "can_bInitInternal: ch_can(%d) out of range (0..%d)", index, 1);
    return false;
  }
  CAN_CONTROLLER* controller = &can_aController[index];
  if (controller->refCount == 0) can_Activate(controller, 1);
  ++controller->refCount;
  return true;
}

// Mirrors can_bInitInternal: the last reference deactivates the controller while the count still
// stands at 1. A surplus call leaves the count at 0 and returns true, so the unsigned count cannot
// wrap.
bool can_bDeinitInternal(uint8_t index) {
  if (index > 1) {
    LOG_Printf(LOG_ubLogSwitch, "can_bDeinitInternal: ch_can(%d) out of range (0..%d)", index, 1);
    return false;
  }
  CAN_CONTROLLER* controller = &can_aController[index];
  if (controller->refCount == 0) return true;
  if (controller->refCount == 1) can_Activate(controller, 0);
  --controller->refCount;
  return true;
}

bool can_bInit(PROT_CHANNEL* channel) {
  if (channel->controllerNumber == CAN_BOTH_CONTROLLERS) {
    // Both results are stored before they are combined; writing the calls into the && would skip
    // the second controller when the first fails.
    bool first = can_bInitInternal(0);
    bool second = can_bInitInternal(1);
    return first && second;
  }
  return can_bInitInternal(channel->controllerNumber);
}

bool can_bDeinit(PROT_CHANNEL* channel) {
  if (channel->controllerNumber == CAN_BOTH_CONTROLLERS) {
    bool first = can_bDeinitInternal(0);
    bool second = can_bDeinitInternal(1);
    return first && second;
  }
  return can_bDeinitInternal(channel->controllerNumber);
}

// Takes one reference on each controller, which one can_bDeinitInternal call per controller gives
// back.
bool can_bInitAll() {
  for (uint8_t i = 0; i < CAN_CONTROLLER_COUNT; ++i) {
    CAN_CONTROLLER* controller = &can_aController[i];
    if (controller->refCount == 0) can_Activate(controller, 1);
    ++controller->refCount;
  }
  return true;
}

// A channel on both controllers is resolved to the first one, so its frames, identifiers and
// filters are handled there alone. Null comes back for a null channel or a number out of range,
// and callers must test for it.
CAN_CONTROLLER* can_pChannelController(const PROT_CHANNEL* channel) {
  if (channel == nullptr) return nullptr;
  uint8_t number = channel->controllerNumber;
  if (number == CAN_BOTH_CONTROLLERS) number = 0;
  if (number >= CAN_CONTROLLER_COUNT) return nullptr;
  return &can_aController[number];
}

// Has to run before the channel's memory is released. It searches all controllers, not just the
// channel's own, and removes each pointer to it, so that no later echo, received frame or monitor
// record is handed to a channel that is gone.
void can_vChannelDestroyed(PROT_CHANNEL* channel) {
  if (channel == nullptr) return;
  for (CAN_CONTROLLER& controller : can_aController) {
    // The range covers entries waiting for an echo and entries not sent yet. They stay in the ring
    // without an owner, so the frames still go out and their echoes still find a match.
    for (uint32_t i = controller.confirmIndex; i != controller.writeIndex; i = nextIndex(i)) {
      if (controller.ring[i].owner == channel) {
        controller.ring[i].owner = nullptr;
        controller.ring[i].channelType = CAN_TYPE_NO_CONFIRMATION;
      }
    }
    // The loop holds the pointer that leads to the node, so the head and a node in the middle are
    // unlinked alike. It moves on only when nothing was removed, because after a removal the same
    // pointer already leads to the next node.
    for (CAN_RXID_NODE** link = &controller.rxIds; *link != nullptr;) {
      CAN_RXID_NODE* node = *link;
      if (node->channel == channel) {
        *link = node->next;
        delete node;
      } else {
        link = &node->next;
      }
    }
    for (CAN_FILTER_NODE** link = &controller.filters; *link != nullptr;) {
      CAN_FILTER_NODE* node = *link;
      if (node->channel == channel) {
        *link = node->next;
        ::operator delete(node);
      } else {
        link = &node->next;
      }
    }
    if (controller.monitor == channel) {
      controller.monitor = nullptr;
      controller.monitorRecord = nullptr;
    }
    if (controller.baudDetectOwner == channel) controller.baudDetectOwner = nullptr;
  }
}

// ---- Transmission -----------------------------------------------------------

uint32_t can_ulOutstanding(const CAN_CONTROLLER* controller) {
  // Adding the ring size keeps the unsigned difference from wrapping once the write index has
  // started over. In a ring of 8, write 1 and confirm 6 give (1 + 8 - 6) % 8 = 3 entries.
  return (controller->writeIndex + CAN_RING_SIZE - controller->confirmIndex) % CAN_RING_SIZE;
}

// Queues one frame and returns 0, or returns 1 when it is refused. In ring order confirmIndex
// comes first, then sendIndex, then writeIndex: entries between the first two are sent and wait
// for their echo, those between the last two are still to be sent.
uint8_t can_ubDataReq(uint8_t extended, uint32_t type, uint8_t mark, uint32_t identifier,
                      const uint8_t* data, uint8_t length, PROT_CHANNEL* channel,
                      uint8_t noConfirmation, uint8_t canFd) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return 1;
  if (length > CAN_MAX_DATA) {
    LOG_Printf(LOG_ubLogSwitch, "%s: can_ubDataReq: frame of %d bytes refused", controller->name, length);
    return 1;
  }
  // One place stays unused, because equal write and confirm indices already mean an empty ring.
  if (can_ulOutstanding(controller) >= CAN_RING_SIZE - 1) {
    LOG_Printf(LOG_ubLogSwitch, "%s: can_ubDataReq: transmit ring full, frame 0x%lx refused",
               controller->name, static_cast<unsigned long>(identifier));
    return 1;
  }
  uint32_t index = controller->writeIndex;
  CAN_FRAME& entry = controller->ring[index];
  // An empty frame skips the copy, so data may be null when the length is 0.
  if (length > 0) std::memcpy(entry.data, data, length);
  entry.length = length;
  entry.identifier = identifier;
  entry.timestamp = 0;
  entry.deviceTime = 0;
  entry.flags = extended ? CAN_FLAG_29BIT : 0;
  if (mark) entry.flags |= CAN_FLAG_MARK;
#if ZV_WITH_CANFD
  if (canFd) {
    entry.flags |= CAN_FLAG_FD;
    // This looks at the requested parameters, not the applied ones. Without a data rate the frame
    // stays at the nominal rate throughout.
    if (controller->requested.fdBaudrate > 0) entry.flags |= CAN_FLAG_BRS;
  }
#else
  (void)canFd;
#endif
  // The type stored here selects the confirmation handler in can_vHandleTxDone when the echo
  // arrives.
  entry.channelType = noConfirmation ? CAN_TYPE_NO_CONFIRMATION : type;
  entry.owner = channel;
  controller->sentAt[index] = 0;
  // Moving the write index is what hands the entry to can_pNextToSend, so it comes after all
  // fields are filled in.
  controller->writeIndex = nextIndex(index);
  return 0;
}

void can_StopTxErrRetry(PROT_CHANNEL* channel) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller != nullptr) controller->stopRetry = 1;
}

// Only looks at the next frame. Until can_vMarkSent moves the send index, repeated calls return
// the same entry; null means that nothing waits to be sent.
CAN_FRAME* can_pNextToSend(CAN_CONTROLLER* controller) {
  if (controller->sendIndex == controller->writeIndex) return nullptr;
  return &controller->ring[controller->sendIndex];
}

namespace {

// Takes a sent entry out of the ring once it waits for no echo any more
// (confirmed, refused by the device, or given up): the sent entries before
// it move up one place each, so that the ring holds only the frames still
// to be sent or confirmed, in the order they were sent. A lost echo then
// holds its own entry and no other.
void removeSent(CAN_CONTROLLER* controller, uint32_t index) {
  // With sent entries A, B, C in places 4, 5, 6, removing B copies A to place 5, clears place 4
  // and sets the confirm index to 5, which leaves A and C in order. The index must lie in the sent
  // part, or the loop would shift entries that are not waiting.
  for (uint32_t i = index; i != controller->confirmIndex;) {
    const uint32_t before = (i + CAN_RING_SIZE - 1) % CAN_RING_SIZE;
    controller->ring[i] = controller->ring[before];
    controller->sentAt[i] = controller->sentAt[before];
    i = before;
  }
  controller->ring[controller->confirmIndex].owner = nullptr;
  controller->ring[controller->confirmIndex].channelType = CAN_TYPE_NO_CONFIRMATION;
  controller->confirmIndex = nextIndex(controller->confirmIndex);
}

}  // namespace

// To be called only after can_pNextToSend has returned an entry. The send index moves first, as
// removeSent advances the confirm index, which could otherwise overtake it. A frame that gets no
// echo leaves the ring here without a confirmation to its owner.
void can_vMarkSent(CAN_CONTROLLER* controller, uint32_t now, bool willEcho) {
  const uint32_t index = controller->sendIndex;
  controller->sentAt[index] = now;
  controller->sendIndex = nextIndex(index);
  if (!willEcho) removeSent(controller, index);
}

// Drops waiting and unconfirmed frames alike, without telling their owners.
void can_vResetRing(CAN_CONTROLLER* controller) {
  controller->writeIndex = 0;
  controller->sendIndex = 0;
  controller->confirmIndex = 0;
  for (uint32_t i = 0; i < CAN_RING_SIZE; ++i) {
    controller->ring[i].owner = nullptr;
    controller->ring[i].channelType = CAN_TYPE_NO_CONFIRMATION;
    controller->sentAt[i] = 0;
  }
}

// The search stops at the send index, so an equal frame that is still to be sent cannot be
// confirmed too early. If 0x700 and then 0x100 were sent and the echo of 0x100 comes first, 0x100
// is confirmed and 0x700 goes on waiting. An echo without a match is logged and changes nothing in
// the ring.
void can_vHandleEcho(CAN_CONTROLLER* controller, const CAN_FRAME* echo) {
  // A device with several transmit buffers sends its waiting frames by
  // identifier, so echoes come in bus order, not in write order: an echo
  // confirms the oldest sent entry it equals, wherever that entry stands.
  // The entries before it keep waiting for their own echoes.
  for (uint32_t i = controller->confirmIndex; i != controller->sendIndex; i = nextIndex(i)) {
    if (!sameFrame(controller->ring[i], *echo)) continue;
    // The handler may queue frames into the ring; it works on a copy so that
    // a new frame can take the freed entry.
    CAN_FRAME confirmed = controller->ring[i];
    // The entry was queued with both times at 0; the echo supplies the real ones for the handler
    // and the monitor.
    confirmed.timestamp = echo->timestamp;
    confirmed.deviceTime = echo->deviceTime;
    removeSent(controller, i);
    can_vHandleTxDone(controller, &confirmed);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "FATAL: PassThru TxDone Frame is expected send frame!");
}

void can_vCheckEchoTimeout(CAN_CONTROLLER* controller, uint32_t now) {
  if (controller->confirmIndex == controller->sendIndex) return;
  // Entries keep the order they were sent in, so the oldest one waiting is
  // the first to be overdue; its owner is told nothing and ends the
  // transfer by its own confirmation time-out.
  const uint32_t index = controller->confirmIndex;
  // The unsigned difference stays right when the clock wraps: sent at 0xFFFFFFF0 and checked at
  // 0x10 gives 0x20, that is 32 microseconds.
  const uint32_t waited = now - controller->sentAt[index];
  if (waited <= CAN_ECHO_TIMEOUT_US) {
    // An entry that has waited exactly the limit is not overdue yet, hence the extra microsecond.
    // With a limit of 1000 and 400 waited, 601 is noted, which lands at 1001.
    TIMER_vNotePassDue(CAN_ECHO_TIMEOUT_US - waited + 1);
    return;
  }
  LOG_Printf(LOG_ubLogSwitch, "%s: no echo of sent frame 0x%lx, given up", controller->name,
             static_cast<unsigned long>(controller->ring[index].identifier));
  removeSent(controller, index);
  // Each call gives up one entry at most, and the next one may be overdue as well, so another pass
  // is noted as due at once.
  TIMER_vNotePassDue(0);
}

// The range test on the type has to precede the table access. The monitor is served after the
// handler and also when the owner is gone or no handler is registered, so it sees each frame that
// was confirmed by an echo.
void can_vHandleTxDone(CAN_CONTROLLER* controller, CAN_FRAME* entry) {
  uint32_t type = entry->channelType;
  if (entry->owner != nullptr && type < kHandlerTypes && dispatchable(type) && conHandler[type] != nullptr) {
    conHandler[type](entry->owner, entry);
  }
  recordOnMonitor(controller, entry, CAN_DIR_SENT);
}

// ---- Receive routing --------------------------------------------------------

bool can_bFilterMatch(const CAN_FILTER* filter, const CAN_FRAME* frame) {
  // The pattern itself is not masked, so it must have no bits outside the mask. Mask 0x7F8 with
  // pattern 0x7E8 takes 0x7E8 to 0x7EF; mask 0x700 with that pattern takes nothing.
  if ((frame->identifier & filter->idMask) != filter->idPattern) return false;
  // A frame shorter than the filter never matches, which also keeps the loop inside the frame's
  // data. A filter of length 0 tests the identifier alone.
  if (filter->length > frame->length) return false;
  for (uint32_t i = 0; i < filter->length; ++i) {
    if ((frame->data[i] & filter->dataMask[i]) != filter->dataPattern[i]) return false;
  }
  return true;
}

// Filter nodes are served before registered identifiers, and the monitor last. A channel that
// stands in both lists, or in one of them under several types, gets the frame once for each entry.
void can_vHandleRxFrame(CAN_CONTROLLER* controller, const CAN_FRAME* frame) {
  // Handlers change the lists they are routed from (a layer swaps its
  // identifiers when a connection is set up), so the receivers are
  // collected first and served afterwards.
  struct Target {
    PROT_CHANNEL* channel;
    uint8_t type;
  };
  Target targets[kMaxTargets];
  int count = 0;
  bool overflow = false;
  for (const CAN_FILTER_NODE* node = controller->filters; node != nullptr; node = node->next) {
    if (!nodeTakes(node, frame)) continue;
    if (count < kMaxTargets) targets[count++] = {node->channel, node->channelType};
    else overflow = true;
  }
  for (const CAN_RXID_NODE* node = controller->rxIds; node != nullptr; node = node->next) {
    if (node->identifier != frame->identifier) continue;
    if (count < kMaxTargets) targets[count++] = {node->channel, node->channelType};
    else overflow = true;
  }
  if (overflow) {
    LOG_Printf(LOG_ubLogSwitch, "%s: frame 0x%lx has more than %d receivers", controller->name,
               static_cast<unsigned long>(frame->identifier), kMaxTargets);
  }
  for (int i = 0; i < count; ++i) can_vDispatchRx(frame, targets[i].channel, targets[i].type);
  recordOnMonitor(controller, frame, CAN_DIR_RECEIVED);
}

void can_vDispatchRx(const CAN_FRAME* frame, PROT_CHANNEL* channel, uint8_t type) {
  if (channel == nullptr || type >= kHandlerTypes || !dispatchable(type)) return;
  if (indHandler[type] != nullptr) indHandler[type](channel, frame);
}

// A null handler switches its direction off for the type, as both callers test for it. Handlers
// for a type that dispatchable refuses are stored but not reached.
void can_vSetLayerHandlers(uint32_t type, CAN_IND_HANDLER indication, CAN_CON_HANDLER confirmation) {
  if (type >= kHandlerTypes) return;
  indHandler[type] = indication;
  conHandler[type] = confirmation;
}

// ---- Receive lists and filters ----------------------------------------------

bool can_insertRxID(uint8_t type, PROT_CHANNEL* channel, uint32_t identifier) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return false;
  LOG_Printf(LOG_ubLogSwitch, "%s: can_insertRxID,channel=%p,id=%02lX", controller->name,
             static_cast<void*>(channel), static_cast<unsigned long>(identifier));
  // The search for a duplicate ends at the last link, which is where the new node goes, so
  // receivers are served in the order they registered.
  CAN_RXID_NODE** tail = &controller->rxIds;
  for (; *tail != nullptr; tail = &(*tail)->next) {
    const CAN_RXID_NODE* node = *tail;
    // Registering the same entry again succeeds without a second node, so a single can_removeRxID
    // undoes repeated calls.
    if (node->identifier == identifier && node->channelType == type && node->channel == channel) return true;
  }
  auto* node = new (std::nothrow) CAN_RXID_NODE{channel, type, identifier, nullptr};
  if (node == nullptr) return false;
  *tail = node;
  return true;
}

bool can_removeRxID(PROT_CHANNEL* channel, uint8_t type, uint32_t identifier) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return false;
  for (CAN_RXID_NODE** link = &controller->rxIds; *link != nullptr; link = &(*link)->next) {
    CAN_RXID_NODE* node = *link;
    if (node->channel == channel && node->channelType == type && node->identifier == identifier) {
      *link = node->next;
      delete node;
      return true;
    }
  }
  return false;
}

// Removes the channel's identifiers of this type and leaves those it holds under other types. The
// result is 0 in each case, even without a controller.
uint8_t can_removeAllRxID(uint8_t type, PROT_CHANNEL* channel) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return 0;
  LOG_Printf(LOG_ubLogSwitch, "%s: can_removeAllRxID", controller->name);
  for (CAN_RXID_NODE** link = &controller->rxIds; *link != nullptr;) {
    CAN_RXID_NODE* node = *link;
    if (node->channel == channel && node->channelType == type) {
      LOG_Printf(LOG_ubLogSwitch, "%s: ID 0x%lx removed", controller->name,
                 static_cast<unsigned long>(node->identifier));
      *link = node->next;
      delete node;
    } else {
      link = &node->next;
    }
  }
  return 0;
}

// Makes one allocation of the node followed by the pass filters and then the block filters; with
// two pass filters the block filters begin at the third place. The 36-byte entries are converted
// into it, so the caller's arrays are not needed afterwards.
bool can_bRegisterFilters(PROT_CHANNEL* channel, uint8_t type, uint32_t passCount, const uint8_t* pass,
                          uint32_t blockCount, const uint8_t* block) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return false;
  // A null array counts as empty whatever its count says. If both are empty, nodeTakes lets every
  // frame through.
  if (pass == nullptr) passCount = 0;
  if (block == nullptr) blockCount = 0;
  size_t bytes = sizeof(CAN_FILTER_NODE) + (size_t{passCount} + blockCount) * sizeof(CAN_FILTER);
  void* memory = ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return false;
  auto* node = static_cast<CAN_FILTER_NODE*>(memory);
  auto* filters = reinterpret_cast<CAN_FILTER*>(node + 1);
  node->channel = channel;
  node->channelType = type;
  node->passCount = passCount;
  node->pass = filters;
  node->blockCount = blockCount;
  node->block = filters + passCount;
  for (uint32_t i = 0; i < passCount; ++i) convertFilter(pass + i * 36, &node->pass[i]);
  for (uint32_t i = 0; i < blockCount; ++i) convertFilter(block + i * 36, &node->block[i]);
  node->next = controller->filters;
  controller->filters = node;
  return true;
}

// Removes one node per call, the newest first, because registering puts nodes at the head and does
// not replace an older one of the same channel and type.
void can_vUnregisterFilters(PROT_CHANNEL* channel, uint8_t type) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return;
  for (CAN_FILTER_NODE** link = &controller->filters; *link != nullptr; link = &(*link)->next) {
    CAN_FILTER_NODE* node = *link;
    if (node->channel == channel && node->channelType == type) {
      *link = node->next;
      ::operator delete(node);
      return;
    }
  }
}

// ---- Bus monitor hook -------------------------------------------------------

void can_vSetMonitor(uint8_t index, PROT_CHANNEL* monitor, CAN_MONITOR_RECORD record) {
  if (index >= CAN_CONTROLLER_COUNT) return;
  can_aController[index].monitor = monitor;
  // Without a monitor the record function is cleared too, so the two are set or cleared together.
  can_aController[index].monitorRecord = monitor != nullptr ? record : nullptr;
}

// ---- Bus parameters ---------------------------------------------------------

bool can_bBusParamsEqual(const CAN_BUS_PARAMS* a, const CAN_BUS_PARAMS* b) {
  if (a->flags != b->flags || a->baudrate != b->baudrate || a->samplePoint != b->samplePoint ||
      a->sjw != b->sjw || a->option1 != b->option1 || a->candidateCount != b->candidateCount) {
    return false;
  }
  // Both counts are equal at this point; the cut keeps a count above CAN_MAX_CANDIDATES from
  // reading past the arrays.
  uint8_t count = a->candidateCount > CAN_MAX_CANDIDATES ? CAN_MAX_CANDIDATES : a->candidateCount;
  for (uint8_t i = 0; i < count; ++i) {
    if (a->candidates[i] != b->candidates[i]) return false;
  }
#if ZV_WITH_CANFD
  if (a->fdBaudrate != b->fdBaudrate || a->fdSamplePoint != b->fdSamplePoint || a->fdSjw != b->fdSjw) {
    return false;
  }
#endif
  return true;
}

bool can_bSetBusParams(PROT_CHANNEL* channel, const CAN_BUS_PARAMS* params) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return false;
  // A sole user may change the bus freely. With two or more references equal parameters are only
  // noted, while new ones are applied after a warning and so change the bus for the other users
  // too.
  if (controller->refCount < 2) return setBusParams(controller, params) != 0;
  if (can_bBusParamsEqual(params, &controller->applied)) {
    LOG_Printf(LOG_ubLogSwitch,
               "%s: The application tried to set EQUAL can params, but CAN is already in use by %d references",
               controller->name, controller->refCount);
    // The requested set can differ from the applied one, and can_ubDataReq reads its data rate
    // from there.
    controller->requested = *params;
    return true;
  }
  std::printf("%s: Warning: The application tried to set NEW can params, but CAN is already in use by %d further references\n",
              controller->name, controller->refCount - 1);
  std::fflush(stdout);
  LOG_Printf(LOG_ubLogSwitch,
             "%s:  Warning: The application tried to set NEW can params, but CAN is already in use by %d further references",
             controller->name, controller->refCount - 1);
  return setBusParams(controller, params) != 0;
}

// Starts from the applied set so that only the nominal rate changes. It goes straight to
// setBusParams, without the reference check and the warning of can_bSetBusParams.
void can_vChangeBaudrate(PROT_CHANNEL* channel, uint32_t baudrate) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr) return;
  CAN_BUS_PARAMS params = controller->applied;
  params.baudrate = baudrate;
  setBusParams(controller, &params);
}

void can_vSetBaudDetectOwner(PROT_CHANNEL* channel) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller != nullptr) controller->baudDetectOwner = channel;
}

// Works once for each can_vSetBaudDetectOwner call: handing out the rate clears the owner, and the
// next call returns false. Only the baudrate field of params is written.
bool can_bGetDetectedBaudrate(PROT_CHANNEL* channel, CAN_BUS_PARAMS* params) {
  CAN_CONTROLLER* controller = can_pChannelController(channel);
  if (controller == nullptr || controller->baudDetectOwner == nullptr) return false;
  // There is no measurement: the detected rate is the one the device runs.
  uint32_t detected = controller->currentBaudrate != 0 ? controller->currentBaudrate : CAN_CONNECT_BAUDRATE;
  controller->currentBaudrate = detected;
  params->baudrate = detected;
  controller->baudDetectOwner = nullptr;
  return true;
}

// ---- Identifier locks -------------------------------------------------------

bool can_bLockCanId(uint8_t bus, uint32_t identifier) {
  if (bus >= kLockBuses) return false;
  // Identifiers above 0x7FF have no bit in the map. Locking them reports success without recording
  // anything, and can_bIsCanIdLocked reports them as free.
  if (identifier > 0x7FF) return true;
  // For 0x7E8, which is 2024, the word is 63 and the bit is 8, so the mask is 0x100.
  uint32_t word = identifier / 32;
  uint32_t mask = 1u << (identifier % 32);
  if (lockBitmap[bus][word] & mask) return false;
  LOG_Printf(LOG_ubLogSwitch, "locking CAN ID 0x%lx, Index=%d, Mask=0x%08lx", static_cast<unsigned long>(identifier),
             static_cast<int>(word), static_cast<unsigned long>(mask));
  lockBitmap[bus][word] |= mask;
  return true;
}

// No holder is recorded, so this clears the bit whoever set it; only the caller that obtained the
// lock should release it.
void can_vUnlockCanId(uint8_t bus, uint32_t identifier) {
  if (bus >= kLockBuses || identifier > 0x7FF) return;
  LOG_Printf(LOG_ubLogSwitch, "unlocking CAN ID 0x%lx", static_cast<unsigned long>(identifier));
  lockBitmap[bus][identifier / 32] &= ~(1u << (identifier % 32));
}

// False for a bus out of range does not mean that a lock could be had there, since can_bLockCanId
// refuses such a bus.
bool can_bIsCanIdLocked(uint8_t bus, uint32_t identifier) {
  if (bus >= kLockBuses || identifier > 0x7FF) return false;
  return (lockBitmap[bus][identifier / 32] & (1u << (identifier % 32))) != 0;
}
