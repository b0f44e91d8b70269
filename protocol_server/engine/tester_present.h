// The per-link tester-present senders and the ECU timing taken from
// responses. The engine step reaches them through its hooks
// (PDU_vInstallTesterPresent, tester_present_ops.h).
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

// Which ECU timing values a response carried (PROT_CHANNEL::ecuTimingPresent).
constexpr uint8_t ECU_TIMING_HAS_P2 = 0x01;
constexpr uint8_t ECU_TIMING_HAS_P2STAR = 0x02;
constexpr uint8_t ECU_TIMING_HAS_P2MIN = 0x04;
constexpr uint8_t ECU_TIMING_HAS_P3MIN = 0x08;

// ISO 15765-2 links.
void PDU_vFunctionalTesterPresent(FW_LINK* link);
// KW1281-on-TP1.6 links.
void DoTp16KWTesterPresent(FW_LINK* link);
// The sender of the link's type (KWP2000 on K-line and TP1.6 have theirs
// behind it); nothing for the other types.
void PDU_vSendTesterPresent(FW_LINK* link);

// After a response of an ISO 15765-2 or KWP2000-on-K-line link: takes P2 and
// P2* from a 0x50 answer, P2min, P2max and P3min from a 0xC3 answer into the
// channel. True for a recognised answer.
bool PDU_bEcuTimingCapture(FW_LINK* link, PROT_CHANNEL* ch);
// Takes what the channels found into the link's application ComParams and
// reports the change (value list, acknowledgement 205). Returns 1.
uint32_t PDU_ulEcuTimingApply(FW_LINK* link);
