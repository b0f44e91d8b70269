// Physical-layer ComParam sets: the 68-byte CAN set (the wire form of the
// controller layer's bus parameters) and the 7-byte K-line set, their checks,
// their hand-over to the controller layer, the K-line base or the KW1281
// layer, and their read-back.
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/comparam_link.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/log.h"

namespace {

const CP_PHYS_OPS* s_ops = nullptr;

// Stand-in for the layers that are not installed: the last accepted set per
// controller. The CAN records start as the default bus parameters.
struct StandIn {
  uint8_t can[2][LEN_OF_ISO_11898_1_PARAM_BYTE_SET];
  uint8_t kline[2][LEN_OF_KLINE_PHYS_PARAM_BYTE_SET];
  // False from static zero-initialisation until standIn() has filled the records.
  bool loaded;
};
StandIn s_standIn{};

// Use this accessor instead of s_standIn: the first call loads the defaults, and a record read
// before that would hold only zeros.
StandIn& standIn() {
  if (!s_standIn.loaded) {
    for (auto& rec : s_standIn.can) comparam_vLoadDefaults(comparam_setCanPhys, rec);
    for (auto& rec : s_standIn.kline) comparam_vLoadDefaults(comparam_setKLinePhys, rec);
    s_standIn.loaded = true;
  }
  return s_standIn;
}

// Controller 1 is the second controller; 0 and "both" (FF) read the first.
int controllerIndex(uint8_t controller) { return controller == 1 ? 1 : 0; }

bool canSet(PROT_CHANNEL* ch, uint8_t controller, const uint8_t* rec) {
  if (s_ops != nullptr && s_ops->canSetBusParams != nullptr) {
    return ch != nullptr && s_ops->canSetBusParams(ch, rec);
  }
  StandIn& s = standIn();
  // FF stores the set in both records, so a later read through either controller number returns
  // it.
  if (controller == 0xFF) {
    for (auto& c : s.can) std::memcpy(c, rec, sizeof c);
  } else {
    std::memcpy(s.can[controllerIndex(controller)], rec, sizeof s.can[0]);
  }
  return true;
}

bool canGet(PROT_CHANNEL* ch, uint8_t controller, uint8_t* rec) {
  if (s_ops != nullptr && s_ops->canGetBusParams != nullptr) {
    return ch != nullptr && s_ops->canGetBusParams(ch, rec);
  }
  std::memcpy(rec, standIn().can[controllerIndex(controller)], LEN_OF_ISO_11898_1_PARAM_BYTE_SET);
  return true;
}

// FF is mapped to controller 0 here; unlike canSet, one call reaches a single controller.
bool klineSet(uint8_t controller, const uint8_t* rec) {
  if (s_ops != nullptr && s_ops->klineSetBusParams != nullptr) {
    return s_ops->klineSetBusParams(controllerIndex(controller), rec);
  }
  std::memcpy(standIn().kline[controllerIndex(controller)], rec, LEN_OF_KLINE_PHYS_PARAM_BYTE_SET);
  return true;
}

bool klineGet(uint8_t controller, uint8_t* rec) {
  if (s_ops != nullptr && s_ops->klineGetBusParams != nullptr) {
    return s_ops->klineGetBusParams(controllerIndex(controller), rec);
  }
  std::memcpy(rec, standIn().kline[controllerIndex(controller)], LEN_OF_KLINE_PHYS_PARAM_BYTE_SET);
  return true;
}

bool kw1281Set(const uint8_t* rec) {
  if (s_ops != nullptr && s_ops->kw1281SetBusParams != nullptr) {
    return s_ops->kw1281SetBusParams(rec);
  }
  return true;
}

bool isCanLink(const FW_LINK* link) {
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_TP20:
    case LINK_TYPE_RAW_CAN:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16: return true;
    // Only monitor links 382 and 383 take the CAN set. Other monitor links fall through to
    // applyKlineMonitor in PDU_SetComParamsPL.
    case LINK_TYPE_MONITOR: return link->linkNumber == 382 || link->linkNumber == 383;
    default: return false;
  }
}

// A CAN set asks for a rate: its own, or (rate 0) the first candidate.
bool canSetValid(const uint8_t* wire) {
  if (!comparam_bCheck(comparam_setCanPhys, wire)) return false;
  // Bytes 1 to 4 are the rate and byte 11 is the candidate count. Rate 0 with two candidates
  // passes, rate 0 with count 0 is refused. The check before it has already refused a zero among
  // the counted candidates, so the first one is a usable rate.
  return comparam_ulGetBE(wire + 1, 4) != 0 || wire[11] != 0;
}

void logInvalidRate(const FW_LINK* link) {
  LOG_Printf(LOG_ubLogSwitch,
             "%d Invalid value in param set. SET_COM_PARAMS (Physical) command ignored.",
             link->linkNumber);
}

// The length test must come first, since the check and the decoder read all 68 bytes without
// knowing the size of the buffer.
uint16_t applyCan(FW_LINK* link, uint32_t dataSize, const uint8_t* data) {
  if (dataSize != LEN_OF_ISO_11898_1_PARAM_BYTE_SET) {
    LOG_Printf(LOG_ubLogSwitch,
               "%d Invalid length of param set. SET_COM_PARAMS (Physical) command ignored. (%d,%d)",
               link->linkNumber, static_cast<int>(dataSize), LEN_OF_ISO_11898_1_PARAM_BYTE_SET);
    return PDU_ACK_COMPARAM_INVALID;
  }
  if (!canSetValid(data)) {
    logInvalidRate(link);
    return PDU_ACK_COMPARAM_INVALID;
  }
  // Zeroed because decoding writes only the counted candidates. With a count of 2, bytes 20 to 59
  // of the record are not written and would otherwise hand stack contents to the controller layer.
  uint8_t rec[LEN_OF_ISO_11898_1_PARAM_BYTE_SET] = {};
  comparam_vDecode(comparam_setCanPhys, data, rec);
  LOG_Printf(LOG_ubLogSwitch, "%d set CAN params", link->linkNumber);
  if (!canSet(PDU_pDefaultChannel(link), link->controllerNumber, rec)) {
    return PDU_ACK_COMPARAM_APPLY;
  }
  return 0;
}

// A valid K-line set converted to its record; false (logged) when refused.
bool klineRecord(const FW_LINK* link, const uint8_t* data, uint8_t* rec) {
  if (!comparam_bCheck(comparam_setKLinePhys, data)) {
    logInvalidRate(link);
    return false;
  }
  comparam_vDecode(comparam_setKLinePhys, data, rec);
  // Logged from the client's bytes, which are big-endian; rec already holds the rate in host
  // order.
  LOG_Printf(LOG_ubLogSwitch, "Baudrate:%ld\n", static_cast<long>(comparam_ulGetBE(data, 4)));
  LOG_Printf(LOG_ubLogSwitch, "Parity:%d\n", data[4]);
  return true;
}

uint16_t applyKwp2000(FW_LINK* link, uint32_t dataSize, const uint8_t* data) {
  if (dataSize != LEN_OF_KLINE_PHYS_PARAM_BYTE_SET) return PDU_ACK_COMPARAM_INVALID;
  uint8_t rec[LEN_OF_KLINE_PHYS_PARAM_BYTE_SET];
  if (!klineRecord(link, data, rec)) return PDU_ACK_COMPARAM_INVALID;
  // Tested after the checks, so a build without K-line still refuses a malformed set and
  // acknowledges a good one without applying it.
  if (!kEngineHasKLine) return 0;
  return klineSet(link->controllerNumber, rec) ? 0 : PDU_ACK_COMPARAM_APPLY;
}

uint16_t applyKw1281(FW_LINK* link, uint32_t dataSize, const uint8_t* data) {
  if (dataSize != LEN_OF_KLINE_PHYS_PARAM_BYTE_SET) {
    LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_PL KW1281 Kline error %d %d",
               static_cast<int>(dataSize), LEN_OF_KLINE_PHYS_PARAM_BYTE_SET);
    return 0;
  }
  uint8_t rec[LEN_OF_KLINE_PHYS_PARAM_BYTE_SET];
  if (!klineRecord(link, data, rec)) return PDU_ACK_COMPARAM_INVALID;
  LOG_Printf(LOG_ubLogSwitch, "VCI_TYP_PARAM_PL KW1281 Kline ok");
  if (!kEngineHasKLine) return 0;
  return kw1281Set(rec) ? 0 : PDU_ACK_COMPARAM_APPLY;
}

uint16_t applyKlineMonitor(FW_LINK* link, uint32_t dataSize, const uint8_t* data) {
  if (dataSize != LEN_OF_KLINE_PHYS_PARAM_BYTE_SET) return PDU_ACK_COMPARAM_INVALID;
  uint8_t rec[LEN_OF_KLINE_PHYS_PARAM_BYTE_SET];
  if (!klineRecord(link, data, rec)) return PDU_ACK_COMPARAM_INVALID;
  // A refusal by the K-line layer is only logged here; the client still gets 0, unlike on the
  // KWP2000 path.
  if (kEngineHasKLine && !klineSet(link->controllerNumber, rec)) {
    LOG_Printf(LOG_ubLogSwitch, "Mon KLine_setBusParams failed");
  }
  return 0;
}

}  // namespace

uint16_t PDU_SetComParamsPL(FW_LINK* link, uint32_t dataSize, const uint8_t* data) {
  // A null buffer is turned into length 0, which fails the length test that opens each apply
  // function, so none of them dereferences it.
  if (data == nullptr) dataSize = 0;
  if (isCanLink(link)) return applyCan(link, dataSize, data);
  switch (link->linkType) {
    case LINK_TYPE_KWP2000_KLINE: return applyKwp2000(link, dataSize, data);
    case LINK_TYPE_KW1281_KLINE: return applyKw1281(link, dataSize, data);
    case LINK_TYPE_MONITOR: return applyKlineMonitor(link, dataSize, data);
    default: return 0;
  }
}

uint16_t PDU_uwGetPlParamLength(FW_LINK* link) { return CP_rProfile(link->linkType).plLength; }

uint16_t copyComParamsPLFromInternalStructureToUserMsg(uint8_t* dest, FW_LINK* link,
                                                       uint32_t length) {
  // The profile length also selects the format below: 0 means no physical set and leaves dest
  // untouched, 68 means CAN, and other values are encoded as the 7-byte K-line set. dest must have
  // room for that many bytes.
  const uint16_t expected = PDU_uwGetPlParamLength(link);
  if (expected == 0) return 0;
  if (length != expected) {
    if (expected == LEN_OF_ISO_11898_1_PARAM_BYTE_SET) {
      LOG_Printf(LOG_ubLogSwitch,
                 "Invalid length of param set (case physical layer): got dataSize=%d, expected: "
                 "LEN_OF_ISO_11898_1_PARAM_BYTE_SET=%d ",
                 static_cast<int>(length), LEN_OF_ISO_11898_1_PARAM_BYTE_SET);
    }
    return PDU_ACK_COMPARAM_INVALID;
  }
  if (expected == LEN_OF_ISO_11898_1_PARAM_BYTE_SET) {
    // Zeroed so that a link without a channel, for which canGet may return before writing, reads
    // back as zeros.
    uint8_t rec[LEN_OF_ISO_11898_1_PARAM_BYTE_SET] = {};
    canGet(PDU_pDefaultChannel(link), link->controllerNumber, rec);
    comparam_vEncode(comparam_setCanPhys, rec, dest);
    return 0;
  }
  uint8_t rec[LEN_OF_KLINE_PHYS_PARAM_BYTE_SET] = {};
  // The Vector build has no K-line controller: its read-back is all zeros.
  if (kEngineHasKLine) klineGet(link->controllerNumber, rec);
  comparam_vEncode(comparam_setKLinePhys, rec, dest);
  return 0;
}

void CP_vSetPhysOps(const CP_PHYS_OPS* ops) { s_ops = ops; }
const CP_PHYS_OPS* CP_pPhysOps(void) { return s_ops; }
