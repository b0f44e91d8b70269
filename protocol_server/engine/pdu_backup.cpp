// The ComParams a ComPrimitive brings along: the link's sets are backed up
// before the ComPrimitive's own set is applied and given back when it ends.
#include <cstring>
#include <new>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"

namespace {

// Bytes per entry of an ISO 15765 URID table; a backup of 44 bytes is handed back as 2 entries.
constexpr uint32_t ISO_URID_ENTRY = 22;

// Bytes to copy for each of the link's two sets; 0 means that the link type has no such set and
// copySets skips it.
struct SetLengths {
  uint32_t transport;
  uint32_t application;
};

// KW1281 on K-line keeps its single block in the transport record.
SetLengths lengthsOf(LINK_TYPE type) {
  switch (type) {
    case LINK_TYPE_KWP2000_KLINE: return {LEN_OF_KWP2000_KLINE_PARAM_BYTE_SET, LEN_OF_ISO_15765_3_PARAM_BYTE_SET};
    case LINK_TYPE_ISO15765: return {LEN_OF_ISO_15765_2_PARAM_BYTE_SET, LEN_OF_ISO_15765_3_PARAM_BYTE_SET};
    case LINK_TYPE_TP20: return {LEN_OF_TP20_PARAM_BYTE_SET, LEN_OF_XQN_KWP2000_PARAM_BYTE_SET};
    case LINK_TYPE_RAW_CAN: return {LEN_OF_ISO_11898_RAW_2_PARAM_BYTE_SET, LEN_OF_ISO_11898_RAW_3_PARAM_BYTE_SET};
    case LINK_TYPE_MONITOR: return {LEN_OF_MONITOR_PARAM_BYTE_SET, 0};
    case LINK_TYPE_TP16: return {LEN_OF_TP16_PARAM_STORED, LEN_OF_XQN_KWP2000_PARAM_BYTE_SET};
    case LINK_TYPE_KW1281_KLINE: return {LEN_OF_MSP_KW1281_PARAM_SET, 0};
    case LINK_TYPE_KW1281_TP16: return {LEN_OF_KW1281_TP16_2_PARAM_SET, LEN_OF_KW1281_TP16_3_PARAM_SET};
  }
  // A type not listed above gets two zeros, so nothing is copied for it.
  return {0, 0};
}

// Copies both sets in one direction, with the same lengths for backup and restore, so the two
// always cover the same bytes. A set whose live or backup record is absent is skipped on its own,
// without affecting the other.
void copySets(FW_LINK* L, bool toBackup) {
  const SetLengths n = lengthsOf(L->linkType);
  if (L->transport != nullptr && L->transportBackup != nullptr && n.transport > 0) {
    if (toBackup)
      std::memcpy(L->transportBackup->bytes, L->transport->bytes, n.transport);
    else
      std::memcpy(L->transport->bytes, L->transportBackup->bytes, n.transport);
  }
  if (L->application != nullptr && L->applicationBackup != nullptr && n.application > 0) {
    if (toBackup)
      std::memcpy(L->applicationBackup->bytes, L->application->bytes, n.application);
    else
      std::memcpy(L->application->bytes, L->applicationBackup->bytes, n.application);
  }
}

void freeUridBackup(FW_LINK* L) {
  delete[] L->uridCopyBackup;
  L->uridCopyBackup = nullptr;
  L->uridCopyBackupLength = 0;
}

// Two empty tables are equal even when their pointers are null; memcmp is reached only with equal,
// nonzero lengths and two valid pointers.
bool sameBytes(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  return na == nb && (na == 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, na) == 0));
}

}  // namespace

// Overwrites the previous set backup, so a second call before the restore would save the
// ComPrimitive's values in place of the link's own.
uint32_t PDU_vBackupComParams(FW_LINK* L) {
  copySets(L, true);
  // The whole URID table of a link with 22-byte entries, one per channel.
  if (L->linkType == LINK_TYPE_ISO15765 && L->uridCopy != nullptr && L->uridCopyLength > 0 &&
      L->uridCopyLength % ISO_URID_ENTRY == 0) {
    // A failed allocation is not reported: the function still returns 0 and no new table copy is
    // stored. The old copy is released only once the new one is filled.
    uint8_t* copy = new (std::nothrow) uint8_t[L->uridCopyLength];
    if (copy != nullptr) {
      std::memcpy(copy, L->uridCopy, L->uridCopyLength);
      freeUridBackup(L);
      L->uridCopyBackup = copy;
      L->uridCopyBackupLength = L->uridCopyLength;
    }
  }
  return 0;
}

// The three messages are compared over the full CP_MESSAGE_SIZE, so a difference beyond the stated
// message length counts as a change too.
bool PDU_bTesterPresentParamsChanged(const comparam_A163& a, const comparam_A163& b) {
  return a.CP_TesterPresentTime != b.CP_TesterPresentTime ||
         a.CP_TesterPresentReqRsp != b.CP_TesterPresentReqRsp ||
         a.CP_TesterPresentHandling != b.CP_TesterPresentHandling ||
         a.TesterPresentMessageLength != b.TesterPresentMessageLength ||
         a.CP_TesterPresentExpPosRespLength != b.CP_TesterPresentExpPosRespLength ||
         a.CP_TesterPresentExpNegRespLength != b.CP_TesterPresentExpNegRespLength ||
         a.CP_TesterPresentAddrMode != b.CP_TesterPresentAddrMode ||
         a.CP_TesterPresentSendType != b.CP_TesterPresentSendType ||
         std::memcmp(a.CP_TesterPresentMessage, b.CP_TesterPresentMessage, CP_MESSAGE_SIZE) != 0 ||
         std::memcmp(a.CP_TesterPresentExpPosResp, b.CP_TesterPresentExpPosResp, CP_MESSAGE_SIZE) != 0 ||
         std::memcmp(a.CP_TesterPresentExpNegResp, b.CP_TesterPresentExpNegResp, CP_MESSAGE_SIZE) != 0;
}

// Puts the sets back first, then the URID table if it differs, and last refreshes the link fields
// that hold copies of ComParams. The tester-present comparison has to run before copySets, because
// afterwards the live set equals its backup and no change could be seen.
uint32_t PDU_vRestoreComParams(FW_LINK* L) {
  bool testerPresentChanged = false;
  if (PDU_bHasA163(L) && L->application != nullptr && L->applicationBackup != nullptr)
    testerPresentChanged =
        PDU_bTesterPresentParamsChanged(L->application->a163, L->applicationBackup->a163);
  copySets(L, false);
  if (L->uridCopyBackup != nullptr) {
    // Only a table that the ComPrimitive changed is handed back, and then
    // whole: handing back its first entry alone would drop every further
    // channel of the link.
    if (!sameBytes(L->uridCopy, L->uridCopyLength, L->uridCopyBackup, L->uridCopyBackupLength))
      PDU_SetURID_TABLE(L->linkNumber, L->uridCopyBackupLength / ISO_URID_ENTRY,
                        L->uridCopyBackupLength, L->uridCopyBackup);
    // Released whether or not the table was handed back, so a later restore without a new backup
    // leaves the URID table alone.
    freeUridBackup(L);
  }
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: {
      const comparam_A163& a = PDU_pApp(L)->a163;
      // The link keeps its own copies of these values, which would still be those of the ended
      // ComPrimitive after the sets' bytes were restored.
      L->maxNumberOfRequestRepetitions = a.CP_RepeatReqCountApp;
      // Only changed tester-present values make the timer due at once; otherwise it keeps its
      // running schedule.
      if (testerPresentChanged) PDU_vMakeDue(&L->testerPresentTimer);
      L->sendtype = a.CP_TesterPresentSendType;
      // The request address mode lies in a different transport layout for each of the two link
      // types that share this case.
      L->requestMode = L->linkType == LINK_TYPE_KWP2000_KLINE ? PDU_pTransport(L)->k88.CP_RequestAddrMode
                                                              : PDU_pTransport(L)->i49.CP_RequestAddrMode;
      break;
    }
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
      L->maxNumberOfRequestRepetitions = PDU_pApp(L)->a101.CP_RepeatReqCountApp;
      break;
    case LINK_TYPE_RAW_CAN:
      L->maxNumberOfRequestRepetitions = PDU_pApp(L)->r45.CP_RepeatReqCountApp;
      break;
    case LINK_TYPE_KW1281_TP16:
      L->maxNumberOfRequestRepetitions = PDU_pApp(L)->k63.CP_RepeatReqCountApp;
      break;
    // MONITOR and KW1281 on K-line come here: they have no application set, so there is no
    // repetition count to take from one.
    default:
      break;
  }
  return 0;
}

