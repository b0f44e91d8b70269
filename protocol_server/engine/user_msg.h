// One received client message as the engine keeps it (a "chunk" in the log
// texts). Reference-counted: created with one reference, freed with its data
// by the last release.
#pragma once

#include <cstdint>

struct USER_MSG {
  USER_MSG* next;          // link in a logical link's queue
  uint8_t* data;           // the body exactly as received; owned
  int32_t length;          // body length in bytes
  int32_t numSendCycles;   // copied at queueing; 0x80000000 once a link took it over
  uint32_t hCop;           // copied at queueing
  uint8_t refCount;
  uint32_t count;          // attempts made with this message
  uint16_t negRespCount;   // negative responses received while it runs
  // The engine's own identity of this ComPrimitive, never 0 and never
  // reused while the engine runs: hCops are the client's, who may reuse
  // them, so only this tells a further cycle of a repeated ComPrimitive
  // (the same message queued again) from a new ComPrimitive.
  uint32_t run;
};

constexpr int32_t USER_MSG_CYCLES_TAKEN = static_cast<int32_t>(0x80000000u);

// A new message that takes over `data` (allocated with new[]); one
// reference. Returns nullptr (and frees nothing) when memory runs out.
USER_MSG* PDU_pNewUserMsg(uint8_t* data, int32_t length);

// Adds a holder.
void PDU_vRetainUserMsg(USER_MSG* msg);

// Removes one reference; the record and its data are freed at 0. Nothing
// happens for nullptr.
void PDU_vReleaseUserMsg(USER_MSG* msg);
