/*
 * Defines the link table and the engine-wide state beside it, the start values of a link, and
 * small helpers that other engine code uses on links. A link's number decides its type through
 * fixed ranges, and its status is changed through one setter that also logs it and updates the
 * tester present group.
 */
#include "protocol_server/engine/fw_link.h"

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server_msg.h"

FW_LINK PDU_links[PDU_LINK_COUNT];
uint16_t PDU_openLinks[PDU_LINK_COUNT];
int32_t PDU_openLinkCount = 0;
uint32_t PDU_ulIgnition = 1;
uint32_t PDU_ulVersion = PDU_VERSION_STARTING;

// Each element of PDU_links starts with number 0 and the ISO 15765 type whatever its place in the
// table, so both must be set before they mean anything. A few fields start at a marker instead of
// zero, such as hCop, requestTimeStamp and responseCode.
FW_LINK::FW_LINK()
    : linkNumber(0),
      linkType(LINK_TYPE_ISO15765),
      groupingValue(0),
      reservedValue(0),
      controllerNumber(0),
      filterMode(0),
      rawMode(0),
      rub_Status(OFFLINE),
      channels(nullptr),
      p3Timer{},
      MsgSent(0),
      previousCopSendMode(0),
      uridType2{},
      uridType1{},
      transport(nullptr),
      application(nullptr),
      uridCopy(nullptr),
      uridCopyLength(0),
      transportBackup(nullptr),
      applicationBackup(nullptr),
      uridCopyBackup(nullptr),
      uridCopyBackupLength(0),
      sendtype(0),
      msgBuffer{},
      requestMode(0),
      maxNumberOfRequestRepetitions(0),
      comParamOption{},
      testerPresentTimer{},
      testerPresentExpiryLogged(0),
      kept(0),
      testerPresentRepetitions(0),
      testerPresentValue(0),
      testerPresentByte(0),
      kw1281StartTimer{},
      queue{},
      cyclic{},
      cyclicCount(0),
      ReceiveList(nullptr),
      rub_CopType(0),
      hCop(PDU_HCOP_NONE),
      numReceiveCycles(0),
      numReceiveCyclesCopy(0),
      cntReceiveCycles(0),
      numSendCycles(0),
      cntSendCycles(0),
      applTimerStarted(0),
      channelErrorCopy(0),
      repeat(0),
      suppressPosResp(0),
      restore(0),
      requestConfirmed(0),
      requestTimeStamp(PDU_VALUE_NONE),
      responseCode(0xFF),
      rejectedResponses(0),
      commState(1),
      delayTimer{},
      ruw_ApplTimer{},
      applTimerBlocked(0),
      cyclicRespTimer{},
      requestCopy(nullptr),
      negRespCompletionTimer{},
      negRespType(0),
      counter16(0),
      lastCounter(0),
      pending(nullptr),
      owedTimer{},
      owedLimit{},
      owedAnswers(0),
      owedRun(0),
      owedUnconfirmed(0),
      owedConfirmedKnown(0),
      owedConfirmedAt(0),
      owedController(0),
      owedP2Max(0),
      owedP2Star(0),
      owedCompletion(0),
      requestOut(0),
      confirmedKnown(0),
      confirmedAt(0),
      answerBegun(0),
      answerEarly(0),
      answerBegunKnown(0),
      answerBegunAt(0),
      answerTimer{} {}

FW_LINK::~FW_LINK() = default;

// The tests run upwards, so each limit is the first number of the next range: 199 is ISO 15765,
// 200 is TP 2.0, 321 is K-line and 322 raw CAN. The range is not checked: a negative number gives
// ISO 15765, and one above 386 gives KW1281 over TP 1.6.
LINK_TYPE PDU_eLinkTypeOf(int32_t n) {
  if (n < 200) return LINK_TYPE_ISO15765;
  if (n < 260) return LINK_TYPE_TP20;
  if (n < 320) return LINK_TYPE_TP16;
  if (n < 322) return LINK_TYPE_KWP2000_KLINE;
  if (n < 382) return LINK_TYPE_RAW_CAN;
  if (n < 386) return LINK_TYPE_MONITOR;
  if (n == 386) return LINK_TYPE_KW1281_KLINE;
  return LINK_TYPE_KW1281_TP16;
}

const char* PDU_GetStatusName(LINK_STATUS status) {
  switch (status) {
    case OFFLINE:
      return "OFFLINE";
    case ONLINE:
      return "ONLINE";
    case COMMUNICATION:
      return "COMMUNICATION";
  }
  // Reached only by a value outside the three enumerators.
  return "(unknown)";
}

const char* PDU_GetCopTypeName(uint32_t type) {
  // Indexed by the type value, so the order of the names must follow the numbering.
  static const char* const names[] = {"PDU_COPT_NO_COM",      "PDU_COPT_STARTCOMM",
                                      "PDU_COPT_STOPCOMM",    "PDU_COPT_UPDATEPARAM",
                                      "PDU_COPT_SENDRECV",    "PDU_COPT_DELAY",
                                      "PDU_COPT_RESTOREPARAM"};
  return type < 7 ? names[type] : "(unknown)";
}

void PDU_vSetLinkStatus(FW_LINK* link, LINK_STATUS status) {
  // Stored before the group update, which therefore runs with the new status in place.
  link->rub_Status = status;
  LOG_Printf(LOG_ubLogSwitch, "%d rub_Status=%s", link->linkNumber, PDU_GetStatusName(status));
  link->UpdateTesterPresentGroup();
}

PROT_CHANNEL* PDU_pDefaultChannel(FW_LINK* link) {
  // A link without a channel list gives nullptr as well, so callers must test the result.
  if (link == nullptr || link->channels == nullptr) return nullptr;
  return static_cast<PROT_CHANNEL*>(array_list_get(link->channels, 0));
}

uint32_t PDU_ulReadBigEndian(const uint8_t* bytes, uint32_t size) {
  if (size == 4) {
    // Widened before the shift, since a byte of 0x80 or more shifted by 24 as an int would reach
    // the sign bit.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
  }
  if (size == 2) return (uint32_t{bytes[0]} << 8) | bytes[1];
  // Sizes other than 2 and 4 give 0, which cannot be told from a stored zero.
  return 0;
}
