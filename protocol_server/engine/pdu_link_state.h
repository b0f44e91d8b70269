// Small shared helpers of the ComPrimitive modules: logging with the
// client's log switch, link-type classes, and the recurring moves of the
// Parts' rules ("finished", "status ONLINE", "acknowledgement c").
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"

// A log line to the client while its log switch is on.
#define PDU_LOG(...) LOG_Printf(LOG_ubLogSwitch, __VA_ARGS__)

// Log arguments for the %lx / %lu / %ld formats.
inline unsigned long ulong_(uint32_t v) { return v; }
inline unsigned long ulong_(int32_t v) { return static_cast<uint32_t>(v); }

inline uint16_t PDU_uwLink(const FW_LINK* link) { return static_cast<uint16_t>(link->linkNumber); }

inline bool PDU_bIsKLine(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_KWP2000_KLINE || link->linkType == LINK_TYPE_KW1281_KLINE;
}
inline bool PDU_bIsKW1281(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_KW1281_KLINE || link->linkType == LINK_TYPE_KW1281_TP16;
}
// TP2.0, TP1.6 and KW1281 on TP1.6: layers with a connection of their own.
inline bool PDU_bIsConnected(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_TP20 || link->linkType == LINK_TYPE_TP16 ||
         link->linkType == LINK_TYPE_KW1281_TP16;
}
// The A163 links: ISO 15765-2 and KWP2000 on K-line.
inline bool PDU_bHasA163(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_ISO15765 || link->linkType == LINK_TYPE_KWP2000_KLINE;
}
// The A101 links: TP2.0 and TP1.6.
inline bool PDU_bHasA101(const FW_LINK* link) {
  return link->linkType == LINK_TYPE_TP20 || link->linkType == LINK_TYPE_TP16;
}

// The link's sets; a link without one (the bus monitor's application set)
// reads an all-zero record.
comparam_ApplicationLayer* PDU_pApp(FW_LINK* link);
comparam_TransportLayer* PDU_pTransport(FW_LINK* link);

// True while a tester present of the link is in flight or waits (MsgSent 3, 5, 6).
bool PDU_bTesterPresentRunning(const FW_LINK* link);

// The head's count becomes maxNumberOfRequestRepetitions + 1: its request is
// never sent again.
void PDU_vSetNoRepeat(FW_LINK* link);
// "Finished": MsgSent 1 unless 0, and no repetition.
void PDU_vSetFinished(FW_LINK* link);
// Status ONLINE when the link is not (logged, group updated).
void PDU_vSetOnline(FW_LINK* link);
// Acknowledgement `code` with hCop FFFFFFFE and value FFFFFFFF.
void PDU_vAckLink(FW_LINK* link, uint16_t code);
// KWP2000 on K-line: ends the K-line communication on the default channel.
void PDU_vRequestStopComm(FW_LINK* link);
