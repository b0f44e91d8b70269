// ComParam records of the links: storage, defaults, the combined
// application/transport set, single-parameter writes and the ALTL read-back.
#include "protocol_server/engine/comparam.h"

#include <cstdio>
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_link.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/timer.h"

namespace {

// One record of each kind per link, and one backup of each.
comparam_ApplicationLayer s_application[PDU_LINK_COUNT];
comparam_ApplicationLayer s_applicationBackup[PDU_LINK_COUNT];
comparam_TransportLayer s_transport[PDU_LINK_COUNT];
comparam_TransportLayer s_transportBackup[PDU_LINK_COUNT];

// One flag serves the whole process, not one link: an ALTL read-back on KW1281 over K-line raises
// it, and the next accepted W102 set uses it up.
bool s_kw1281ReadBack = false;
CP_TP20_LIVE_FIELDS s_tp20Live = nullptr;

// comParamOption bytes of FW_LINK.
constexpr int kOptionRawSequence = 0;
// Remembers that the client sent a zero TAck, because the stored record then holds 10 and could
// not tell the read-back what was sent.
constexpr int kOptionTp16TAckZero = 1;

// Counted from the start of the transport part, so code working on a combined set must add the
// application length first.
constexpr uint16_t kTp16TAckOffset = 81;  // in P89
constexpr uint32_t kTp16TAckForZero = 10;

uint16_t invalid(void) { return PDU_ACK_COMPARAM_INVALID; }

// Makes the tester-present timer due at once (running, end = start = now).
void makeTesterPresentDue(FW_LINK* link) { TIMER_vStart(&link->testerPresentTimer, 0); }

// Both parts are checked before the callers decode either, so a bad transport value cannot leave a
// half-updated link. The caller must have checked the length and must have an application set;
// skipApp affects the application part alone.
bool setValuesValid(const CP_LINK_PROFILE& p, const uint8_t* data, uint8_t skipApp) {
  if (!comparam_bCheck(*p.app, data, skipApp)) return false;
  return comparam_bCheck(*p.tp, data + p.app->wireLength);
}

void logInvalidValues(FW_LINK* link, const CP_LINK_PROFILE& p) {
  LOG_Printf(LOG_ubLogSwitch,
             "%d Invalid value in param set (%s/%s). SET_COM_PARAMS command ignored.",
             link->linkNumber, p.app ? p.app->name : "-", p.tp->name);
}

uint16_t setIsoKwp(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                   const uint8_t* data, uint8_t take) {
  // The two sets may be followed by a URID trailer: one count byte, then LEN_OF_URID_TRAILER - 1
  // bytes of table. Exactly these two lengths pass; anything between them is refused.
  const uint32_t base = p.app->wireLength + p.tp->wireLength;
  if (dataSize != base && dataSize != base + LEN_OF_URID_TRAILER) {
    LOG_Printf(LOG_ubLogSwitch,
               "Invalid length of param set %ld. SET_COM_PARAMS command ignored. Expected: %ld or %ld",
               static_cast<long>(dataSize), static_cast<long>(base),
               static_cast<long>(base + LEN_OF_URID_TRAILER));
    return invalid();
  }
  // With take 0 the tester-present fields are left out of both the check and the decode, so a
  // ComPrimitive's own set leaves the link's tester-present settings as they were.
  const uint8_t skip = take ? 0 : CPF_TESTER_PRESENT;
  if (!setValuesValid(p, data, skip)) {
    logInvalidValues(link, p);
    return invalid();
  }
  comparam_A163& a = link->application->a163;
  // This must come before the decode, which overwrites the stored values that the new ones are
  // compared with.
  const bool changed =
      take && comparam_bDiffers(*p.app, data, link->application->bytes, CPF_TESTER_PRESENT);
  comparam_vDecode(*p.app, data, link->application->bytes, skip);
  // Changed tester-present values take effect at once: the timer falls due now and the repetition
  // count starts again from zero. An identical set leaves the running timer alone.
  if (changed) {
    makeTesterPresentDue(link);
    link->testerPresentRepetitions = 0;
  }
  // The link keeps working copies of some parameters, refreshed here after the decode. The send
  // type follows the tester-present rule above, while the repetition limit is taken from a
  // ComPrimitive's set as well.
  if (take) link->sendtype = a.CP_TesterPresentSendType;
  link->maxNumberOfRequestRepetitions = a.CP_RepeatReqCountApp;
  comparam_vDecode(*p.tp, data + p.app->wireLength, link->transport->bytes);
  // The transport record is read through a different member for each link type, so the member has
  // to match the set that was just decoded into it.
  link->requestMode = link->linkType == LINK_TYPE_ISO15765
                          ? link->transport->i49.CP_RequestAddrMode
                          : link->transport->k88.CP_RequestAddrMode;
  // The sets are already stored at this point, so a refused URID table is logged and the result
  // stays 0. data[base] is the count byte, and the table starts one byte later.
  if (dataSize == base + LEN_OF_URID_TRAILER &&
      !PDU_SetURID_TABLE(link->linkNumber, data[base], LEN_OF_URID_TRAILER - 1, data + base + 1)) {
    LOG_Printf(LOG_ubLogSwitch, "New URIDTable invalid");
  }
  return 0;
}

// The response-code position that the TP1.6 layer reads from its set.
uint32_t tp16NrcPosition(const comparam_A101& a) {
  // Offsets 0 and 0xFFFFFFFF both select position 6; other values are moved up by 4, so an offset
  // of 3 gives 7. Without the special case 0xFFFFFFFF would wrap round to 3.
  const uint32_t offset = a.CP_RCByteOffset;
  return (offset != 0 && offset != 0xFFFFFFFFu) ? offset + 4 : 6;
}

uint16_t setTp20Tp16(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                     const uint8_t* data) {
  // No URID trailer is accepted here, unlike setIsoKwp: the size must be exactly the sum of both
  // parts.
  const uint32_t expected = p.app->wireLength + p.tp->wireLength;
  if (dataSize != expected) {
    LOG_Printf(LOG_ubLogSwitch,
               "Invalid length of param set. SET_COM_PARAMS command ignored. Data size expected: "
               "%d + %ld = %ld got: %ld",
               p.app->wireLength, static_cast<long>(p.tp->wireLength),
               static_cast<long>(expected), static_cast<long>(dataSize));
    return invalid();
  }
  // Skip is 0 because these link types take the tester-present fields from a ComPrimitive's set
  // too; the caller's takeTesterPresent is not passed on.
  if (!setValuesValid(p, data, 0)) {
    logInvalidValues(link, p);
    return invalid();
  }
  // Compared before the decode for the same reason as in setIsoKwp, but a change here makes the
  // timer due without resetting testerPresentRepetitions.
  const bool changed =
      comparam_bDiffers(*p.app, data, link->application->bytes, CPF_TESTER_PRESENT);
  comparam_vDecode(*p.app, data, link->application->bytes);
  if (changed) makeTesterPresentDue(link);
  const comparam_A101& a = link->application->a101;
  link->sendtype = a.CP_TesterPresentSendType;
  link->maxNumberOfRequestRepetitions = a.CP_RepeatReqCountApp;
  const uint8_t* tp = data + p.app->wireLength;
  comparam_vDecode(*p.tp, tp, link->transport->bytes);
  // These TP1.6 adjustments have to follow the transport decode, which would otherwise overwrite
  // them.
  if (link->linkType == LINK_TYPE_TP16) {
    comparam_P89& t = link->transport->p89;
    // Zero is tested on the client's bytes, and the flag is rewritten by each accepted set. A TAck
    // of 0 stores 10 and sets the flag, so the read-back returns 0; a later TAck of 50 clears the
    // flag and stays 50.
    const bool tackZero = comparam_ulGetBE(tp + kTp16TAckOffset, 4) == 0;
    link->comParamOption[kOptionTp16TAckZero] = tackZero ? 1 : 0;
    if (tackZero) t.CPM_XQTP_TAck = kTp16TAckForZero;
    // The position comes from the application set's CP_RCByteOffset and replaces whatever the
    // transport record held, so both sets must be decoded by now.
    t.CPM_XQTP_NrcPosition = tp16NrcPosition(a);
  }
  return 0;
}

uint16_t setRawCan(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                   const uint8_t* data) {
  if (dataSize != static_cast<uint32_t>(p.app->wireLength + p.tp->wireLength)) {
    LOG_Printf(LOG_ubLogSwitch, "Invalid length of param set. SET_COM_PARAMS command ignored.");
    return invalid();
  }
  if (!setValuesValid(p, data, 0)) {
    logInvalidValues(link, p);
    return invalid();
  }
  comparam_vDecode(*p.app, data, link->application->bytes);
  comparam_vDecode(*p.tp, data + p.app->wireLength, link->transport->bytes);
  // Both working copies are read from the record after decoding, so they are in host order.
  // CP_ubRawSequenceMode later reads the option byte, not the record.
  link->maxNumberOfRequestRepetitions = link->application->r45.CP_RepeatReqCountApp;
  link->comParamOption[kOptionRawSequence] = link->application->r45.CP_RawSequenceMode;
  return 0;
}

uint16_t setMonitor(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                    const uint8_t* data) {
  // A minimum, not an exact length: bytes behind the monitor set are ignored. There is no
  // application part, so the transport set starts at data[0].
  if (dataSize < p.tp->wireLength) {
    LOG_Printf(LOG_ubLogSwitch, "Invalid length of param set. SET_COM_PARAMS command ignored.");
    return invalid();
  }
  if (!comparam_bCheck(*p.tp, data)) {
    logInvalidValues(link, p);
    return invalid();
  }
  comparam_vDecode(*p.tp, data, link->transport->bytes);
  return 0;
}

void logKw1281Length(uint32_t dataSize, const char* constant, int expected) {
  LOG_Printf(LOG_ubLogSwitch, "Invalid length of param set. SET_COM_PARAMS command ignored. %ld",
             static_cast<long>(dataSize));
  LOG_Printf(LOG_ubLogSwitch, "dataSize:%ld", static_cast<long>(dataSize));
  LOG_Printf(LOG_ubLogSwitch, "%s:%d", constant, expected);
}

uint16_t setKw1281Kline(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                        const uint8_t* data) {
  if (dataSize != p.tp->wireLength) {
    logKw1281Length(dataSize, "LEN_OF_MSP_KW1281_PARAM_SET", LEN_OF_MSP_KW1281_PARAM_SET);
    return invalid();
  }
  if (!comparam_bCheck(*p.tp, data)) {
    logInvalidValues(link, p);
    return invalid();
  }
  LOG_Printf(LOG_ubLogSwitch, "KW1281 SET_COM_PARAMS:%ld",
             static_cast<long>(LEN_OF_MSP_KW1281_PARAM_SET));
  comparam_vDecode(*p.tp, data, link->transport->bytes);
  // In the first accepted set after a read-back, a nonzero handling value becomes 2 if the message
  // is longer than one byte. With length 3, handling 1 turns into 2 while 0 stays 0. The flag is
  // cleared whether or not the value changed, but a refused set returns earlier and leaves it
  // raised.
  if (s_kw1281ReadBack) {
    comparam_W102& w = link->transport->w102;
    if (w.TesterPresentMessageLength > 1 && w.CP_TesterPresentHandling != 0) {
      w.CP_TesterPresentHandling = 2;
    }
    s_kw1281ReadBack = false;
  }
  return 0;
}

uint16_t setKw1281Tp16(FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t dataSize,
                       const uint8_t* data) {
  const uint32_t expected = p.app->wireLength + p.tp->wireLength;
  if (dataSize != expected) {
    logKw1281Length(dataSize, "LEN_OF_KW1281_TP16_3_PARAM_SET + LEN_OF_KW1281_TP16_2_PARAM_SET",
                    static_cast<int>(expected));
    return invalid();
  }
  if (!setValuesValid(p, data, 0)) {
    logInvalidValues(link, p);
    return invalid();
  }
  LOG_Printf(LOG_ubLogSwitch, "TP16KW SET_COM_PARAMS:%ld", static_cast<long>(expected));
  // As in the other setters, the comparison needs the old record and so precedes the decode; a
  // difference in the tester-present fields makes the timer due at once.
  const bool changed =
      comparam_bDiffers(*p.app, data, link->application->bytes, CPF_TESTER_PRESENT);
  comparam_vDecode(*p.app, data, link->application->bytes);
  if (changed) TIMER_vStart(&link->testerPresentTimer, 0);
  const comparam_K63& a = link->application->k63;
  link->maxNumberOfRequestRepetitions = a.CP_RepeatReqCountApp;
  link->sendtype = a.CP_TesterPresentSendType;
  comparam_vDecode(*p.tp, data + p.app->wireLength, link->transport->bytes);
  const comparam_Q82& q = link->transport->q82;
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_TesterAddr=%2X", q.CPM_XQTP_TesterAddr);
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_BlockSize=%2X", q.CPM_XQTP_BlockSize);
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_T1=%ld", static_cast<long>(q.CPM_XQTP_T1));
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_T2=%ld", static_cast<long>(q.CPM_XQTP_T2));
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_T3=%ld", static_cast<long>(q.CPM_XQTP_T3));
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_T4=%ld", static_cast<long>(q.CPM_XQTP_T4));
  LOG_Printf(LOG_ubLogSwitch, "CPM_XQTP_TE=%ld", static_cast<long>(q.CPM_XQTP_TE));
  return 0;
}

// Writes one numeric field of a stored record from a big-endian value.
void putField(uint8_t* stored, const comparam_Field& f, const uint8_t* value) {
  // Stored fields are in host order while the client sends big-endian, so the bytes 01 F4 with
  // width 2 are stored as 500. The caller must already have matched the received width to f.width.
  comparam_vPutHost(stored + f.stored, f.width, comparam_ulGetBE(value, f.width));
}

uint16_t singleIso(FW_LINK* link, uint8_t id, uint8_t width, const uint8_t* value) {
  uint8_t* record = link->application->bytes;
  // The application table is searched first and the transport table second; record is switched
  // along with the table so that the field offset is applied to the right record.
  const comparam_Field* f = comparam_FindParam(comparam_setA163, id);
  if (f == nullptr) {
    record = link->transport->bytes;
    f = comparam_FindParam(comparam_setI49, id);
  }
  if (f == nullptr) {
    std::printf("%d unknown paramID:%d\n", link->linkNumber, id);
    std::fflush(stdout);
    return PDU_ACK_COMPARAM_APPLY;
  }
  // The width must match exactly; a shorter value is not extended and a longer one is not cut.
  if (width != f->width) return PDU_ACK_COMPARAM_APPLY;
  putField(record, *f, value);
  // link->requestMode is a copy of the record's field, so it has to be refreshed here just as
  // setIsoKwp does after a full set.
  if (id == 105) link->requestMode = link->transport->i49.CP_RequestAddrMode;
  return 0;
}

uint16_t singleRaw(FW_LINK* link, uint8_t id, uint8_t width, const uint8_t* value) {
  // The transport table alone is searched, so an identifier found only in the raw CAN application
  // set is refused.
  const comparam_Field* f = comparam_FindParam(comparam_setR8, id);
  if (f == nullptr || width != f->width) return PDU_ACK_COMPARAM_APPLY;
  putField(link->transport->bytes, *f, value);
  return 0;
}

uint16_t singleMonitor(FW_LINK* link, uint8_t id, uint8_t width, const uint8_t* value) {
  comparam_M418& m = link->transport->m418;
  if (id == 166) {  // identifier list: count, then count identifiers
    // At least two bytes are required even for an empty list; a count of 0 with one more byte is
    // accepted and sets CP_MonIdCount to 0.
    if (width < 2) return PDU_ACK_COMPARAM_APPLY;
    const uint8_t n = value[0];
    // The count is limited by the array size and by the bytes received: 3 identifiers need a width
    // of at least 1 + 4 * 3 = 13. Nothing is stored before both tests pass.
    if (n > CP_MON_ID_LIST_SIZE || width < 1u + 4u * n) return PDU_ACK_COMPARAM_APPLY;
    m.CP_MonIdCount = n;
    for (unsigned i = 0; i < n; ++i) {
      // Entries are written in host order. Those beyond the new count keep their old contents, so
      // readers must go by CP_MonIdCount.
      comparam_vPutHost(link->transport->bytes + offsetof(comparam_M418, CP_MonIdList) + 4 * i, 4,
                        comparam_ulGetBE(value + 1 + 4 * i, 4));
    }
    return 0;
  }
  if (id == 167) {  // identifier mask and pattern
    // Four bytes of mask followed by four bytes of pattern.
    if (width != 8) return PDU_ACK_COMPARAM_APPLY;
    m.CP_MonIdMask = comparam_ulGetBE(value, 4);
    m.CP_MonIdPattern = comparam_ulGetBE(value + 4, 4);
    return 0;
  }
  const comparam_Field* f = comparam_FindParam(comparam_setM418, id);
  if (f == nullptr || width != f->width) return PDU_ACK_COMPARAM_APPLY;
  putField(link->transport->bytes, *f, value);
  return 0;
}

void logShortReadBack(const FW_LINK* link, const CP_LINK_PROFILE& p, uint32_t length) {
  // The messages depend on the link type because the set names differ; the monitor and KW1281 on
  // K-line reach the default and log nothing.
  const int tpLen = p.tp->wireLength;
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
      LOG_Printf(LOG_ubLogSwitch,
                 "Invalid length of param set (case transport layer): got dataSize=%d, expected: "
                 "LEN_OF_ISO_15765_3_PARAM_BYTE_SET=%d + lengthOfTransportLayerParams=%d",
                 static_cast<int>(length), LEN_OF_ISO_15765_3_PARAM_BYTE_SET, tpLen);
      break;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
      LOG_Printf(LOG_ubLogSwitch,
                 "Invalid length of param set -> SET_COM_PARAMS command ignored (case transport "
                 "layer): got dataSize=%d, expected: LEN_OF_XQN_KWP2000_PARAM_BYTE_SET=%d + "
                 "lengthOfTransportLayerParams=%d",
                 static_cast<int>(length), LEN_OF_XQN_KWP2000_PARAM_BYTE_SET, tpLen);
      break;
    case LINK_TYPE_RAW_CAN:
      LOG_Printf(LOG_ubLogSwitch,
                 "Invalid length of param set -> SET_COM_PARAMS command ignored (case RAW CAN): "
                 "got dataSize=%d, expected: LEN_OF_ISO_11898_RAW_3_PARAM_BYTE_SET=%d + "
                 "LEN_OF_ISO_11898_RAW_2_PARAM_BYTE_SET=%d",
                 static_cast<int>(length), LEN_OF_ISO_11898_RAW_3_PARAM_BYTE_SET,
                 LEN_OF_ISO_11898_RAW_2_PARAM_BYTE_SET);
      break;
    case LINK_TYPE_KW1281_TP16:
      LOG_Printf(LOG_ubLogSwitch,
                 "Invalid length of param set -> SET_COM_PARAMS command ignored (case transport "
                 "layer): got dataSize=%d, expected: LEN_OF_KW1281_TP16_3_PARAM_SET=%d + "
                 "LEN_OF_KW1281_TP16_2_PARAM_SET=%d",
                 static_cast<int>(length), LEN_OF_KW1281_TP16_3_PARAM_SET,
                 LEN_OF_KW1281_TP16_2_PARAM_SET);
      break;
    default:
      break;
  }
}

// T72 fields that describe the live connection, refreshed before a read-back.
void refreshTp20(FW_LINK* link) {
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  // Without an installed source, a default channel or a control block, the record keeps its
  // previous values and the read-back reports those.
  if (s_tp20Live == nullptr || ch == nullptr) return;
  uint8_t applicationType = 0, infoReceive = 0, infoTransmit = 0;
  if (!s_tp20Live(ch, &applicationType, &infoReceive, &infoTransmit)) return;
  // The live values go into the stored record, not just into the reply, so they remain there after
  // the read-back.
  comparam_T72& t = link->transport->t72;
  t.CPM_XQTP_ApplicationType = applicationType;
  t.CPM_XQTP_InfoReceive = infoReceive;
  t.CPM_XQTP_InfoTransmit = infoTransmit;
}

// One byte 1 and the default channel's URID entry behind the sets.
void appendUridEntry(uint8_t* dest, FW_LINK* link, const CP_LINK_PROFILE& p) {
  // Needs 1 + uridEntryLength writable bytes at dest; the caller checks this. The leading 1 is the
  // entry count.
  dest[0] = 1;
  uint8_t* entry = dest + 1;
  // Cleared first so that bytes nobody fills read as zero. KW1281 on TP1.6 has no default table,
  // so without a layer its 22 bytes stay zero.
  std::memset(entry, 0, p.uridEntryLength);
  PROT_CHANNEL* ch = PDU_pDefaultChannel(link);
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(link->linkType);
  if (ch != nullptr && ops != nullptr && ops->getURID != nullptr) {
    ops->getURID(ch, entry, p.uridEntryLength);
  } else if (p.defaultUrid != nullptr) {
    // Without its layer the channel holds the entry that link reset gave it.
    std::memcpy(entry, p.defaultUrid, p.defaultUridLength);
  }
}

}  // namespace

void CP_vAssignStorage(FW_LINK* link) {
  // The link number indexes the static arrays directly, so it must be below PDU_LINK_COUNT, and
  // linkType must be set before this call because it decides the layout.
  const int n = link->linkNumber;
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  link->transport = &s_transport[n];
  link->transportBackup = &s_transportBackup[n];
  if (p.app != nullptr) {
    link->application = &s_application[n];
    link->applicationBackup = &s_applicationBackup[n];
  } else if (link->linkType == LINK_TYPE_KW1281_KLINE) {
    // The single block serves as both sets; readers use its w102 member.
    link->application = reinterpret_cast<comparam_ApplicationLayer*>(&s_transport[n]);
    // The backup is aliased in the same way as the record, so a write through either pointer shows
    // up in both.
    link->applicationBackup = reinterpret_cast<comparam_ApplicationLayer*>(&s_transportBackup[n]);
  } else {
    // The monitor has no application set, so code that reads link->application has to allow for a
    // null pointer.
    link->application = nullptr;
    link->applicationBackup = nullptr;
  }
  s_kw1281ReadBack = false;
}

void CP_vLoadDefaults(FW_LINK* link) {
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  // Nothing is loaded until CP_vAssignStorage has given the link its storage.
  if (link->transport == nullptr) return;
  comparam_vLoadDefaults(*p.tp, link->transport->bytes);
  *link->transportBackup = *link->transport;
  // Both conditions matter: the K-line KW1281 block was already loaded through the transport
  // pointer, and the KW1281 on TP1.6 application set must survive a reset.
  if (p.app != nullptr && p.appHasDefaults) {
    comparam_vLoadDefaults(*p.app, link->application->bytes);
    *link->applicationBackup = *link->application;
  }
}

const uint8_t* CP_pubDefaultUridTable(LINK_TYPE type, uint32_t* length) {
  const CP_LINK_PROFILE& p = CP_rProfile(type);
  *length = p.defaultUridLength;
  return p.defaultUrid;
}

uint16_t PDU_SetComParamsALTL(FW_LINK* link, uint32_t dataSize, const uint8_t* data,
                              uint8_t takeTesterPresent) {
  // A link without storage gets 0, the same result as success, and nothing is stored.
  if (link == nullptr || link->transport == nullptr) return 0;
  // A null pointer is treated as an empty set, so the length checks in the setters refuse it
  // before data is read.
  if (data == nullptr) dataSize = 0;
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: return setIsoKwp(link, p, dataSize, data, takeTesterPresent);
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return setTp20Tp16(link, p, dataSize, data);
    case LINK_TYPE_RAW_CAN: return setRawCan(link, p, dataSize, data);
    case LINK_TYPE_MONITOR: return setMonitor(link, p, dataSize, data);
    case LINK_TYPE_KW1281_KLINE: return setKw1281Kline(link, p, dataSize, data);
    case LINK_TYPE_KW1281_TP16: return setKw1281Tp16(link, p, dataSize, data);
  }
  return 0;
}

uint16_t PDU_SetSingleComParam(const uint8_t* data, uint32_t dataSize, FW_LINK* link) {
  const LINK_TYPE type = link->linkType;
  // Other link types return 0 without writing anything, so 0 does not prove that a parameter was
  // stored.
  if (type != LINK_TYPE_ISO15765 && type != LINK_TYPE_RAW_CAN && type != LINK_TYPE_MONITOR) {
    return 0;
  }
  // The size test comes first so that dataSize - 2 cannot wrap below zero. With dataSize 5 and a
  // stated length of 4, 3 < 4 refuses the write.
  if (data == nullptr || dataSize < 2 || dataSize - 2 < data[1]) return PDU_ACK_COMPARAM_APPLY;
  const uint8_t id = data[0];
  const uint8_t width = data[1];
  if (type == LINK_TYPE_ISO15765) return singleIso(link, id, width, data + 2);
  if (type == LINK_TYPE_RAW_CAN) return singleRaw(link, id, width, data + 2);
  return singleMonitor(link, id, width, data + 2);
}

uint16_t PDU_uwGetAltlParamLength(FW_LINK* link) {
  return CP_rProfile(link->linkType).altlReadLength;
}

uint16_t copyComParamsALTLFromInternalStructureToUserMsg(uint8_t* dest, FW_LINK* link,
                                                         uint32_t length, PROT_CHANNEL* /*channel*/) {
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  if (link->linkType == LINK_TYPE_KW1281_KLINE) {
    // This type has no reply contents: dest is left untouched, and the read-back serves to make
    // setKw1281Kline adjust the next set.
    s_kw1281ReadBack = true;
    return 0;
  }
  if (link->linkType == LINK_TYPE_KW1281_TP16) {
    LOG_Printf(LOG_ubLogSwitch,
               "copyComParamsALTLFromInternalStructureToUserMsg -- Application ComParams TP16KW");
  }
  const uint32_t appLen = p.app ? p.app->wireLength : 0;
  const uint32_t setsLen = appLen + p.tp->wireLength;
  // The buffer must hold both sets in full before the first byte is written, so a refused
  // read-back leaves dest unchanged.
  if (link->transport == nullptr || length < setsLen) {
    logShortReadBack(link, p, length);
    return PDU_ACK_COMPARAM_INVALID;
  }
  if (p.app != nullptr) comparam_vEncode(*p.app, link->application->bytes, dest);
  // The refresh updates the record, so it has to run before the transport set is encoded from it.
  if (link->linkType == LINK_TYPE_TP20) refreshTp20(link);
  comparam_vEncode(*p.tp, link->transport->bytes, dest + appLen);
  // Puts back the zero the client sent, over the substitute 10 that the encoder has just written.
  if (link->linkType == LINK_TYPE_TP16 && link->comParamOption[kOptionTp16TAckZero]) {
    comparam_vPutBE(dest + appLen + kTp16TAckOffset, 4, 0);
  }
  // The entry is optional: with an entry length of 22 it needs 23 bytes behind the sets, and a
  // shorter buffer still returns 0 with the sets alone.
  if (p.uridEntryLength != 0 && length >= setsLen + 1 + p.uridEntryLength) {
    appendUridEntry(dest + setsLen, link, p);
  }
  return 0;
}

uint32_t CP_ulCyclicRespTimeout(FW_LINK* link) {
  // Covers the monitor, which has no application record. KW1281 on K-line has a non-null alias
  // here and gets its 0 from the default case.
  if (link->application == nullptr) return 0;
  switch (link->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: return link->application->a163.CP_CyclicRespTimeout;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return link->application->a101.CP_CyclicRespTimeout;
    case LINK_TYPE_RAW_CAN: return link->application->r45.CP_CyclicRespTimeout;
    default: return 0;
  }
}

uint8_t CP_ubRawSequenceMode(const FW_LINK* link) {
  return link->comParamOption[kOptionRawSequence];
}

bool CP_bKw1281ReadBackFlag(void) { return s_kw1281ReadBack; }

// One source serves the TP2.0 links together; passing null turns the refresh off.
void CP_vSetTp20LiveFields(CP_TP20_LIVE_FIELDS source) { s_tp20Live = source; }
