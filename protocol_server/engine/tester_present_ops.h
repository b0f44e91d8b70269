// What a protocol layer offers the tester-present sender of its link type.
//
// The senders (tester_present.cpp) decide when a tester present is due and
// with which bytes; the layer only carries it. A layer installs one table
// for its LINK_TYPE at start-up, next to its PDU_LAYER_OPS. The answer and
// the failure come back through the layer's ordinary paths, nothing extra:
//   - the confirmation of the sent request: PDU_HandleTPDataCon (sets the
//     link's request-confirmed flag, as for any request);
//   - an answer: the layer's fetch returns it (result > 0) while the link's
//     MsgSent is MSG_TP_SENT; the engine judges it against the expected
//     tester-present answers and reports 372 / 373 or clears the count;
//   - a failure: the fetch returns PDU_FETCH_FAILED while MsgSent is
//     MSG_TP_SENT; the engine reports 370 (not confirmed) or 371 (no answer)
//     through PDU_bTesterPresentRetry.
// TP2.0 keeps its connection alive inside its own layer and installs no
// table here.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"

struct PDU_TESTER_PRESENT_OPS {
  // Hands the tester-present request (`data`, `length` bytes, at most 12)
  // to the layer on channel `ch` (the link's first channel) in
  // `requestMode` (1 physical, 2 functional). True when the layer took it;
  // false when it is busy or cannot send now (TP1.6: no connection). A
  // layer that needs extra time before the next period (TP1.6) writes it to
  // `*extraDelay` in 100-microsecond units; the others leave it alone (the
  // caller sets it to 0 first).
  bool (*send)(PROT_CHANNEL* ch, uint8_t requestMode, const uint8_t* data, uint32_t length,
               uint32_t* extraDelay);
  // ISO 15765-2 only: sends `data` as one functional single frame on the
  // channel's functional identifier, outside any running transfer. True
  // when queued. Shared tester-present groups use it too. Other layers
  // leave it empty.
  bool (*sendSingleFrame)(PROT_CHANNEL* ch, const uint8_t* data, uint8_t length);
};

// Installs (or with nullptr removes) the table of one LINK_TYPE.
void PDU_vSetTesterPresentOps(LINK_TYPE type, const PDU_TESTER_PRESENT_OPS* ops);
// The installed table, or nullptr (the link type sends no tester present).
const PDU_TESTER_PRESENT_OPS* PDU_pTesterPresentOps(LINK_TYPE type);

// Installs the tester-present senders and groups into the engine step's
// hooks (testerPresentGroups, isGrouped, sendTesterPresent, ecuTimingCapture,
// ecuTimingApply), keeping every other hook as it is. Run once at start-up.
void PDU_vInstallTesterPresent(void);
