// Engine start and end, link reset, link open and close with resource
// reservation, and the protocol channels of a link.
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/server_msg.h"

namespace {

// Takes the links in PDU_links through building, opening, use and closing, and frees them when the
// engine ends. PDU_vInit builds the records and starts the layers; PDU_vOpenLink resets a link,
// reserves its controller, marks it ONLINE and calls PDU_vOpen to set up reception; PDU_vCloseLink
// takes this back. Protocol and hardware work runs through two operation tables, one chosen by
// link type and one for the controllers, in which an entry may be null. rub_Status steers the
// closing path: PDU_vClose does nothing on an OFFLINE link, so the status has to change last.
const PDU_LAYER_OPS* opsOf(const FW_LINK* link) { return PDU_pLayerOps(link->linkType); }

const PDU_CONTROLLER_OPS* controller() { return PDU_pControllerOps(); }

PROT_CHANNEL* channelAt(FW_LINK* link, int32_t i) {
  return static_cast<PROT_CHANNEL*>(array_list_get(link->channels, i));
}

int32_t channelCount(FW_LINK* link) {
  return link->channels != nullptr ? array_list_size(link->channels) : 0;
}

// Any status other than OFFLINE counts as open, so a link in COMMUNICATION is as open as one that
// is merely ONLINE.
bool isOpen(const FW_LINK* link) { return link->rub_Status != OFFLINE; }

bool isCanType(LINK_TYPE t) {
  return t == LINK_TYPE_ISO15765 || t == LINK_TYPE_TP20 || t == LINK_TYPE_RAW_CAN ||
         t == LINK_TYPE_TP16 || t == LINK_TYPE_KW1281_TP16;
}

// The monitor links that reserve CAN controllers.
bool isCanMonitor(const FW_LINK* link) {
  return link->linkNumber == 382 || link->linkNumber == 383;
}

bool isKLineType(LINK_TYPE t) {
  return t == LINK_TYPE_KWP2000_KLINE || t == LINK_TYPE_KW1281_KLINE;
}

// The default record copied into every link at engine start. Built on first
// use; it lives until the process ends, after the link table is gone.
const FW_LINK& defaultLink() {
  static const FW_LINK record;
  return record;
}

// Skips PDU_vSetLinkStatus when nothing changes, so resetting or closing a link that is already
// OFFLINE does not run a status change again.
void setStatus(FW_LINK* link, LINK_STATUS status) {
  if (link->rub_Status != status) PDU_vSetLinkStatus(link, status);
}

// The pointers and lengths are cleared along with the memory because both PDU_vInitLink and
// PDU_vDeinitLink call this, often one after the other; the second delete[] then acts on null and
// does nothing.
void freeUridCopies(FW_LINK* link) {
  delete[] link->uridCopy;
  link->uridCopy = nullptr;
  link->uridCopyLength = 0;
  delete[] link->uridCopyBackup;
  link->uridCopyBackup = nullptr;
  link->uridCopyBackupLength = 0;
}

// Fills the gap with the last entry instead of shifting, so the list has no fixed order. Removing
// 4 from {4, 7, 9} lowers the count to 2 and moves 9 to the front, leaving {9, 7}. A number that
// is not listed changes nothing.
void removeFromOpenList(int32_t linkNumber) {
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    if (PDU_openLinks[i] == linkNumber) {
      PDU_openLinks[i] = PDU_openLinks[--PDU_openLinkCount];
      return;
    }
  }
}

// Keeps each link number in the list at most once, which is what lets removeFromOpenList stop at
// its first match.
void addToOpenList(int32_t linkNumber) {
  for (int32_t i = 0; i < PDU_openLinkCount; ++i) {
    if (PDU_openLinks[i] == linkNumber) return;
  }
  if (PDU_openLinkCount < PDU_LINK_COUNT) {
    PDU_openLinks[PDU_openLinkCount++] = static_cast<uint16_t>(linkNumber);
  }
}

void resetCopState(FW_LINK* link) {
  link->rub_CopType = 0;
  link->commState = 1;
  TIMER_vClear(&link->delayTimer);
  TIMER_vClear(&link->negRespCompletionTimer);
  TIMER_vClear(&link->cyclicRespTimer);
  TIMER_vClear(&link->ruw_ApplTimer);
  PDU_vOwedWaitAtOpen(link);
  link->negRespType = 0;
  TIMER_vStart(&link->testerPresentTimer, 0);
  link->testerPresentExpiryLogged = 0;
  link->lastCounter = 0;
  PDU_vInitP3Timer(link);
  link->MsgSent = 0;
  link->requestMode = 1;
}

// Drops everything a former run left on the link: queued messages, cyclic slots, received data,
// cycle counters and the request copy. It also zeroes rawMode and filterMode, so PDU_vOpenLink
// must set these two after the reset and not before it.
void clearExecution(FW_LINK* link) {
  link->sendtype = 0;
  link->testerPresentValue = 0;
  link->hCop = PDU_HCOP_NONE;
  link->numReceiveCycles = 0;
  link->numReceiveCyclesCopy = 0;
  link->cntReceiveCycles = 0;
  link->numSendCycles = 0;
  link->cntSendCycles = 0;
  PDU_vReleaseQueue(link);
  PDU_vReleaseCyclicSlots(link);
  PDU_vReleaseReceiveList(link);
  link->repeat = 0;
  link->suppressPosResp = 0;
  link->restore = 0;
  link->requestConfirmed = 0;
  link->kept = 0;
  link->previousCopSendMode = 0;
  TIMER_vClear(&link->kw1281StartTimer);
  link->testerPresentByte = 0;
  link->comParamOption[0] = 0;
  link->comParamOption[1] = 0;
  link->maxNumberOfRequestRepetitions = 0;
  link->rawMode = 0;
  link->filterMode = 0;
  // Only the counts are reset. Old entries stay in the arrays but are out of reach, because the
  // searches and the filter registration go by the count.
  link->uridType1.count = 0;
  link->uridType2.count = 0;
  link->applTimerStarted = 0;
  link->counter16 = 0;
  link->requestTimeStamp = PDU_VALUE_NONE;
  link->responseCode = 0xFF;
  PDU_vFreeRequestCopy(link);
}

// A layer without the uniqueResponseId operation counts as having no identifier, as does one that
// answers PDU_HCOP_LINK. PDU_vOpen uses the result to choose between filters and receive
// identifiers.
bool layerHasUrid(FW_LINK* link, PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(link);
  if (ops == nullptr || ops->uniqueResponseId == nullptr) return false;
  return ops->uniqueResponseId(ch) != PDU_HCOP_LINK;
}

// Hands both URID tables of the link to the controller in one call. PDU_vOpen passes type 1 for
// ISO15765 and type 3 for raw CAN, and PDU_vClose has to pass the same number to undo it.
bool registerFilters(FW_LINK* link, PROT_CHANNEL* ch, uint8_t type) {
  const PDU_CONTROLLER_OPS* c = controller();
  if (c == nullptr || c->registerFilters == nullptr) return false;
  return c->registerFilters(ch, type, link->uridType1.count, link->uridType1.entry,
                            link->uridType2.count, link->uridType2.entry);
}

void unregisterFilters(PROT_CHANNEL* ch, uint8_t type) {
  const PDU_CONTROLLER_OPS* c = controller();
  if (c != nullptr && c->unregisterFilters != nullptr) c->unregisterFilters(ch, type);
}

void insertRxIds(FW_LINK* link, PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(link);
  if (ops != nullptr && ops->insertRxIds != nullptr) ops->insertRxIds(ch);
}

void removeRxIds(FW_LINK* link, PROT_CHANNEL* ch) {
  const PDU_LAYER_OPS* ops = opsOf(link);
  if (ops != nullptr && ops->removeRxIds != nullptr) ops->removeRxIds(ch);
}

// Hands the link's sets to a channel's layer, so that the layer's copy is
// what the read-back shows from the link's reset on, also for a client that
// never sends a set. The K-line layers take the link's set when the line is
// opened; their set operation also works the line, so it is not called here.
// A bus monitor starts every opening with its reset values (no periodic
// flush, flush size 512, no controllers) until the client's own set
// arrives, so it is not handed the defaults either.
void handSetsToLayer(FW_LINK* link, PROT_CHANNEL* ch) {
  if (ch == nullptr || isKLineType(link->linkType) || link->linkType == LINK_TYPE_MONITOR) return;
  const PDU_LAYER_OPS* ops = opsOf(link);
  if (ops != nullptr && ops->setComParams != nullptr) ops->setComParams(ch, link);
}

void forEachChannel(FW_LINK* link, void (*fn)(FW_LINK*, PROT_CHANNEL*)) {
  for (int32_t i = 0; i < channelCount(link); ++i) fn(link, channelAt(link, i));
}

// Controller numbers index two-entry tables further down; only 0 and 1
// exist, and FF (both controllers) only where the CAN layer gives it that
// meaning.
bool controllerAllowed(const FW_LINK* link) {
  // Examples: 0 and 1 pass for every link type, 2 is refused for every type, and 0xFF passes for a
  // TP20 link but is refused for a K-line link.
  if (link->controllerNumber <= 1) return true;
  if (link->controllerNumber != 0xFF) return false;
  return isCanType(link->linkType) || isCanMonitor(link);
}

// Runs startup or shutdown for each link type that has an operation table. K-line types are left
// out when the engine is built without K-line, so their operations are not touched in such a
// build.
void startLayers(bool start) {
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) {
    const PDU_LAYER_OPS* ops = PDU_pLayerOps(static_cast<LINK_TYPE>(t));
    if (ops == nullptr) continue;
    if (!kEngineHasKLine && isKLineType(static_cast<LINK_TYPE>(t))) continue;
    if (start && ops->startup != nullptr) ops->startup();
    if (!start && ops->shutdown != nullptr) ops->shutdown();
  }
}

// The record of link n as PDU_vInit leaves it.
void buildRecord(int32_t n) {
  FW_LINK* link = &PDU_links[n];
  // Has to come before the assignment below, which overwrites the whole record and with it
  // whatever the link knows about its group. The assignment frees nothing either, so a record
  // already in use must go through endRecord first, as PDU_vResetLinkRecord does.
  link->LeaveTesterPresentGroup();
  *link = defaultLink();
  link->linkNumber = n;
  TIMER_vClear(&link->delayTimer);
  TIMER_vClear(&link->negRespCompletionTimer);
  TIMER_vClear(&link->cyclicRespTimer);
  TIMER_vClear(&link->testerPresentTimer);
  TIMER_vClear(&link->ruw_ApplTimer);
  TIMER_vClear(&link->p3Timer);
  TIMER_vClear(&link->kw1281StartTimer);
  for (CYCLIC_SLOT& slot : link->cyclic) slot = CYCLIC_SLOT{};
  link->cyclicCount = 0;
  // The channel list owns its channels: removing an entry or deleting the list runs destroyChannel
  // on it. The pending list gets no such function, because it only refers to channels that the
  // other list owns.
  link->channels = new_array_list(array_list_identity, destroyChannel);
  link->pending = new_array_list(array_list_identity, nullptr);
  queue_init(&link->queue);
  link->linkType = PDU_eLinkTypeOf(n);
  CP_vAssignStorage(link);
}

// Closes link n and frees everything its record holds, as PDU_vExit does.
void endRecord(int32_t n) {
  FW_LINK* link = &PDU_links[n];
  // Without a channel list there is no built record here, and nothing to free.
  if (link->channels == nullptr) return;
  // The controller is given back before PDU_vDeinitLink because that call sets the status to
  // OFFLINE, after which isOpen could no longer tell whether the link held a reservation.
  if (isOpen(link)) PDU_unlockResource(n);
  PDU_vDeinitLink(n, 1);
  PDU_vReleaseCyclicSlots(link);
  // A link that was never opened still holds what the dispatcher queued
  // for it; taking a link offline releases only the messages of open links.
  PDU_vReleaseQueue(link);
  PDU_vReleaseReceiveList(link);
  PDU_vFreeRequestCopy(link);
  // The pending list goes first, so it never refers to channels that have already been destroyed.
  delete_array_list(&link->pending);
  delete_array_list(&link->channels);
}

}  // namespace

// ---- Channels ---------------------------------------------------------------

PROT_CHANNEL* createChannel(int32_t linkNumber) {
  // The link number is used as an index without a check, so the caller must pass one from 0 to
  // PDU_LINK_COUNT - 1.
  FW_LINK* link = &PDU_links[linkNumber];
  auto* ch = new (std::nothrow) PROT_CHANNEL{};
  if (ch == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "%d createChannel() failed", linkNumber);
    return nullptr;
  }
  ch->link = link;
  ch->linkNumber = static_cast<uint16_t>(linkNumber);
  ch->controllerNumber = link->controllerNumber;
  // Taken before the channel is appended, so the current count equals the position it will get:
  // with two channels present the new one gets index 2.
  ch->index = channelCount(link);
  const PDU_LAYER_OPS* ops = opsOf(link);
  // A negative result from the layer ends the creation. The channel is not in the list yet, so it
  // is deleted directly and destroyChannel does not run for it.
  if (ops != nullptr && ops->create != nullptr && ops->create(ch) < 0) {
    LOG_Printf(LOG_ubLogSwitch, "%d createChannel() failed", linkNumber);
    delete ch;
    return nullptr;
  }
  initChannel(ch);
  LOG_Printf(LOG_ubLogSwitch, "%d createChannel(): created protocolChannel %p/%p", linkNumber,
             static_cast<void*>(ch), ch->controlBlock);
  array_list_add_append(link->channels, ch);
  return ch;
}

// Serves new channels and also the default channel that is kept from one opening to the next, so
// every field a former run may have changed is set here again.
void initChannel(PROT_CHANNEL* ch) {
  ch->respTimeStamp = PDU_VALUE_NONE;
  ch->respInfo = PDU_VALUE_NONE;
  ch->resultLength = 0;
  ch->resultOffset = 0;
  ch->rub_SendMsg = SEND_NONE;
  ch->error = 0;
  ch->respSeen = 0;
  std::memset(ch->layerWord, 0, sizeof ch->layerWord);
  if (ch->link == nullptr) return;
  const PDU_LAYER_OPS* ops = opsOf(ch->link);
  if (ops != nullptr && ops->init != nullptr) ops->init(ch);
  // Comes after the layer's init, so that the link's sets are applied last and are not overwritten
  // by what init puts in place.
  handSetsToLayer(ch->link, ch);
}

// The channel list calls this with the address of its entry; an empty entry is ignored. The
// layer's destroy operation and the removal of the receive identifiers run first, while the
// channel and its control block still exist, and the memory is released afterwards.
void destroyChannel(void** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  auto* ch = static_cast<PROT_CHANNEL*>(*slot);
  LOG_Printf(LOG_ubLogSwitch, "%d destroyChannel(): destroy protocolChannel %p/%p", ch->linkNumber,
             static_cast<void*>(ch), ch->controlBlock);
  const PDU_LAYER_OPS* ops = ch->link != nullptr ? opsOf(ch->link) : nullptr;
  if (ops != nullptr && ops->destroy != nullptr) ops->destroy(ch);
  const PDU_CONTROLLER_OPS* c = controller();
  if (c != nullptr && c->removeAllRxID != nullptr && ch->link != nullptr) {
    c->removeAllRxID(static_cast<uint8_t>(ch->link->linkType), ch);
  }
  if (ch->controlBlock != nullptr) {
    // The layer frees its own block if it has an operation for that. Otherwise std::free is used,
    // so a layer without freeBlock must allocate its control block with malloc or a matching
    // function.
    if (ops != nullptr && ops->freeBlock != nullptr) {
      ops->freeBlock(ch->controlBlock);
    } else {
      std::free(ch->controlBlock);
    }
    ch->controlBlock = nullptr;
  }
  delete ch;
  *slot = nullptr;
}

// Keeps entry 0 and removes the rest. With four channels the call gets start 1 and 3, the number
// of extra channels; with one channel or none nothing happens.
void PDU_vDestroyExtraChannels(FW_LINK* link) {
  int32_t n = channelCount(link);
  if (n > 1) array_list_remove_range(link->channels, 1, n - 1);
}

// ---- Engine start and end -----------------------------------------------------

int32_t PDU_vInit(void) {
  LOG_Printf(LOG_ubLogSwitch, "PDU_vInit ENTER...");
  PDU_openLinkCount = 0;
  for (int32_t n = 0; n < PDU_LINK_COUNT; ++n) buildRecord(n);
  startLayers(true);
  const PDU_CONTROLLER_OPS* c = controller();
  if (c != nullptr && c->initBusParams != nullptr) {
    int32_t rc = c->initBusParams();
    if (rc != 0) return rc;
  }
  PDU_ulVersion = PDU_VERSION_RUNNING;
  return 0;
}

// Gives one link the state it has after PDU_vInit, freeing the old contents before the record is
// overwritten. A number outside the table is ignored.
void PDU_vResetLinkRecord(int32_t linkNumber) {
  if (linkNumber < 0 || linkNumber >= PDU_LINK_COUNT) return;
  endRecord(linkNumber);
  buildRecord(linkNumber);
}

void PDU_vRestartLayers(void) {
  startLayers(false);
  startLayers(true);
}

// The links are ended before the layers shut down, because closing a link and destroying its
// channels still call layer and controller operations.
void PDU_vExit(void) {
  for (int32_t n = 0; n < PDU_LINK_COUNT; ++n) endRecord(n);
  PDU_openLinkCount = 0;
  const PDU_CONTROLLER_OPS* c = controller();
  if (c != nullptr && c->deactivateAll != nullptr) c->deactivateAll();
  startLayers(false);
}

// ---- Link reset and offline -----------------------------------------------------

void PDU_vInitLink(int32_t linkNumber) {
  FW_LINK* link = &PDU_links[linkNumber];
  setStatus(link, OFFLINE);
  resetCopState(link);
  PDU_vDestroyExtraChannels(link);
  array_list_clear(link->pending);
  CP_vLoadDefaults(link);
  freeUridCopies(link);
  clearExecution(link);
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  if (ch == nullptr) {
    createChannel(linkNumber);
  } else {
    ch->controllerNumber = link->controllerNumber;
    initChannel(ch);
  }
  uint32_t length = 0;
  const uint8_t* table = CP_pubDefaultUridTable(link->linkType, &length);
  // The default table is passed as a single entry. For ISO15765 and KWP2000 it is therefore
  // accepted only if it is exactly 22 or 8 bytes long.
  if (table != nullptr && length > 0) PDU_SetURID_TABLE(linkNumber, 1, length, table);
}

// Takes a link offline without giving back its controller; PDU_vCloseLink and endRecord do that
// themselves with PDU_unlockResource. The default channel survives, so that call still finds it
// afterwards.
void PDU_vDeinitLink(int32_t linkNumber, uint8_t closeFlag) {
  FW_LINK* link = &PDU_links[linkNumber];
  uint8_t flag = link->linkType == LINK_TYPE_KW1281_TP16 ? 1 : closeFlag;
  if (isOpen(link)) {
    PDU_vOwedWaitAtClose(link);
    TIMER_vClear(&link->delayTimer);
    PDU_vReleaseQueue(link);
    PDU_vReleaseCyclicSlots(link);
    PDU_vReleaseReceiveList(link);
    array_list_clear(link->pending);
    PDU_vDestroyExtraChannels(link);
    // Must run while the status is still open, because PDU_vClose returns at once for an OFFLINE
    // link and the receive identifiers or filters would stay registered.
    PDU_vClose(linkNumber, flag);
    removeFromOpenList(linkNumber);
  } else if ((link->linkType == LINK_TYPE_TP16 && closeFlag != 0) ||
             link->linkType == LINK_TYPE_KW1281_TP16) {
    PDU_vClose(linkNumber, flag);
  }
  setStatus(link, OFFLINE);
  freeUridCopies(link);
}

// ---- Resources ---------------------------------------------------------------

bool PDU_lockResource(FW_LINK* link, const USER_MSG* msg) {
  const uint8_t* d = msg->data;
  uint8_t pin = d[3];
  uint8_t pin2 = d[4];
  LOG_Printf(LOG_ubLogSwitch, "PDU_lockResource: Link=%d, pin=%d, pin2=%d, controlerNumber=%d",
             link->linkNumber, pin, pin2, link->controllerNumber);
  if (link->controllerNumber == 1 && pin == 8 && pin2 == 9) {
    LOG_Printf(LOG_ubLogSwitch, "reject usage of CAN2 for Zelvorn because DoIP is activated");
    return false;
  }
  if (!controllerAllowed(link)) {
    LOG_Printf(LOG_ubLogSwitch, "PDU_lockResource: controller %d is not available for link %d",
               link->controllerNumber, link->linkNumber);
    return false;
  }
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  bool needsController = isCanType(link->linkType) || isCanMonitor(link) ||
                         (kEngineHasKLine && link->linkType == LINK_TYPE_KWP2000_KLINE);
  if (!needsController) return true;
  const PDU_CONTROLLER_OPS* c = controller();
  const bool kline = link->linkType == LINK_TYPE_KWP2000_KLINE;
  // Only the operation that will really be called has to exist: initKline for KWP2000 on K-line,
  // init for the others.
  if (ch == nullptr || c == nullptr || (kline ? c->initKline == nullptr : c->init == nullptr)) {
    LOG_Printf(LOG_ubLogSwitch, "PDU_lockResource: no controller for link %d", link->linkNumber);
    return false;
  }
  if (kline) return c->initKline(ch);
  // Bit 2 of byte 5 works inverted: if it is set, the controller gets option 0, and if it is
  // clear, option 1.
  uint8_t option = (d[5] & 0x04) != 0 ? 0 : 1;
  if (isCanMonitor(link)) {
    if (c->initAll == nullptr || !c->initAll()) return false;
  }
  return c->init(ch, option);
}

void PDU_unlockResource(int32_t linkNumber) {
  FW_LINK* link = &PDU_links[linkNumber];
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  const PDU_CONTROLLER_OPS* c = controller();
  if (ch == nullptr || c == nullptr) return;
  if (link->linkType == LINK_TYPE_KWP2000_KLINE) {
    if (kEngineHasKLine && c->deinitKline != nullptr) c->deinitKline(ch);
    return;
  }
  if ((isCanType(link->linkType) || isCanMonitor(link)) && c->deinit != nullptr) c->deinit(ch);
}

// ---- Open and close ---------------------------------------------------------------

void PDU_vOpenLink(FW_LINK* link, const USER_MSG* msg) {
  uint16_t n = static_cast<uint16_t>(link->linkNumber);
  if (isOpen(link)) {
    PDU_PutUserMsg_ACK(n, PDU_ACK_OK, PDU_HCOP_NONE, PDU_VALUE_NONE);
    return;
  }
  const uint8_t* d = msg->data;
  // Set before PDU_vInitLink, which copies the controller number into the channel that
  // PDU_lockResource then hands to the controller.
  link->controllerNumber = d[6];
  link->reservedValue = PDU_ulReadBigEndian(d + 7, 4);
  link->groupingValue = PDU_ulReadBigEndian(d + 11, 4);
  PDU_vInitLink(link->linkNumber);
  // On refusal the link is still OFFLINE from the reset and not yet in the open list, so the busy
  // acknowledgement is all that is needed here.
  if (!PDU_lockResource(link, msg)) {
    PDU_PutUserMsg_ACK(n, PDU_ACK_RESOURCE_BUSY, PDU_HCOP_NONE, PDU_VALUE_NONE);
    return;
  }
  addToOpenList(link->linkNumber);
  // Byte 5 carries one bit per mode. With 0x03, an ISO15765 link gets filterMode (3 >> 1) & 1 = 1
  // and a raw CAN link gets rawMode 3 & 1 = 1. Both must be set before PDU_vOpen, which chooses
  // the kind of reception by them.
  if (link->linkType == LINK_TYPE_ISO15765) link->filterMode = (d[5] >> 1) & 1;
  if (link->linkType == LINK_TYPE_RAW_CAN) link->rawMode = d[5] & 1;
  PDU_vSetLinkStatus(link, ONLINE);
  PDU_vOpen(link->linkNumber);
  PDU_PutUserMsg_ACK(n, PDU_ACK_OK, PDU_HCOP_NONE, PDU_VALUE_NONE);
}

void PDU_vCloseLink(FW_LINK* link) {
  // Only an open link holds resources; closing a closed link must not give
  // back a controller reference that another link holds.
  bool wasOpen = isOpen(link);
  PDU_vDeinitLink(link->linkNumber, 0);
  if (wasOpen) PDU_unlockResource(link->linkNumber);
  LOG_Printf(LOG_ubLogSwitch, "%d link closed", link->linkNumber);
  PDU_PutUserMsg_ACK(static_cast<uint16_t>(link->linkNumber), PDU_ACK_OK, PDU_HCOP_NONE,
                     PDU_VALUE_NONE);
}

// Sets up reception in the way the link type needs. The result does not decide the
// acknowledgement: a monitor link returns false here, yet PDU_vOpenLink still answers OK.
bool PDU_vOpen(int32_t linkNumber) {
  FW_LINK* link = &PDU_links[linkNumber];
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  switch (link->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_TP20:
      return true;
    case LINK_TYPE_KW1281_TP16:
      // Closing an unconnected channel put the layer back to its built-in
      // sets; the link's sets are the ones it works with.
      handSetsToLayer(link, ch);
      return true;
    case LINK_TYPE_ISO15765:
      // Filters are used only if the mode asks for them, there is a single channel and its layer
      // reports no response identifier. In every other case each channel registers its own receive
      // identifiers.
      if (link->filterMode != 0 && channelCount(link) == 1 && ch != nullptr &&
          !layerHasUrid(link, ch)) {
        registerFilters(link, ch, 1);
      } else {
        forEachChannel(link, insertRxIds);
      }
      return true;
    case LINK_TYPE_RAW_CAN:
      if (ch == nullptr) return true;
      if (link->rawMode != 0) {
        registerFilters(link, ch, 3);
      } else {
        insertRxIds(link, ch);
      }
      return true;
    case LINK_TYPE_MONITOR:
      return false;
    case LINK_TYPE_TP16:
      return isOpen(link);
    case LINK_TYPE_KW1281_KLINE:
      if (kEngineHasKLine && ch != nullptr) {
        const PDU_LAYER_OPS* ops = opsOf(link);
        if (ops != nullptr && ops->open != nullptr) ops->open(ch);
      }
      return true;
  }
  return false;
}

bool PDU_vClose(int32_t linkNumber, uint8_t closeFlag) {
  FW_LINK* link = &PDU_links[linkNumber];
  if (!isOpen(link)) return true;
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  if (ch == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "PDU_vClose no default channel");
    return false;
  }
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
      // Both kinds of reception are taken back whatever PDU_vOpen chose, because its choice
      // depends on the channel count and the layer's identifier, which may have changed since.
      unregisterFilters(ch, 1);
      forEachChannel(link, removeRxIds);
      return true;
    case LINK_TYPE_RAW_CAN:
      // Follows the same flag as PDU_vOpen, so rawMode must keep its value from opening to
      // closing.
      if (link->rawMode != 0) {
        unregisterFilters(ch, 3);
      } else {
        removeRxIds(link, ch);
      }
      return true;
    case LINK_TYPE_MONITOR:
      removeRxIds(link, ch);
      return false;
    case LINK_TYPE_TP16:
      if (isOpen(link) || closeFlag != 0) removeRxIds(link, ch);
      return true;
    case LINK_TYPE_KW1281_KLINE:
      if (kEngineHasKLine) {
        LOG_Printf(LOG_ubLogSwitch, "KW1281_vClose");
        const PDU_LAYER_OPS* ops = opsOf(link);
        if (ops != nullptr && ops->close != nullptr) ops->close(ch);
      }
      return true;
    case LINK_TYPE_KW1281_TP16:
      removeRxIds(link, ch);
      PDU_vFreeRequestCopy(link);
      return true;
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_TP20:
      return true;
  }
  return true;
}

// ---- ComParams and URID tables ------------------------------------------------------

uint16_t PDU_SetComParams(int32_t linkNumber) {
  FW_LINK* link = &PDU_links[linkNumber];
  LOG_Printf(LOG_ubLogSwitch, "PDU_SetComParams link: %d", linkNumber);
  LINK_TYPE t = link->linkType;
  // These types are closed around the change and opened again below. For KW1281 over TP16 the
  // reopening also hands the sets to the layer once more, since closing may have put its built-in
  // ones back.
  if (t == LINK_TYPE_TP20 || t == LINK_TYPE_KW1281_TP16) PDU_vClose(linkNumber, 0);
  uint16_t result = 0;
  const PDU_LAYER_OPS* ops = opsOf(link);
  if (ops != nullptr && ops->setComParams != nullptr) {
    for (int32_t i = 0; i < channelCount(link); ++i) {
      int32_t rc = ops->setComParams(channelAt(link, i), link);
      if (rc == 0) result = PDU_ACK_COMPARAM_APPLY;
      if (rc == PDU_LAYER_KW1281_START) TIMER_vStart(&link->kw1281StartTimer, 10000);
    }
  }
  if (t == LINK_TYPE_TP20 || t == LINK_TYPE_TP16 || t == LINK_TYPE_KW1281_TP16) {
    PDU_vOpen(linkNumber);
  }
  link->UpdateTesterPresentGroup();
  return result;
}

// ISO15765 and KWP2000 get one channel per table entry, while the CAN types with a single channel
// pass the whole table to their layer. Monitor and KW1281 K-line links have no table and return
// false.
bool PDU_SetURID_TABLE(int32_t linkNumber, uint32_t count, uint32_t totalLength,
                       const uint8_t* entries) {
  FW_LINK* link = &PDU_links[linkNumber];
  LOG_Printf(LOG_ubLogSwitch, "PDU_SetURID_TABLE channel: %d", linkNumber);
  const PDU_LAYER_OPS* ops = opsOf(link);
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: {
      uint32_t size = link->linkType == LINK_TYPE_ISO15765 ? 22 : 8;
      // The product is formed in 64 bits so that it can't wrap. A count of 0x20000000 with 8-byte
      // entries would give 0 in 32 bits and match a length of 0; here it gives 4294967296 and is
      // refused.
      if (count == 0 || uint64_t{totalLength} != uint64_t{count} * size) return false;
      auto* copy = new (std::nothrow) uint8_t[totalLength];
      if (copy == nullptr) return false;
      std::memcpy(copy, entries, totalLength);
      // The old copy is freed only after the new one is filled, so a failed allocation keeps the
      // old table, and entries may even point into the old copy.
      delete[] link->uridCopy;
      link->uridCopy = copy;
      link->uridCopyLength = totalLength;
      PDU_vClose(linkNumber, 0);
      PDU_vDestroyExtraChannels(link);
      for (uint32_t i = 0; i < count; ++i) {
        // Entry 0 reuses the channel that was kept, and the later ones create theirs. This relies
        // on array_list_get returning null for a position past the end.
        PROT_CHANNEL* ch = channelAt(link, static_cast<int32_t>(i));
        if (ch == nullptr) ch = createChannel(linkNumber);
        if (ch == nullptr) break;
        if (ops != nullptr && ops->setURID != nullptr) ops->setURID(ch, copy + i * size, size);
      }
      PDU_vOpen(linkNumber);
      return true;
    }
    case LINK_TYPE_TP20:
    case LINK_TYPE_RAW_CAN:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16: {
      PDU_vClose(linkNumber, 0);
      PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
      if (ch != nullptr && ops != nullptr && ops->setURID != nullptr) {
        ops->setURID(ch, entries, totalLength);
      }
      PDU_vOpen(linkNumber);
      return true;
    }
    case LINK_TYPE_MONITOR:
    case LINK_TYPE_KW1281_KLINE:
      return false;
  }
  return false;
}

// Adds entries to the link's two filter tables and registers nothing itself; the tables reach the
// controller when PDU_vOpen registers filters. Each entry holds type, identifier and value as
// big-endian numbers at offsets 0, 4 and 8, followed by the protocol bytes at 12.
void PDU_vLoadURIDTable(uint32_t count, const uint8_t* entries, int32_t linkNumber) {
  FW_LINK* link = &PDU_links[linkNumber];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + i * PDU_URID_ENTRY_BYTES;
    URID_ENTRY entry{};
    entry.type = PDU_ulReadBigEndian(e, 4);
    entry.uniqueResponseId = PDU_ulReadBigEndian(e + 4, 4);
    entry.value = PDU_ulReadBigEndian(e + 8, 4);
    std::memcpy(entry.protocol, e + 12, sizeof entry.protocol);
    // Only types 1 and 2 have a table; an entry of another type is skipped and the loop goes on
    // with the next.
    if (entry.type != 1 && entry.type != 2) continue;
    URIDTable& table = entry.type == 1 ? link->uridType1 : link->uridType2;
    int found = -1;
    for (int k = 0; k < table.count; ++k) {
      if (table.entry[k].uniqueResponseId == entry.uniqueResponseId) {
        found = k;
        break;
      }
    }
    // An identifier appears once per table: a repeated one replaces the earlier entry and leaves
    // the count alone, so loading the same identifier twice gives a count of 1. Once the table is
    // full, new identifiers are dropped, but known ones can still be replaced.
    if (found >= 0) {
      table.entry[found] = entry;
    } else if (table.count < PDU_URID_TABLE_SIZE) {
      table.entry[table.count++] = entry;
    }
  }
}
