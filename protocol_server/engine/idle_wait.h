// How long the serving loop may rest after a pass that did nothing: the
// engine step itself never waits.
#pragma once

#include <cstdint>

#include "protocol_server/engine/controller_ops.h"

// The longest rest while links are open: with no descriptor to wait on the
// device can only be polled, so frames it receives wait at most this long.
constexpr uint32_t PDU_IDLE_WAIT_LINKS_OPEN_US = 10000;
constexpr int64_t PDU_IDLE_WAIT_FOREVER = PDU_WAIT_FOREVER;

// The rest while open links run or have queued a ComPrimitive or a tester
// present: PDU_REST_WORK for such links on the CAN bus, PDU_REST_WORK_KLINE
// for K-line ones (both bits when both have); PDU_REST_IDLE when none does.
// With work under way the device half may wait for its device between
// passes, on the channel that work uses.
uint8_t PDU_ubWorkUnderWay(void);

// The rest after an idle pass, in microseconds: with no link open until the
// next timer, or PDU_IDLE_WAIT_FOREVER (only a client byte can bring work);
// with links open at most PDU_IDLE_WAIT_LINKS_OPEN_US and never past the
// next end of a timer, of those started since and those the last pass
// started or tested (TIMER_vBeginPass), or of another deadline it noted.
int64_t PDU_llIdleWaitUs(void);

// A layer that only collects the frames of a message whose size it knows
// notes, in each pass, the least time the frames it waits for before it has
// something to do take on the bus (0 notes nothing). The notes of a pass
// begin empty (PDU_vBeginCollectNotes, at the start of PDU_vTask).
void PDU_vBeginCollectNotes(void);
void PDU_vNoteCollecting(const PROT_CHANNEL* channel, uint32_t microsAtLeast);

// How long the device may be left unread after the pass: the shortest note,
// when every open link with work under way on the CAN bus made one (and one
// did), at most PDU_COLLECT_WAIT_MAX_US; else 0. No frame then waits in the
// device longer than it would have without the rest before the layer needs
// it: a link with nothing under way needs none at once (the idle rest
// leaves its frames in the device longer than this one), and a K-line link
// gets its bytes with the device's time stamps, its timers bounding the
// rest.
constexpr uint32_t PDU_COLLECT_WAIT_MAX_US = 1000;
int64_t PDU_llCollectWaitUs(void);
