// How long the serving loop may wait in its socket poll after a pass that
// did nothing: the engine step itself never waits.
#pragma once

#include <cstdint>

// The longest wait while links are open and none has work under way: the
// device can only be polled, so frames it receives wait at most this long.
constexpr uint32_t PDU_IDLE_WAIT_LINKS_OPEN_US = 4000;
constexpr int64_t PDU_IDLE_WAIT_FOREVER = -1;

// True while an open link runs or has queued a ComPrimitive or a tester
// present: then every pass polls without waiting.
bool PDU_bWorkUnderWay(void);

// The wait after an idle pass, in microseconds: 0 while work is under way;
// while links are open at most PDU_IDLE_WAIT_LINKS_OPEN_US and never past
// the next engine timer; with no link open until the next timer, or
// PDU_IDLE_WAIT_FOREVER (only a client byte can bring work).
int64_t PDU_llIdleWaitUs(void);
